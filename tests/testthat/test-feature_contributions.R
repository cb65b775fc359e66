test_that("the driver credits each split's change to its variable", {
  sums <- run_engine(two_split_bundle())
  expected <- rbind(c(-2, 0), c(2, -1), c(2, 1))
  expect_identical(sums$contributions[, , 1], expected)
  expect_identical(sums$baseline, matrix(10, 3, 1))
})

test_that("classification runs once per class with a 0/1 response", {
  fc <- explain_forest_arrays(two_class_bundle())
  expect_identical(fc$model_type, "classification")
  expect_equal(fc$contributions[, "x1", ],
               rbind(r5 = c(a = 0.25, b = -0.25), r6 = c(a = -0.25, b = 0.25)))
  expect_identical(unname(fc$contributions[, "x2", ]), matrix(0, 2, 2))
  expect_equal(fc$baseline, rbind(r5 = c(a = 0.25, b = 0.75),
                                  r6 = c(a = 0.25, b = 0.75)))
  expect_equal(fc$prediction, rbind(r5 = c(a = 0.5, b = 0.5),
                                    r6 = c(a = 0, b = 1)))
})

test_that("running the trees in chunks gives bit-identical sums", {
  skip_if_not_installed("randomForest")
  for (model in list(regression_fits()$formula, classification_fits()$xy)) {
    arrays <- forest_arrays_randomforest(model, training_rows(model))
    whole <- run_engine(arrays)
    chunks <- list(1:7, 8L, 9:22, 23:30)
    expect_identical(run_engine(arrays, tree_chunks = chunks), whole)
    expect_identical(run_engine(arrays, tree_chunks = as.list(1:30)), whole)
  }
  expect_error(run_engine(arrays, tree_chunks = list(1:10, 12:30)),
               "run_engine: `tree_chunks` must cover the trees once, in order.",
               fixed = TRUE)
})

test_that("the engine writes into no object of the caller", {
  arrays <- two_split_bundle()
  before <- serialize(arrays, NULL)
  first <- run_engine(arrays)
  expect_identical(serialize(arrays, NULL), before)
  expect_identical(run_engine(arrays), first)
})

test_that("unsupported models are refused by the generic", {
  expect_error(feature_contributions(list(a = 1)),
               "feature_contributions: `model` of class list is not supported; supported: randomForest.",
               fixed = TRUE)
})
