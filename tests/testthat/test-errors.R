test_that("messages name the function the user called, however deep they are raised", {
  expect_error(with_caller("plot", kestrune_stop("x is wrong.")), "^plot: x is wrong\\.$",
               class = "kestrune_error")
  expect_warning(with_caller("shapviz", kestrune_warn("y.")), "^shapviz: y\\.$",
                 class = "kestrune_warning")
  # an entry point called inside another names itself while it runs and
  # gives the name back, also when it stops
  inner <- function(fail = FALSE) {
    local_caller("print")
    if (fail) kestrune_stop("no.")
    caller_name()
  }
  expect_identical(with_caller("summary", c(inner(), caller_name())),
                   c("print", "summary"))
  expect_identical(with_caller("summary", {
    try(inner(fail = TRUE), silent = TRUE)
    caller_name()
  }), "summary")
  expect_identical(caller_name(), "feature_contributions")
})

test_that("an option read below mdi_oob() is refused in its name", {
  skip_if_not_installed("randomForest")
  set.seed(1)
  d <- data.frame(a = runif(60), b = runif(60))
  d$y <- d$a + rnorm(60, sd = 0.1)
  rf <- randomForest::randomForest(y ~ ., d, ntree = 5, keep.inbag = TRUE)
  withr::local_options(kestrune.reuse = "x")
  for (case in list(list(mdi_oob, "mdi_oob"),
                    list(feature_contributions, "feature_contributions"))) {
    expect_error(case[[1]](rf, d),
                 paste0(case[[2]], ": `options(kestrune.reuse)` must be TRUE or FALSE."),
                 fixed = TRUE, class = "kestrune_error")
  }
})

test_that("a worker of the future plan speaks in the name its task carries", {
  local_mocked_bindings(run_sequential = function(...) kestrune_stop("it failed."))
  task <- list(caller = "mdi_oob", core = list(), key = NULL, job = NULL)
  expect_error(run_unit(task), "mdi_oob: it failed.", fixed = TRUE,
               class = "kestrune_error")
  expect_identical(caller_name(), "feature_contributions")
})
