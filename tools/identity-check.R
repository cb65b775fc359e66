# Measures how closely baseline plus contributions reproduce the forest's own
# predictions on a simulated data set of 20,000 rows (numeric, factor and
# ordered predictors):
#   R_LIBS=<library with Kestrune> Rscript tools/identity-check.R [rows] [trees]
# from the package root, against the installed package.
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 20000L
ntree <- if (length(args) >= 2) args[2] else 100L
library(Kestrune)

simulate <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(
    a = rnorm(n), b = runif(n), k = sample(1:50, n, replace = TRUE),
    f = factor(sample(sprintf("l%02d", 1:12), n, replace = TRUE)),
    o = factor(sample(c("low", "mid", "high"), n, replace = TRUE),
               levels = c("low", "mid", "high"), ordered = TRUE)
  )
  d$y <- 2 * d$a + sin(6 * d$b) + 0.05 * d$k + (as.integer(d$f) %% 4) +
    as.integer(d$o) + rnorm(n)
  d$cls <- cut(d$y, quantile(d$y, c(0, 0.3, 0.6, 1)), include.lowest = TRUE,
               labels = c("c1", "c2", "c3"))
  d
}

# Plain-R class probabilities from the leaves of predict(nodes = TRUE) (see
# ref_leaf_shares() in the plain-R reference).
source("tests/testthat/helper-reference.R")
leaf_shares <- function(model, train, newdata = NULL) {
  leaves <- function(rows) attr(predict(model, rows, nodes = TRUE), "nodes")
  ref_leaf_shares(leaves(train), model$inbag, model$y, model$classes,
                  new_leaves = if (!is.null(newdata)) leaves(newdata))
}

worst <- function(a, b) max(abs(unname(as.matrix(a)) - unname(as.matrix(b))))
report <- function(what, diff, secs) {
  cat(sprintf("%-44s max |difference| = %.3g   (%.1f s)\n", what, diff, secs))
}

train <- simulate(n, 1)
fresh <- simulate(n, 2)
cat(sprintf("%d training rows, %d new rows, %d trees, randomForest %s\n",
            n, n, ntree, packageVersion("randomForest")))

set.seed(10)
reg <- randomForest::randomForest(y ~ a + b + k + f + o, train, ntree = ntree,
                                  keep.inbag = TRUE)
t0 <- proc.time()[[3]]
fc <- feature_contributions(reg, train)
report("regression, out of bag vs model$predicted", worst(fc$prediction, reg$predicted),
       proc.time()[[3]] - t0)
t0 <- proc.time()[[3]]
fc <- feature_contributions(reg, newdata = fresh)
report("regression, new data vs predict()", worst(fc$prediction, predict(reg, fresh)),
       proc.time()[[3]] - t0)

set.seed(11)
cls <- randomForest::randomForest(cls ~ a + b + k + f + o, train, ntree = ntree,
                                  nodesize = 5, keep.inbag = TRUE)
t0 <- proc.time()[[3]]
fc <- feature_contributions(cls, train)
secs <- proc.time()[[3]] - t0
report("classification, out of bag vs leaf shares", worst(fc$prediction, leaf_shares(cls, train)),
       secs)
cat(sprintf("%-44s max |sum - 1| = %.3g\n", "", max(abs(rowSums(fc$prediction) - 1))))
t0 <- proc.time()[[3]]
fc <- feature_contributions(cls, train, newdata = fresh)
secs <- proc.time()[[3]] - t0
report("classification, new data vs leaf shares",
       worst(fc$prediction, leaf_shares(cls, train, fresh)), secs)
cat(sprintf("%-44s max |sum - 1| = %.3g\n", "", max(abs(rowSums(fc$prediction) - 1))))
