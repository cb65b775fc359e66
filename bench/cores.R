# Where a row-tree pair's time goes: the time per row-tree pair of
# feature_contributions() on new rows cut into blocks of a fixed number of
# rows (one engine call a block), alone and with w processes at once, for each
# package library given (say, main's and a branch's), side by side in one
# run. The job is new rows explained with the prepared forest of
# bench/parallel.R (ranger regression fitted on 1e5 rows, 100 trees, about
# 67,000 nodes per tree). For each block size, the rows per block are set
# through `options(kestrune.rows_per_node = )`; `--rows` rows are explained
# once untimed, then the median of `--runs` timed calls is taken, first in
# one process, then in w forked processes at once (each its own copy of the
# same job; the time is the slowest one's). ns/pair = seconds / (rows x
# trees) of one process. The last line says whether every library and
# block size gave the same result, bit for bit (alone, in one process).
#
#   Rscript bench/cores.R --libs=LABEL=LIB,LABEL=LIB [--rows=131072]
#       [--blocks=1024,4096,16384,41943] [--workers=1,4,8] [--runs=3]
#       [--cache=DIR] [--out=FILE]
#
# Run it under `taskset -c` to bound the cores (at least max(workers)).

args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "libraries.R"))
value <- function(name, default) option_value(args, name, default)
numbers <- function(name, default) {
  as.integer(as.numeric(strsplit(value(name, default), ",")[[1]]))
}
rows_n <- as.integer(as.numeric(value("rows", "131072")))
blocks <- numbers("blocks", "1024,4096,16384,41943")
workers <- numbers("workers", "1,4,8")
runs <- as.integer(value("runs", "3"))
cache <- bench_cache(args)

measure_library <- function() {
  forest <- bench_forest(cache)
  rows <- readRDS(file.path(cache, "rows-1000000.rds"))[seq_len(rows_n), ]
  explain <- function() {
    feature_contributions(forest, newdata = rows, progress = FALSE)
  }
  # the result's md5, so that the parent can tell whether every library and
  # block size gives the same bits
  result_md5 <- function(value) {
    file <- tempfile()
    on.exit(unlink(file))
    saveRDS(value, file, compress = FALSE)
    unname(tools::md5sum(file))
  }
  md5 <- NA_character_
  timed <- function() {
    md5 <<- result_md5(explain())
    times <- vapply(seq_len(runs), function(i) {
      system.time(explain(), gcFirst = TRUE)[["elapsed"]]
    }, numeric(1))
    stats::median(times)
  }
  out <- list()
  for (b in blocks) {
    old <- options(kestrune.rows_per_node = b / forest$mean_nodes,
                   kestrune.cache_budget = 2^40)
    for (w in workers) {
      seconds <- if (w == 1L) timed() else {
        max(unlist(parallel::mclapply(seq_len(w), function(i) timed(),
                                      mc.cores = w)))
      }
      out[[length(out) + 1L]] <- data.frame(
        block = b, workers = w, seconds = seconds,
        ns_per_pair = 1e9 * seconds / (rows_n * forest$n_trees), md5 = md5)
    }
    options(old)
  }
  message("Kestrune from ", find.package("Kestrune"))
  do.call(rbind, out)
}

if (identical(value("child", ""), "yes")) {
  saveRDS(measure_library(), value("to", ""))
  quit(save = "no")
}

table <- per_library(script, args)
print(table[, names(table) != "md5"], digits = 3, row.names = FALSE)
one_process <- table$workers == 1L
cat("identical results, every library and block size:",
    length(unique(table$md5[one_process])) == 1L, "\n")
out <- value("out", "")
if (nzchar(out)) utils::write.csv(table, out, row.names = FALSE)
