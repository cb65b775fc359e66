# The large allocations of one feature_contributions() call on new rows,
# by the R function that made them (Rprofmem), to see where the peak memory
# of a call goes.
#
#   R_LIBS=<library with Kestrune> Rscript bench/allocations.R [forest] [rows]
#
# `forest` is a forest of bench/sweep.R (default rf_5k_100) and `rows` the
# number of new rows (default 1e6); both are read from the cache that
# bench/run.R fills ($KESTRUNE_BENCH_CACHE or /tmp/kestrune-bench-cache), so
# run the memory cases of bench/run.R --full once first. Lists every
# allocation of at least 1% of the result matrix, summed per function.

allocations_of <- function(call, threshold) {
  file <- tempfile()
  on.exit(unlink(file))
  utils::Rprofmem(file, threshold = threshold)
  value <- call()
  utils::Rprofmem(NULL)
  lines <- grep("^[0-9]+ *:", readLines(file), value = TRUE)
  bytes <- as.numeric(sub(" *:.*", "", lines))
  # the innermost function of the package's own, or the first one named
  calls <- strsplit(gsub("\"", "", sub("^[0-9]+ *:", "", lines)), " ")
  made_by <- vapply(calls, function(stack) {
    own <- stack[stack %in% ls(asNamespace("Kestrune"), all.names = TRUE)]
    paste(c(stack[1L], if (length(own)) own[1L]), collapse = " in ")
  }, character(1))
  sums <- tapply(bytes, made_by, sum)
  counts <- tapply(bytes, made_by, length)
  out <- data.frame(made_by = names(sums), calls = as.integer(counts),
                    MB = round(as.numeric(sums) / 1e6, 1))
  out[order(-out$MB), , drop = FALSE]
}

main <- function(args = commandArgs(trailingOnly = TRUE)) {
  forest <- if (length(args) >= 1L) args[1L] else "rf_5k_100"
  n_rows <- if (length(args) >= 2L) as.numeric(args[2L]) else 1e6
  cache <- Sys.getenv("KESTRUNE_BENCH_CACHE", "/tmp/kestrune-bench-cache")
  model <- readRDS(file.path(cache, paste0(forest, ".rds")))
  rows <- readRDS(file.path(cache, sprintf("rows-%d.rds", as.integer(n_rows))))
  call <- if (inherits(model, "ranger")) {
    train <- readRDS(file.path(cache, sprintf("train-%d.rds",
                                              as.integer(model$num.samples))))
    function() Kestrune::feature_contributions(model, data = train$x,
                                               newdata = rows, y = train$y,
                                               progress = FALSE)
  } else {
    function() Kestrune::feature_contributions(model, newdata = rows,
                                               progress = FALSE)
  }
  result_bytes <- nrow(rows) * length(model$forest$independent.variable.names
                                      %||% rownames(model$importance)) * 8
  cat(sprintf("%s, %g new rows: allocations of at least %.1f MB\n", forest,
              n_rows, result_bytes / 100 / 1e6))
  print(allocations_of(call, result_bytes / 100), row.names = FALSE)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

main()
