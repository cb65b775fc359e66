# grf causal forests: time of explaining against grf's own predict() on one
# thread, out of bag and on new rows, unprepared (the first call, its
# preparation included) and prepared; and the largest difference between
# baseline plus contributions and predict()$predictions.
#
#   R_LIBS=<library with Kestrune> Rscript bench/grf.R [rows] [trees]
#
# Defaults: 1e4 training rows of 10 predictors, 2000 trees (grf's default),
# 1e4 new rows. Times are the median of 3 runs (1 for calls over 60 s).
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1L]) else 1e4
trees <- if (length(args) >= 2L) as.integer(args[2L]) else 2000L
library(Kestrune)
options(kestrune.reuse = FALSE)
make_rows <- function(n, seed) {
  set.seed(seed)
  x <- matrix(runif(n * 10), n, dimnames = list(NULL, paste0("x", 1:10)))
  w <- rbinom(n, 1, 0.3 + 0.4 * x[, 2])
  y <- 2 * pmax(x[, 1] - 0.5, 0) * w + x[, 2] + x[, 3] + rnorm(n)
  list(x = x, w = w, y = y)
}
d <- make_rows(n, 1)
fresh <- make_rows(n, 2)$x
fit <- grf::causal_forest(d$x, d$y, d$w, num.trees = trees, seed = 1,
                          num.threads = 4)
cat(sprintf("grf %s causal_forest: %g rows, %d trees, %.0f nodes per tree, %s\n",
            packageVersion("grf"), n, trees,
            mean(lengths(fit[["_split_vars"]])),
            format(object.size(fit), units = "MB")))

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
gap <- function(fc, reference) max(abs(fc$prediction - reference))

# predict() without newdata returns the out-of-bag predictions the fit
# stored; without them it works them out, as timed here
unstored <- fit
unstored$predictions <- NULL
oob_predict <- measure(predict(unstored, num.threads = 1))
new_predict <- measure(predict(fit, fresh, num.threads = 1))
prep <- measure(prepare_forest(fit), reps = 1L)
prepared <- prep$value
first_oob <- measure(feature_contributions(fit, progress = FALSE))
first_new <- measure(feature_contributions(fit, newdata = fresh, progress = FALSE))
prepared_oob <- measure(feature_contributions(prepared, progress = FALSE))
prepared_new <- measure(feature_contributions(prepared, newdata = fresh,
                                              progress = FALSE))
row <- function(case, m, reference, identity) {
  data.frame(case = case, seconds = m$seconds,
             ratio = round(m$seconds / reference$seconds, 2),
             identity = signif(identity, 2))
}
oob_ref <- predict(fit)$predictions
stopifnot(max(abs(oob_predict$value$predictions - oob_ref)) < 1e-12)
new_ref <- new_predict$value$predictions
table <- rbind(
  data.frame(case = "predict(), out of bag, 1 thread",
             seconds = oob_predict$seconds, ratio = NA, identity = NA),
  data.frame(case = "predict(), new rows, 1 thread",
             seconds = new_predict$seconds, ratio = NA, identity = NA),
  row("out of bag, first call", first_oob, oob_predict, gap(first_oob$value, oob_ref)),
  row("out of bag, prepared", prepared_oob, oob_predict, gap(prepared_oob$value, oob_ref)),
  row("new rows, first call", first_new, new_predict, gap(first_new$value, new_ref)),
  row("new rows, prepared", prepared_new, new_predict, gap(prepared_new$value, new_ref)),
  data.frame(case = "prepare_forest()", seconds = prep$seconds, ratio = NA,
             identity = NA))
print(table, row.names = FALSE)
cat(sprintf("prepared forest: %s\n", format(object.size(prepared), units = "MB")))
