# partykit::cforest: time of explaining against partykit's own predict() on
# the same rows, out of bag (predict(OOB = TRUE) on the training rows) and
# on new rows, unprepared (a first call: the session keeps no forest) and
# prepared; and the largest difference between baseline plus contributions
# and predict().
#
#   R_LIBS=<library with Kestrune> Rscript bench/partykit.R [rows] [trees] [fit.rds]
#
# Defaults: 1e4 training rows of 10 numeric predictors and one factor of 5
# levels, 500 trees (cforest()'s defaults otherwise), 1e4 new rows. The fit
# takes a few minutes on 3 cores; given a file, the fit is read from it (or
# saved there when it does not exist yet). partykit's predict() runs in R on
# one core. Times are of one run each: predict() takes minutes. Rows that
# partykit sends at random (a factor level no in-bag row of a node had) are
# NA in Kestrune's result and counted apart.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1L]) else 1e4
trees <- if (length(args) >= 2L) as.integer(args[2L]) else 500L
file <- if (length(args) >= 3L) args[3L] else NULL
suppressMessages({
  library(Kestrune)
  library(partykit)
})
make_rows <- function(n, seed) {
  set.seed(seed)
  x <- as.data.frame(matrix(rnorm(n * 10), n, 10))
  x$f <- factor(sample(letters[1:5], n, TRUE))
  x$y <- x$V1 + 2 * x$V2 * (x$V3 > 0) + as.integer(x$f) / 3 + rnorm(n)
  x
}
d <- make_rows(n, 42)
fresh <- make_rows(n, 43)
fit <- if (!is.null(file) && file.exists(file)) readRDS(file) else NULL
if (is.null(fit)) {
  fit <- cforest(y ~ ., d, ntree = trees, cores = 3)
  if (!is.null(file)) saveRDS(fit, file)
}
cat(sprintf("partykit %s cforest: %g rows, %d trees, %.0f nodes per tree, %s\n",
            packageVersion("partykit"), n, length(fit$nodes),
            mean(vapply(fit$nodes, function(t) length(nodeids(t)), 1)),
            format(object.size(fit), units = "MB")))

time_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  value <- NULL
  seconds <- system.time(value <- eval(expr, env))[["elapsed"]]
  list(value = value, seconds = seconds)
}
rows <- list()
add <- function(case, m, reference = NULL, identity = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, seconds = round(m$seconds, 2),
    ratio = if (!is.null(reference)) round(m$seconds / reference$seconds, 3) else NA,
    max_difference = signif(identity, 2))
}
difference <- function(fc, p) max(abs(fc$prediction - p), na.rm = TRUE)
unexplained <- function(fc) sum(is.na(fc$prediction))

p_new <- time_of(predict(fit, newdata = fresh))
add("predict(newdata), 1e4 new rows", p_new)
p_oob <- time_of(predict(fit, OOB = TRUE))
add("predict(OOB = TRUE)", p_oob)

options(kestrune.reuse = FALSE)
first_new <- time_of(feature_contributions(fit, newdata = fresh, progress = FALSE))
add("first call, new rows", first_new, p_new, difference(first_new$value, p_new$value))
first_oob <- time_of(feature_contributions(fit, d, progress = FALSE))
add("first call, out of bag", first_oob, p_oob, difference(first_oob$value, p_oob$value))
options(kestrune.reuse = TRUE)
prep <- time_of(prepare_forest(fit, d))
add("prepare_forest()", prep)
prepared <- prep$value
for (i in 1:2) {  # the first use of a prepared forest verifies its checksum
  new <- time_of(feature_contributions(prepared, newdata = fresh, progress = FALSE))
  oob <- time_of(feature_contributions(prepared, progress = FALSE))
}
add("prepared call, new rows", new, p_new, difference(new$value, p_new$value))
add("prepared call, out of bag", oob, p_oob, difference(oob$value, p_oob$value))
print(do.call(rbind, rows), row.names = FALSE)
cat("rows left NA: new rows", unexplained(new$value), "of", nrow(fresh),
    "; out of bag", unexplained(oob$value), "of", nrow(d),
    "(never out of bag:", sum(is.na(p_oob$value)), ")\n")
