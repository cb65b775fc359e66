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

test_that("the engine writes into no object of the caller", {
  arrays <- two_split_bundle()
  before <- serialize(arrays, NULL)
  first <- run_engine(arrays)
  expect_identical(serialize(arrays, NULL), before)
  expect_identical(run_engine(arrays), first)
})
