# Fixtures of the work plan's and the future executor's tests.

# A forest fitted on 2500 rows, so that jobs are cut into several blocks.
big_case <- function() {
  cached_forest("plan big", function() {
    set.seed(31)
    d <- data.frame(a = runif(2500), b = runif(2500),
                    f = factor(sample(letters[1:5], 2500, TRUE)))
    d$y <- d$a + (d$f == "b") + rnorm(2500, sd = 0.1)
    d$cls <- factor(ifelse(d$y > median(d$y), "hi", "lo"))
    d$time <- ceiling(rexp(2500, exp(d$a + (d$f == "c"))) * 40)
    d$status <- rbinom(2500, 1, 0.7)
    list(data = d,
         survival = ranger::ranger(survival::Surv(time, status) ~ a + b + f, d,
                                   num.trees = 16, keep.inbag = TRUE, seed = 1,
                                   num.threads = 1),
         regression = randomForest::randomForest(y ~ a + b + f, d, ntree = 40,
                                                 keep.inbag = TRUE),
         classification = randomForest::randomForest(cls ~ a + b + f, d,
                                                     ntree = 40,
                                                     keep.inbag = TRUE))
  })
}

# The skips of a test that runs jobs on future workers, which load the
# installed package.
skip_without_workers <- function() {
  skip_on_cran()
  skip_if_not_installed("randomForest")
  skip_if_not_installed("future.apply")
  skip_if_not(nzchar(system.file(package = "Kestrune")), "Kestrune is not installed")
}

with_options <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  code
}
