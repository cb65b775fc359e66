# When a future plan pays off: new rows of a ranger regression forest
# explained as a user explains them (feature_contributions(fit, train,
# newdata = rows), the forest kept by the session after a first call),
# sequentially and under future plans of `--workers` workers. For each
# plan: the time plan() takes to start its workers, the first call (under
# multisession it also sends the workers the forest) and the median of
# `--runs` later calls (the workers keep the forest); each against the
# median sequential call. "same" says whether the result is bit-identical
# to the sequential one.
#
#   Rscript bench/future-plan.R [--rows=2e4,2e5] [--workers=4] [--trees=500]
#       [--train=1e4] [--runs=3] [--out=FILE.csv]
#
# Run it under `taskset -c` to bound the cores (workers + 1).

args <- commandArgs(trailingOnly = TRUE)
value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
numbers <- function(text) as.numeric(strsplit(text, ",")[[1]])
rows_n <- as.integer(numbers(value("rows", "2e4,2e5")))
workers <- as.integer(value("workers", "4"))
trees <- as.integer(value("trees", "500"))
train_n <- as.integer(as.numeric(value("train", "1e4")))
runs <- as.integer(value("runs", "3"))
suppressPackageStartupMessages(library(Kestrune))

# ten numeric predictors, a response with interactions
simulate <- function(n, seed) {
  set.seed(seed)
  x <- as.data.frame(matrix(runif(n * 10), n, 10,
                            dimnames = list(NULL, paste0("x", 1:10))))
  x$y <- 10 * sin(pi * x$x1 * x$x2) + 20 * (x$x3 - 0.5)^2 + 10 * x$x4 +
    5 * x$x5 + rnorm(n)
  x
}
train <- simulate(train_n, 1)
fit <- ranger::ranger(y ~ ., train, num.trees = trees, keep.inbag = TRUE,
                      seed = 1, num.threads = 1)
explain <- function(rows) {
  feature_contributions(fit, train, newdata = rows, progress = FALSE)
}
# the first call prepares the forest, which the session then keeps
prepare_time <- system.time(explain(simulate(10, 3)))[["elapsed"]]
forest_size <- format(utils::object.size(prepare_forest(fit, train)),
                      units = "MB")

timed <- function(rows) {
  times <- vapply(seq_len(runs), function(i) {
    system.time(result <<- explain(rows), gcFirst = TRUE)[["elapsed"]]
  }, numeric(1))
  list(seconds = stats::median(times), value = result)
}
result <- NULL
table <- NULL
for (n in rows_n) {
  rows <- simulate(n, 2)
  future::plan(future::sequential)
  sequential <- timed(rows)
  table <- rbind(table, data.frame(rows = n, plan = "sequential", workers = 1L,
                                   start = NA, first = NA,
                                   seconds = sequential$seconds, same = TRUE))
  for (strategy in c("multisession", "multicore")) {
    start <- system.time(future::plan(strategy, workers = workers))[["elapsed"]]
    first <- system.time(explain(rows), gcFirst = TRUE)[["elapsed"]]
    later <- timed(rows)
    table <- rbind(table, data.frame(
      rows = n, plan = strategy, workers = workers, start = start,
      first = first, seconds = later$seconds,
      same = identical(later$value, sequential$value)))
    future::plan(future::sequential)
    gc()
  }
}
sequential <- table$seconds[match(table$rows, table$rows)]
table$first_over_sequential <- (table$start + table$first) / sequential
table$later_over_sequential <- table$seconds / sequential
cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
cat(sprintf(paste0("%s; %d cores (parallel::detectCores()), %s available ",
                   "to this run\n"), sub(".*: ", "", cpu),
            parallel::detectCores(), future::availableCores()))
cat(sprintf(paste0("ranger regression, %d trees, fitted on %d rows (prepared ",
                   "forest %s, first call %.1f s); R %s, future %s\n"),
            trees, train_n, forest_size, prepare_time,
            getRversion(), utils::packageVersion("future")))
print(table, digits = 3, row.names = FALSE)
out <- value("out", "")
if (nzchar(out)) utils::write.csv(table, out, row.names = FALSE)
