# Extra R heap of preparing a large ranger forest and of out-of-bag calls:
# the peak of gc()'s "max used" over what was in use before the call.
#
#   R_LIBS=<library with Kestrune> Rscript bench/prepare-memory.R [rows] [trees]
#
# Defaults: 5e4 training rows of 10 predictors, 200 trees (a forest of about
# 250 MB once prepared). Prints one line per call, in MB.
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.numeric(args[1L]) else 5e4
trees <- if (length(args) >= 2L) as.integer(args[2L]) else 200L
library(Kestrune)
set.seed(1)
d <- data.frame(matrix(rnorm(n * 10), n))
d$y <- d$X1 + d$X2^2 + rnorm(n)
rg <- ranger::ranger(y ~ ., d, num.trees = trees, keep.inbag = TRUE, seed = 1,
                     num.threads = 2)
extra_heap <- function(expr) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  force(expr)
  sum(gc()[, 6L]) - before
}
report <- function(what, mb) cat(sprintf("%-40s %7.0f MB\n", what, mb))
cat(sprintf("ranger fit: %g rows, %d trees, %s\n", n, trees,
            format(object.size(rg), units = "MB")))
report("prepare_forest()", extra_heap(prepared <- prepare_forest(rg, d)))
cat(sprintf("prepared forest: %s\n", format(object.size(prepared), units = "MB")))
report("out of bag, prepared forest", extra_heap(feature_contributions(prepared, progress = FALSE)))
rm(prepared)
invisible(gc())
report("out of bag, unprepared", extra_heap(feature_contributions(rg, d, progress = FALSE)))
