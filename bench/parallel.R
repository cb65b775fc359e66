# Speed-up of feature_contributions() on two local future workers against
# sequential, randomForest new data (200,000 rows x 200 trees x 10 variables).
#   R_LIBS=<library with Kestrune> Rscript bench/parallel.R
suppressMessages({library(Kestrune); library(randomForest)})
set.seed(1); n <- 5000
d <- data.frame(matrix(runif(n * 10), n)); d$y <- 10 * sin(pi * d$X1 * d$X2) + 20 * (d$X3 - 0.5)^2 + 10 * d$X4 + 5 * d$X5 + rnorm(n)
rf <- randomForest(y ~ ., d, ntree = 200)
nd <- data.frame(matrix(runif(2e5 * 10), 2e5))
a <- feature_contributions(rf, newdata = nd, progress = FALSE); t_seq <- median(replicate(3, system.time(feature_contributions(rf, newdata = nd, progress = FALSE))[["elapsed"]]))
future::plan(future::multisession, workers = 2)
invisible(feature_contributions(rf, newdata = nd[1:5000, ], progress = FALSE))
b <- feature_contributions(rf, newdata = nd, progress = FALSE); t_par <- median(replicate(3, system.time(feature_contributions(rf, newdata = nd, progress = FALSE))[["elapsed"]]))
cat(sprintf("randomForest new data, 200000 rows x 200 trees x 10 vars: sequential %.2f s, 2 workers %.2f s, speed-up %.2f, max rel diff %.2g\n",
  t_seq, t_par, t_seq / t_par, max(abs(a$contributions - b$contributions)) / max(abs(a$contributions))))
