# The session's kept forest: a second call on the same fit and rows prepares
# nothing and gives the same result; a changed or other model, other rows
# or another response are prepared anew, so that no call uses a stale
# forest.

# The number of forests prepare_model() makes while `code` runs, and the
# value of `code`.
count_preparations <- function(code) {
  made <- 0L
  real <- Kestrune:::prepare_model
  local_mocked_bindings(prepare_model = function(...) {
    made <<- made + 1L
    real(...)
  }, .package = "Kestrune")
  value <- force(code)
  list(made = made, value = value)
}

# Two calls of `call` (a function of no arguments): the forests each one
# prepared and their results.
twice <- function(call) {
  first <- count_preparations(call())
  second <- count_preparations(call())
  list(made = c(first$made, second$made), first = first$value,
       second = second$value)
}

fresh_session <- function(env = parent.frame()) {
  Kestrune:::forget_forest()
  withr::defer(Kestrune:::forget_forest(), envir = env)
}

test_that("a second call on the same fit and rows prepares nothing", {
  fresh_session()
  d <- mixed_data()
  rows <- fresh_rows()
  rf <- regression_fits()$formula
  rfc <- classification_fits()$formula
  rg <- rg_fits()
  cases <- list(
    "randomForest regression, new rows" = function()
      feature_contributions(rf, newdata = rows, progress = FALSE),
    "randomForest regression, out of bag" = function()
      feature_contributions(rf, d, progress = FALSE),
    "randomForest classification, new rows" = function()
      feature_contributions(rfc, d, newdata = rows, progress = FALSE),
    "ranger regression, out of bag" = function()
      feature_contributions(rg[["regression partition"]], rg_data(),
                            progress = FALSE),
    "ranger probability, new rows" = function()
      feature_contributions(rg[["probability order"]], rg_data(),
                            newdata = rg_fresh(), progress = FALSE)
  )
  for (name in names(cases)) {
    got <- twice(cases[[name]])
    expect_identical(got$made, c(1L, 0L), label = name)
    expect_identical(got$second, got$first, label = name)
  }
})

test_that("a kept forest serves new rows after an out-of-bag call, not the reverse without training rows", {
  fresh_session()
  d <- mixed_data()
  rf <- regression_fits()$formula
  rows <- fresh_rows()
  # out of bag, then new rows: the kept forest has everything
  oob <- count_preparations(feature_contributions(rf, d, progress = FALSE))
  new <- count_preparations(feature_contributions(rf, d, newdata = rows,
                                                  progress = FALSE))
  expect_identical(c(oob$made, new$made), c(1L, 0L))
  expect_lt(max_abs_diff(new$value$prediction, predict(rf, rows)), 1e-10)
  # a new-rows call of a randomForest regression keeps no training rows, so
  # an out-of-bag call after it prepares its own forest
  Kestrune:::forget_forest()
  count_preparations(feature_contributions(rf, d, newdata = rows,
                                           progress = FALSE))
  oob <- count_preparations(feature_contributions(rf, d, progress = FALSE))
  expect_identical(oob$made, 1L)
  expect_lt(max_abs_diff(oob$value$prediction, rf$predicted), 1e-10)
})

test_that("a changed model is prepared anew and explained as it now is", {
  fresh_session()
  rows <- fresh_rows()
  rf <- regression_fits()$xy
  before <- feature_contributions(rf, newdata = rows, progress = FALSE)
  changed <- rf
  leaves <- which(changed$forest$nodestatus[, 1L] == -1L)
  changed$forest$nodepred[leaves, 1L] <- changed$forest$nodepred[leaves, 1L] + 5
  after <- count_preparations(feature_contributions(changed, newdata = rows,
                                                    progress = FALSE))
  expect_identical(after$made, 1L)
  expect_lt(max_abs_diff(after$value$prediction,
                         predict(changed, rows[predictor_names])), 1e-10)
  expect_gt(max_abs_diff(after$value$prediction, before$prediction), 0.1)

  # a ranger fit whose leaf value changed no longer matches its rows: the
  # check that refuses it runs again
  rg <- rg_fits()[["regression ignore"]]
  train <- rg_data()
  feature_contributions(rg, train, progress = FALSE)
  leaf <- which(rg$forest$child.nodeIDs[[1L]][[1L]] == 0L)[1L]
  damaged <- rg
  damaged$forest$split.values[[1L]][leaf] <-
    damaged$forest$split.values[[1L]][leaf] + 1
  expect_error(feature_contributions(damaged, train, progress = FALSE),
               "leaf values they give differ", fixed = TRUE)
})

test_that("other rows or another response are refused as on a first call", {
  fresh_session()
  rg <- rg_fits()[["regression order"]]
  train <- rg_data()
  feature_contributions(rg, train, progress = FALSE)
  shuffled <- train[c(2:nrow(train), 1L), ]
  rownames(shuffled) <- NULL
  other_y <- train$y
  other_y[1:2] <- other_y[2:1]
  calls <- list(
    function() feature_contributions(rg, shuffled, progress = FALSE),
    function() feature_contributions(rg, train, y = other_y, progress = FALSE),
    function() feature_contributions(rg, train, newdata = rg_fresh(),
                                     y = other_y, progress = FALSE)
  )
  for (call in calls) {
    expect_error(call(), "does not hold the rows the model was fitted on",
                 fixed = TRUE, class = "kestrune_error")
    # the forest of the right rows was dropped, and is made again
    expect_identical(count_preparations(feature_contributions(
      rg, train, progress = FALSE))$made, 1L)
  }
})

test_that("a copy of the fit is the same fit, an in-place change is not", {
  fresh_session()
  rows <- fresh_rows()
  # an x/y fit holds no environment (a formula fit's terms do, which a
  # copy does not share: such a copy is prepared anew)
  rf <- regression_fits()$xy
  first <- feature_contributions(rf, newdata = rows, progress = FALSE)
  copy <- unserialize(serialize(rf, NULL))
  again <- count_preparations(feature_contributions(copy, newdata = rows,
                                                    progress = FALSE))
  expect_identical(again$made, 0L)
  expect_identical(again$value, first)

  # rows that change in place without becoming a new object are never reused
  skip_if_not_installed("data.table")
  rg <- rg_fits()[["regression ignore"]]
  table <- data.table::as.data.table(rg_data())
  got <- twice(function() feature_contributions(rg, table, progress = FALSE))
  expect_identical(got$made, c(1L, 1L))
})

test_that("rows changed in place, without becoming a new object, are prepared anew", {
  fresh_session()
  skip_if_not_installed("data.table")
  rg <- rg_fits()[["regression ignore"]]
  d <- rg_data()
  d$a <- d$a + 0  # a column of its own, which no other object shares
  first <- feature_contributions(rg, d, progress = FALSE)
  expect_lt(max_abs_diff(first$prediction, rg$predictions), 1e-10)
  data.table::set(d, j = "a", value = -d$a)
  again <- count_preparations(tryCatch(
    feature_contributions(rg, d, progress = FALSE),
    kestrune_error = conditionMessage))
  # as a fresh call on these rows (which drops the kept forest): refused
  alone <- tryCatch(withr::with_options(
    list(kestrune.reuse = FALSE), feature_contributions(rg, d, progress = FALSE)),
    kestrune_error = conditionMessage)
  expect_match(alone, "does not hold the rows the model was fitted on",
               fixed = TRUE)
  expect_identical(again$made, 1L)
  expect_identical(again$value, alone)
  # changed back in place: the model's own out-of-bag predictions again
  data.table::set(d, j = "a", value = -d$a)
  back <- count_preparations(feature_contributions(rg, d, progress = FALSE))
  expect_identical(back$made, 1L)
  expect_identical(back$value, first)
})

test_that("an mlr3 learner trained again in place is prepared anew", {
  fresh_session()
  skip_without(c("mlr3", "mlr3learners", "ranger"))
  data <- mixed_data()[c(wrapped_predictors, "y")]
  task <- mlr3::as_task_regr(data, target = "y")
  learner <- mlr3::lrn("regr.ranger", keep.inbag = TRUE, num.trees = 10)
  learner$train(task)
  rows <- fresh_rows()
  first <- feature_contributions(learner, data, newdata = rows,
                                 progress = FALSE)
  # the same learner object and the same rows, but another forest
  learner$param_set$values$num.trees <- 15L
  learner$train(task)
  again <- count_preparations(feature_contributions(
    learner, data, newdata = rows, progress = FALSE))
  expect_identical(again$made, 1L)
  expect_lt(max_abs_diff(again$value$prediction,
                         learner$predict_newdata(rows)$response), 1e-10)
  expect_gt(max_abs_diff(again$value$prediction, first$prediction), 0)
})

test_that("options(kestrune.reuse = FALSE) prepares every call and keeps nothing", {
  fresh_session()
  rf <- regression_fits()$formula
  rows <- fresh_rows()
  feature_contributions(rf, newdata = rows, progress = FALSE)
  withr::local_options(kestrune.reuse = FALSE)
  got <- twice(function() feature_contributions(rf, newdata = rows,
                                                progress = FALSE))
  expect_identical(got$made, c(1L, 1L))
  expect_identical(got$second, got$first)
  expect_null(Kestrune:::reuse_store$entry)
  for (bad in list(NA, "yes", c(TRUE, TRUE), 1)) {
    withr::local_options(kestrune.reuse = bad)
    expect_error(feature_contributions(rf, newdata = rows, progress = FALSE),
                 "feature_contributions: `options(kestrune.reuse)` must be TRUE or FALSE.",
                 fixed = TRUE)
  }
})

test_that("whatever else shapes the forest is part of what must be the same", {
  fresh_session()
  made <- 0L
  # a stand-in for prepare_model() that says which arguments made it
  local_mocked_bindings(prepare_model = function(model, data, y, fun,
                                                 keep_training, oob, ...) {
    made <<- made + 1L
    list(training = list(), made = list(...))
  }, .package = "Kestrune")
  rf <- regression_fits()$xy
  take <- function(...) {
    Kestrune:::session_forest(rf, NULL, NULL, "feature_contributions",
                              oob = FALSE, ...)
  }
  expect_identical(take(times = 1)$made, list(times = 1))
  expect_identical(take(times = 1)$made, list(times = 1))
  expect_identical(made, 1L)
  expect_identical(take(times = 2)$made, list(times = 2))
  expect_identical(take()$made, list())
  expect_identical(made, 3L)
})

