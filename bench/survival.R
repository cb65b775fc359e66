# Survival forests: time and extra R heap of explaining against predict() on
# the same rows, at 1 time, 10 times and every death time, unprepared and
# prepared; and out of bag against the fit's stored out-of-bag CHF.
#
#   R_LIBS=<library with Kestrune> Rscript bench/survival.R [rows] [trees] [death times]
#
# Defaults: 1e4 training rows of 8 predictors (one a factor), 500 trees,
# times rounded so that at most 150 of them are death times; 1e4 new rows.
# Every death time costs a node-value table as large as the node tables
# (here about 20 MB), so the all-times calls need a few GB.
# Times are the median of 3 runs (1 for the slow calls); the heap is the
# peak of gc()'s "max used" over what was in use before the call (memory
# ranger's C++ code takes is not counted, only what it returns to R).
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1L]) else 1e4
trees <- if (length(args) >= 2L) as.integer(args[2L]) else 500L
n_times <- if (length(args) >= 3L) as.integer(args[3L]) else 150L
library(Kestrune)
library(survival)
make_rows <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(matrix(runif(n * 7), n))
  d$g <- factor(sample(letters[1:5], n, TRUE))
  rate <- exp(2 * d$X1 - d$X2 + (d$g == "a"))
  time <- rexp(n, rate)
  # whole-number times up to n_times, so that at most n_times are death times
  d$time <- pmin(ceiling(time / stats::quantile(time, 0.9) * n_times), n_times)
  d$status <- rbinom(n, 1, 0.7)
  d
}
d <- make_rows(n, 1)
fresh <- make_rows(n, 2)
fit <- ranger::ranger(Surv(time, status) ~ ., d, num.trees = trees,
                      keep.inbag = TRUE, seed = 1, num.threads = 4)
death_times <- fit$unique.death.times
cat(sprintf("ranger survival fit: %g rows, %d trees, %d death times, %.0f nodes per tree, %s\n",
            n, trees, length(death_times),
            mean(lengths(lapply(fit$forest$child.nodeIDs, `[[`, 1L))),
            format(object.size(fit), units = "MB")))

measure <- function(expr, reps = 3L) {
  expr <- substitute(expr)
  env <- parent.frame()
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  value <- NULL
  seconds <- numeric(reps)
  for (r in seq_len(reps)) {
    seconds[r] <- system.time(value <- eval(expr, env))[["elapsed"]]
  }
  list(value = value, seconds = stats::median(seconds),
       mb = sum(gc()[, 6L]) - before)
}
ten <- death_times[round(seq(1, length(death_times), length.out = 10))]
one <- ten[5]
rows <- list()
add <- function(case, m, reference = NULL, identity = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, seconds = m$seconds, heap_mb = round(m$mb),
    ratio = if (!is.null(reference)) round(m$seconds / reference$seconds, 2) else NA,
    identity = signif(identity, 2))
}
p <- measure(predict(fit, fresh, num.threads = 1))
add("predict(), 1 thread", p)
chf <- p$value$chf
at <- function(times) findInterval(times, death_times)
for (case in list(list("1 time", one), list("10 times", ten), list("all times", "all"))) {
  m <- measure(feature_contributions(fit, d, newdata = fresh, times = case[[2]],
                                     progress = FALSE), reps = 1L)
  k <- if (identical(case[[2]], "all")) seq_along(death_times) else at(case[[2]])
  add(paste("new rows, unprepared,", case[[1]]), m, p,
      max(abs(m$value$prediction - chf[, k])))
}
mort <- measure(feature_contributions(fit, d, newdata = fresh, output = "mortality",
                                      progress = FALSE), reps = 1L)
add("new rows, unprepared, mortality", mort, p,
    max(abs(mort$value$prediction[, 1] - rowSums(chf))))
for (case in list(list("10 times", ten))) {
  prep <- measure(prepare_forest(fit, d, times = case[[2]]), reps = 1L)
  add(paste("prepare_forest(),", case[[1]]), prep)
  cat(sprintf("prepared forest, %s: %s\n", case[[1]],
              format(object.size(prep$value), units = "MB")))
  prepared <- prep$value
  rm(prep)
  m <- measure(feature_contributions(prepared, newdata = fresh, progress = FALSE))
  k <- if (identical(case[[2]], "all")) seq_along(death_times) else at(case[[2]])
  add(paste("new rows, prepared,", case[[1]]), m, p,
      max(abs(m$value$prediction - chf[, k])))
  rm(prepared, m)
  invisible(gc())
}
oob <- measure(feature_contributions(fit, d, times = ten, progress = FALSE), reps = 1L)
add("out of bag, unprepared, 10 times", oob, p,
    max(abs(oob$value$prediction - fit$chf[, at(ten)]), na.rm = TRUE))
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
