# Reuse of prepared forests within a session: for each unprepared speed
# case of bench/sweep.R, side by side in one run, the model's predict(), a
# first call (options(kestrune.reuse = FALSE): the call prepares its forest)
# and a repeated call on the same fit and rows (the default: the session's
# kept forest is taken), with the size of the forest the session keeps.
#
#   R_LIBS=<library with Kestrune> Rscript bench/reuse.R [--out=FILE]
#   R_LIBS=<library with Kestrune> Rscript bench/reuse.R --first-calls [--out=FILE]
#
# --first-calls runs the first-call cases of bench/sweep.R instead (fits of
# 2e4 and 1e5 rows, ranger with and without node.stats = TRUE, which the
# first run fits: some 25 minutes, nearly all of it randomForest on 1e5
# rows), with the target of each and the load average when it was measured.
#
# Uses the forests and rows cached by bench/run.R (fitted when missing).
# Times are medians of bench::mark() runs after an untimed first run, as in
# bench/run.R. Prints a markdown table, and writes it to FILE when given.

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})
for (part in c("sweep.R", "measure.R")) source(file.path(bench_dir, part))

args <- commandArgs(trailingOnly = TRUE)
out <- sub("^--out=", "", grep("^--out=", args, value = TRUE))
cache <- Sys.getenv("KESTRUNE_BENCH_CACHE", "/tmp/kestrune-bench-cache")
suppressPackageStartupMessages(for (p in c("bench", "randomForest", "ranger",
                                           "Kestrune")) loadNamespace(p))

first_calls <- "--first-calls" %in% args
cases <- if (first_calls) first_call_cases() else bench_cases()
cases <- cases[(first_calls | !cases$full) & !cases$prepared &
                 cases$workers == 1L & cases$against == "predict", ]
lines <- c("| case | predict() | first call | x predict() | target | repeated call | x predict() | kept forest | load |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|")
ms <- function(s) sprintf("%.1f ms", 1000 * s)
for (i in seq_len(nrow(cases))) {
  case <- cases[i, ]
  inputs <- case_inputs(case, cache, 1L)
  fun <- kestrune_call(case, inputs)
  p <- time_call(predict_call(inputs))$seconds
  first <- time_call(fun, opts = list(kestrune.reuse = FALSE))$seconds
  again <- time_call(fun, opts = list(kestrune.reuse = TRUE))$seconds
  kept <- Kestrune:::reuse_store$entry$forest
  size <- if (is.null(kept)) "-" else
    format(utils::object.size(kept), units = "MB", digits = 3)
  load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
  lines <- c(lines, sprintf("| %s | %s | %s | %.2f | %s | %s | %.2f | %s | %s |",
                            case$id, ms(p), ms(first), first / p,
                            if (is.na(case$limit)) "-" else
                              paste("<=", case$limit), ms(again),
                            again / p, size, load))
  message(tail(lines, 1L))
}
cat(lines, sep = "\n")
if (length(out)) writeLines(lines, out)
