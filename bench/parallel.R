# Speed-up of the future executor on one large job: new rows explained with
# a prepared forest fitted on 1e5 rows (ranger regression, 100 trees, about
# 67,000 nodes per tree), sequentially and on w workers with multicore and
# multisession, for each package library given (say, one with main's
# Kestrune and one with a branch's), side by side in one run. Each library
# runs in a child process of its own; within it every parallel setting makes
# one untimed first call (it starts the workers and, under multisession,
# sends them the forest) and then times `--runs` calls. The speed-up is the
# sequential time (the median of `--runs` calls before and `--runs` after
# the parallel settings) over the median time on w workers; "same" says
# whether the result is bit-identical to the sequential one.
#
#   Rscript bench/parallel.R --libs=LABEL=LIB,LABEL=LIB [--rows=1e6]
#       [--workers=2,4,8] [--runs=2] [--ranger=yes] [--threads-only=yes]
#       [--cache=DIR] [--out=FILE]
#
# A library whose feature_contributions() takes `num.threads` is also
# timed with w threads in one process ("threads"; every other setting runs
# one thread a process); with --threads-only=yes the future plans are left
# out.
#
# With --ranger=yes, ranger's own predict() on the same rows with w threads
# (num.threads = w) is timed too, once each, in this process, for the "no
# slower than ranger" comparison: `ranger_over` is ranger's time over the
# library's time with as many workers.
#
# The cache needs train-100000.rds, rg_reg_100k_100.rds and rows-<n>.rds as
# bench/run.R makes them. Run it under `taskset -c` to bound the cores.

args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "libraries.R"))
value <- function(name, default) option_value(args, name, default)
rows_n <- as.integer(as.numeric(value("rows", "1e6")))
workers <- as.integer(strsplit(value("workers", "2,4,8"), ",")[[1]])
runs <- as.integer(value("runs", "2"))
cache <- bench_cache(args)

# One library's measurements, in this process.
measure_library <- function() {
  forest <- bench_forest(cache)
  rows <- readRDS(file.path(cache, sprintf("rows-%d.rds", rows_n)))
  # one thread a process, but in the "threads" setting
  has_threads <- "num.threads" %in% names(formals(
    getS3method("feature_contributions", "kestrune_forest")))
  threads <- 1L
  explain <- function() {
    if (!has_threads) {
      return(feature_contributions(forest, newdata = rows, progress = FALSE))
    }
    feature_contributions(forest, newdata = rows, progress = FALSE,
                          num.threads = threads)
  }
  timed <- function() {
    times <- numeric(runs)
    for (i in seq_len(runs)) {
      times[i] <- system.time(value <- explain(), gcFirst = TRUE)[["elapsed"]]
    }
    list(seconds = stats::median(times), times = times, value = value)
  }
  # The sequential time is the median of runs before and after the
  # parallel ones, so that the speed-ups do not rest on one stretch of a
  # noisy machine.
  sequential <- timed()
  out <- list()
  settings <- list(c("multicore", "auto"), c("multisession", "auto"),
                   c("multisession", "rows"))
  if (identical(value("threads-only", ""), "yes")) settings <- list()
  if (has_threads) {
    # threads inside one process, the sequential executor
    for (w in workers) {
      threads <- w
      first <- system.time(explain(), gcFirst = TRUE)[["elapsed"]]
      run <- timed()
      out[[length(out) + 1L]] <- data.frame(
        plan = "threads", units = "rows", workers = w, first = first,
        seconds = run$seconds, same = identical(run$value, sequential$value))
      threads <- 1L
      gc()
    }
  }
  for (setting in settings) {
    for (w in workers) {
      old <- options(kestrune.future_units = setting[2])
      strategy <- switch(setting[1], multicore = future::multicore,
                         multisession = future::multisession)
      future::plan(strategy, workers = w)
      first <- system.time(explain(), gcFirst = TRUE)[["elapsed"]]
      run <- timed()
      out[[length(out) + 1L]] <- data.frame(
        plan = setting[1], units = setting[2], workers = w, first = first,
        seconds = run$seconds, same = identical(run$value, sequential$value))
      future::plan(future::sequential)
      options(old)
      gc()
    }
  }
  after <- timed()
  sequential$seconds <- stats::median(c(sequential$times, after$times))
  out <- c(list(data.frame(plan = "sequential", units = "", workers = 1L,
                           first = NA, seconds = sequential$seconds,
                           same = identical(after$value, sequential$value))),
           out)
  result <- do.call(rbind, out)
  result$speedup <- sequential$seconds / result$seconds
  message("Kestrune from ", find.package("Kestrune"))
  result
}

if (identical(value("child", ""), "yes")) {
  saveRDS(measure_library(), value("to", ""))
  quit(save = "no")
}

table <- per_library(script, args)

# ranger's predict() with w threads on the same rows, one timed call each
time_ranger <- function() {
  model <- readRDS(file.path(cache, "rg_reg_100k_100.rds"))
  rows <- readRDS(file.path(cache, sprintf("rows-%d.rds", rows_n)))
  do.call(rbind, lapply(workers, function(w) {
    seconds <- system.time(
      stats::predict(model, rows, num.threads = w, verbose = FALSE),
      gcFirst = TRUE)[["elapsed"]]
    data.frame(library = "ranger", plan = "predict()", units = "threads",
               workers = w, first = NA, seconds = seconds, same = NA,
               speedup = NA)
  }))
}
if (identical(value("ranger", ""), "yes")) {
  suppressPackageStartupMessages(library(ranger))
  ranger_table <- time_ranger()
  table <- rbind(table, ranger_table)
  # each library's time against ranger's with as many threads
  for (lib in unique(table$library[table$library != "ranger"])) {
    cat("\n", lib, ": ranger predict() time / the library's time\n", sep = "")
    mine <- table[table$library == lib & table$plan != "sequential", ]
    mine$ranger_over <- ranger_table$seconds[match(mine$workers,
                                                   ranger_table$workers)] /
      mine$seconds
    print(mine[, c("plan", "units", "workers", "seconds", "ranger_over")],
          digits = 3, row.names = FALSE)
  }
}
table$target <- ifelse(table$plan == "multicore", 0.7, 0.5) * table$workers
# threads: at least 6x at 8 threads (0.75 per thread)
table$target[table$plan == "threads"] <- 0.75 * table$workers[table$plan == "threads"]
table$target[table$plan %in% c("sequential", "predict()")] <- NA
table$met <- ifelse(is.na(table$target), "", ifelse(table$speedup >= table$target,
                                                     "met", "not met"))
print(table, digits = 3, row.names = FALSE)
out <- value("out", "")
if (nzchar(out)) utils::write.csv(table, out, row.names = FALSE)
