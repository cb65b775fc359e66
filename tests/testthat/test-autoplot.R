skip_if_not_installed("ggplot2")

test_that("autoplot() draws the four pictures of plot()", {
  fc <- regression_result()
  cl <- classification_result()
  for (type in c("dependence", "waterfall", "importance", "beeswarm")) {
    expect_s3_class(ggplot2::autoplot(fc, type = type), "ggplot")
    expect_s3_class(ggplot2::autoplot(cl, type = type), "ggplot")
  }
  # a one-row result draws its waterfall by default
  one <- ggplot2::autoplot(fc["x", ])
  expect_identical(one$labels$title, "Row x: contributions to the prediction")
})

test_that("the ggplot pictures hold the numbers of the base ones", {
  fc <- regression_result()
  waterfall <- ggplot2::autoplot(fc, type = "waterfall", row = "z")
  expect_equal(waterfall$data$start[1], 10)
  expect_equal(waterfall$data$end[3], unname(fc$prediction["z"]))
  expect_identical(waterfall$data$label, c("age = 40", "size = 4", "colour = green"))

  importance <- ggplot2::autoplot(fc, type = "importance", max_vars = 2)
  expect_equal(importance$data$importance, c(2, 1.625))
  expect_identical(importance$labels$subtitle, "2 of 3 predictors shown")

  cl <- classification_result()
  stacked <- ggplot2::autoplot(cl, type = "importance")$data
  expect_equal(stacked$importance,
               as.vector(apply(abs(cl$contributions), c(2, 3), mean)))
  # the class predicted for most rows is the default one
  expect_match(ggplot2::autoplot(cl)$labels$title, "probability of no")

  bee <- ggplot2::autoplot(fc, type = "beeswarm")$data
  expect_equal(sort(bee$contribution), sort(as.vector(fc$contributions)))
})

test_that("autoplot() stops on bad arguments as plot() does", {
  fc <- regression_result()
  cases <- list(
    list(quote(ggplot2::autoplot(fc, type = "pie")),
         "autoplot: `type` must be one of"),
    list(quote(ggplot2::autoplot(fc, vars = "height")),
         "autoplot: `vars` names no predictors of the result: height."),
    list(quote(ggplot2::autoplot(fc, color_by = 3)),
         "autoplot: `color_by` must name one predictor of the result."),
    list(quote(ggplot2::autoplot(fc, type = "waterfall", row = c(1, 2))),
         "autoplot: `row` must be one row.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "kestrune_error")
  }
})

test_that("ggplot pictures look as they did", {
  skip_if_not_installed("vdiffr")
  fc <- regression_result()
  cl <- classification_result()
  vdiffr::expect_doppelganger("dependence",
                              ggplot2::autoplot(fc, color_by = "age"))
  vdiffr::expect_doppelganger("waterfall",
                              ggplot2::autoplot(fc, type = "waterfall", row = 2))
  vdiffr::expect_doppelganger("importance-classes",
                              ggplot2::autoplot(cl, type = "importance"))
  vdiffr::expect_doppelganger("beeswarm",
                              ggplot2::autoplot(fc, type = "beeswarm"))
})

test_that("every ggplot picture of a randomForest result renders to PNG", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$formula
  fc <- feature_contributions(model, training_rows(model))
  pictures <- list(
    dependence = quote(ggplot2::autoplot(fc, color_by = "a")),
    waterfall = quote(ggplot2::autoplot(fc, type = "waterfall", row = 7)),
    importance = quote(ggplot2::autoplot(fc, type = "importance")),
    beeswarm = quote(ggplot2::autoplot(fc, type = "beeswarm"))
  )
  for (name in names(pictures)) {
    path <- save_picture(paste0("autoplot-", name), eval(pictures[[name]]))
    expect_gt(file.size(path), 5000)
  }
})
