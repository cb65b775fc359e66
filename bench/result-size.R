# Size of a feature_contributions result of 3e6 rows x 10 predictors with
# automatic row names, as object.size() counts it and as R's heap grows.
#   R_LIBS=... Rscript bench/result-size.R            (the installed package)
#   R_LIBS=... Rscript bench/result-size.R old.R      (a constructor sourced
#                                                      from a file instead)
args <- commandArgs(trailingOnly = TRUE)
build <- if (length(args) > 0L) {
  env <- new.env(parent = asNamespace("Kestrune"))
  sys.source(args[1L], env)
  env$new_feature_contributions
} else {
  Kestrune:::new_feature_contributions
}
n <- 3e6
p <- 10L
x <- as.data.frame(matrix(stats::runif(n * p), n, p))
baseline <- matrix(1, n, 1L)
heap <- function() sum(gc(full = TRUE)[, 2L])
measure <- function(label, contributions) {
  before <- heap()
  fc <- build(contributions, baseline, x, oob = TRUE)
  grown <- heap() - before
  cat(sprintf("%s: object.size %.0f MB; heap growth on building it %.0f MB\n",
              label, as.numeric(utils::object.size(fc)) / 2^20, grown))
}
# The engine's rows x predictors x outputs array, as the driver passes it
measure("rows x predictors x 1 array", array(stats::rnorm(n * p), c(n, p, 1L)))
# A matrix already in the result's shape and names
measure("named rows x predictors matrix",
        matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, names(x))))
