# grf survival forests: time of explaining Kaplan-Meier against grf's own
# predict() on one thread, on new rows and out of bag, unprepared (the
# first call, its preparation included) and prepared; and the largest
# difference between baseline plus contributions and predict().
#
#   R_LIBS=<library with Kestrune> Rscript bench/grf-survival.R [rows] [trees] [grid times]
#
# Defaults: 5000 training rows of 6 predictors, 500 trees, times rounded to
# a grid of 50; 5000 new rows. Each grid time is two statistics (events and
# those at risk), each walked once per row, so the cost grows with the grid.
# Times are the median of 3 runs (1 for calls over 60 s).
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1L]) else 5000
trees <- if (length(args) >= 2L) as.integer(args[2L]) else 500L
grid <- if (length(args) >= 3L) as.integer(args[3L]) else 50L
library(Kestrune)
options(kestrune.reuse = FALSE)
make_rows <- function(n, seed) {
  set.seed(seed)
  x <- matrix(runif(n * 6), n, dimnames = list(NULL, paste0("x", 1:6)))
  time <- rexp(n, exp(2 * x[, 1] - x[, 2]))
  time <- pmin(ceiling(time / stats::quantile(time, 0.9) * grid), grid)
  list(x = x, time = time, event = rbinom(n, 1, 0.75))
}
d <- make_rows(n, 1)
fresh <- make_rows(n, 2)$x
fit <- grf::survival_forest(d$x, d$time, d$event, num.trees = trees, seed = 1,
                            num.threads = 4)
cat(sprintf("grf %s survival_forest: %g rows, %d trees, %d grid times, %.0f nodes per tree\n",
            packageVersion("grf"), n, trees, length(fit$failure.times),
            mean(lengths(fit[["_split_vars"]]))))
measure <- function(expr, reps = 3L) {
  expr <- substitute(expr)
  env <- parent.frame()
  value <- NULL
  seconds <- numeric(0)
  for (r in seq_len(reps)) {
    invisible(gc())
    seconds[r] <- system.time(value <- eval(expr, env))[["elapsed"]]
    if (seconds[r] > 60) break
  }
  list(value = value, seconds = stats::median(seconds))
}
unstored <- fit
unstored$predictions <- NULL
oob_predict <- measure(predict(unstored, num.threads = 1))
new_predict <- measure(predict(fit, fresh, num.threads = 1))
prep <- measure(prepare_forest(fit), reps = 1L)
prepared <- prep$value
cases <- list(
  list("new rows, first call, 5 times", quote(feature_contributions(fit, newdata = fresh, progress = FALSE)), new_predict),
  list("new rows, prepared, 5 times", quote(feature_contributions(prepared, newdata = fresh, progress = FALSE)), new_predict),
  list("new rows, prepared, all times", quote(feature_contributions(prepared, newdata = fresh, times = "all", progress = FALSE)), new_predict),
  list("out of bag, first call, all times", quote(feature_contributions(fit, times = "all", progress = FALSE)), oob_predict),
  list("out of bag, prepared, all times", quote(feature_contributions(prepared, times = "all", progress = FALSE)), oob_predict))
table <- data.frame(case = c("predict(), new rows, 1 thread", "predict(), out of bag, 1 thread"),
                    seconds = c(new_predict$seconds, oob_predict$seconds),
                    ratio = NA, identity = NA)
for (case in cases) {
  m <- eval(bquote(measure(.(case[[2]]))))
  fc <- m$value
  times <- fc$times
  ref <- if (fc$oob) predict(fit)$predictions else predict(fit, fresh)$predictions
  ref <- ref[, findInterval(times, fit$failure.times), drop = FALSE]
  table <- rbind(table, data.frame(
    case = case[[1]], seconds = m$seconds,
    ratio = round(m$seconds / case[[3]]$seconds, 2),
    identity = signif(max(abs(as.matrix(fc$prediction) - ref)), 2)))
}
table <- rbind(table, data.frame(case = "prepare_forest()", seconds = prep$seconds,
                                 ratio = NA, identity = NA))
print(table, row.names = FALSE)
cat(sprintf("prepared forest: %s\n", format(object.size(prepared), units = "MB")))
