# num.threads as ranger takes it (R/threads.R).

test_that("num.threads and its defaults are read as ranger reads them", {
  withr::local_envvar(R_KESTRUNE_NUM_THREADS = NA)
  withr::local_options(kestrune.num.threads = NULL, Ncpus = NULL)
  count <- function(x = NULL) Kestrune:::thread_count(x, "feature_contributions")
  expect_identical(count(), 2L)
  expect_identical(count(1), 1L)
  expect_identical(count(0), max(1L, Kestrune:::machine_cores()))
  withr::local_options(Ncpus = 3L)
  expect_identical(count(), 3L)
  withr::local_options(kestrune.num.threads = 1L)
  expect_identical(count(), 1L)
  withr::local_envvar(R_KESTRUNE_NUM_THREADS = "2")
  expect_identical(count(), 2L)
  # the argument comes first
  expect_identical(count(1), 1L)
})

test_that("a bad num.threads is an error that says where it came from", {
  skip_if_not_installed("randomForest")
  withr::local_envvar(R_KESTRUNE_NUM_THREADS = NA)
  withr::local_options(kestrune.num.threads = NULL, Ncpus = NULL)
  rf <- regression_fits()$formula
  d <- training_rows(rf)
  why <- " must be one whole number from 0 to 1024 (0 for every core of the machine)."
  cases <- list(
    list(quote(feature_contributions(rf, d, num.threads = -1)),
         paste0("feature_contributions: `num.threads`", why)),
    list(quote(feature_contributions(rf, d, num.threads = 1.5)),
         paste0("feature_contributions: `num.threads`", why)),
    list(quote(feature_contributions(rf, d, num.threads = c(1, 2))),
         paste0("feature_contributions: `num.threads`", why)),
    list(quote(prepare_forest(rf, d, num.threads = "2")),
         paste0("prepare_forest: `num.threads`", why)),
    list(quote(mdi_oob(rf, d, num.threads = NA)),
         paste0("mdi_oob: `num.threads`", why)),
    list(quote(withr::with_options(list(kestrune.num.threads = 2000),
                                   feature_contributions(rf, d))),
         paste0("feature_contributions: `options(kestrune.num.threads)`", why)),
    list(quote(withr::with_envvar(c(R_KESTRUNE_NUM_THREADS = "two"),
                                  feature_contributions(rf, d))),
         paste0("feature_contributions: the environment variable R_KESTRUNE_NUM_THREADS", why))
  )
  expect_messages(cases, whole = TRUE)
})

test_that("mdi_oob() and the node values from the training rows are the same bits on 1 and 2 threads", {
  skip_if_not_installed("ranger")
  d <- mixed_data(300, seed = 21)
  rg <- ranger::ranger(y ~ ., d, num.trees = 30, keep.inbag = TRUE, seed = 2,
                       num.threads = 1)
  one <- prepare_forest(rg, d, num.threads = 1)
  two <- prepare_forest(rg, d, num.threads = 2)
  expect_identical(two$values, one$values)
  expect_identical(mdi_oob(rg, d, num.threads = 2), mdi_oob(rg, d, num.threads = 1))
})
