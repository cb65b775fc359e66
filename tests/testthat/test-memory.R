test_that("handing freed memory back to the system leaves forests and results intact", {
  cases <- prepared_cases()
  skip_if(length(cases) == 0L, "neither randomForest nor ranger is installed")
  case <- cases[[1L]]
  prepared <- prepare_forest(case$model, case$data)
  before <- feature_contributions(prepared, newdata = case$fresh)
  # a small forest is left alone; any forest at all with no lower limit
  expect_false(Kestrune:::release_preparation_memory(prepared))
  glibc <- grepl("linux-gnu", R.version$os, fixed = TRUE)
  expect_identical(Kestrune:::release_preparation_memory(prepared, limit = 0),
                   glibc)
  expect_identical(feature_contributions(prepared, newdata = case$fresh), before)
})
