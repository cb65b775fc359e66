# What the content hash costs: the checksum of a prepared forest (now
# checked on every call) and the reuse key of `data` and `y`, against the
# checksum it replaces (serialize() version 2 to a file, then md5sum(), as
# prepare_forest() made it before), against a prepared call and predict(),
# on a 1e5-row ranger and a 1e5-row randomForest regression fit of 100
# trees (8 numeric predictors).
#
# Run from the repository root, with Kestrune installed in a library of your
# own:
#   R_LIBS=/work/lib/trust Rscript bench/checksum.R
# Writes bench/RESULTS-checksum.md.

suppressPackageStartupMessages(library(Kestrune))
stopifnot(requireNamespace("ranger", quietly = TRUE),
          requireNamespace("randomForest", quietly = TRUE),
          requireNamespace("bench", quietly = TRUE))
kestrune <- asNamespace("Kestrune")
results_file <- file.path("bench", "RESULTS-checksum.md")

# The checksum prepare_forest() made before the content hash.
md5_checksum <- function(forest) {
  parts <- forest[setdiff(names(forest), c("checksum", "session", "wrapper"))]
  file <- tempfile("kestrune-checksum-")
  on.exit(unlink(file))
  con <- file(file, open = "wb")
  serialize(parts, con, version = 2L, refhook = function(reference) "reference")
  close(con)
  unname(tools::md5sum(file))
}

set.seed(1)
n <- 1e5
d <- data.frame(matrix(rnorm(n * 8), n))
d$y <- d$X1 + sin(3 * d$X2) + d$X3 * d$X4 + rnorm(n, sd = 0.5)
one_row <- d[1, ]
rows_1e3 <- d[1:1000, ]

fits <- list(
  "ranger regression" = function() ranger::ranger(
    y ~ ., d, num.trees = 100, keep.inbag = TRUE, seed = 1, num.threads = 2),
  "randomForest regression" = function() {
    set.seed(1)
    randomForest::randomForest(y ~ ., d, ntree = 100, keep.inbag = TRUE)
  }
)

seconds <- function(expr_marks) as.numeric(expr_marks$median)

rows <- list()
for (name in names(fits)) {
  cat(name, ": fitting\n")
  fit <- fits[[name]]()
  prepare_time <- system.time(prepared <- prepare_forest(fit, d))[["elapsed"]]
  size <- as.numeric(utils::object.size(prepared))
  marks <- bench::mark(
    md5 = md5_checksum(prepared),
    hash = kestrune$forest_checksum(prepared),
    key = c(kestrune$content_hash(d), kestrune$content_hash(NULL)),
    call_1 = feature_contributions(prepared, newdata = one_row,
                                   progress = FALSE),
    call_1e3 = feature_contributions(prepared, newdata = rows_1e3,
                                     progress = FALSE),
    predict_1 = predict(fit, one_row),
    iterations = 5, check = FALSE, filter_gc = FALSE
  )
  t <- stats::setNames(seconds(marks), as.character(marks$expression))
  rows[[name]] <- data.frame(
    fit = name, forest_mb = size / 1e6, prepare_s = prepare_time,
    md5_s = t[["md5"]], hash_s = t[["hash"]],
    hash_gb_s = size / 1e9 / t[["hash"]], key_ms = 1e3 * t[["key"]],
    call_1_ms = 1e3 * t[["call_1"]], call_1e3_ms = 1e3 * t[["call_1e3"]],
    predict_1_ms = 1e3 * t[["predict_1"]]
  )
  print(rows[[name]])
  rm(fit, prepared)
  invisible(gc())
}
table <- do.call(rbind, rows)

lines <- c(
  "# The content hash: checksum and reuse key",
  "",
  "`R_LIBS=/work/lib/trust Rscript bench/checksum.R`, one run, medians of 5",
  "(bench::mark), one thread; 1e5 rows of 8 numeric predictors, 100 trees,",
  "`prepare_forest(fit, d)` with the training rows. `md5`: the checksum",
  "before (serialize() version 2 to a file, md5sum()), once per forest per",
  "session; `hash`: forest_checksum() now (content_hash() of the same",
  "forest), on every call; `key`: the reuse key of `data` (1e5 x 9) and `y`.",
  "`call 1` / `call 1e3`: feature_contributions() of the prepared forest on",
  "1 / 1000 new rows, the checksum included; `predict 1`: the model's own",
  "predict() of one row.",
  "",
  "| fit | forest MB | prepare s | md5 s | hash s | hash GB/s | key ms | call 1 ms | call 1e3 ms | predict 1 ms |",
  "|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %.0f | %.2f | %.3f | %.4f | %.1f | %.2f | %.1f | %.1f | %.1f |",
          table$fit, table$forest_mb, table$prepare_s, table$md5_s,
          table$hash_s, table$hash_gb_s, table$key_ms, table$call_1_ms,
          table$call_1e3_ms, table$predict_1_ms)
)
writeLines(lines, results_file)
cat(lines, sep = "\n")
