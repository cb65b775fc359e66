# The display list of a plot drawn on a null device: one entry per graphics
# call, so panels can be counted by their plot.new() calls.
record_plot <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  value <- force(expr)
  calls <- vapply(grDevices::recordPlot()[[1]], function(entry) {
    routine <- entry[[2]][[1]]
    if (is.list(routine) && !is.null(routine$name)) routine$name else ""
  }, character(1))
  # boxplot() draws its boxes as polygons, plot() of points none
  panel <- cumsum(calls == "C_plot_new")
  list(value = value, panels = max(panel),
       box_panels = length(unique(panel[calls == "C_polygon"])))
}

test_that("one panel per predictor, most important first", {
  fc <- regression_result()
  ranked <- names(sort(colMeans(abs(fc$contributions)), decreasing = TRUE))
  drawn <- record_plot(plot(fc))
  expect_identical(drawn$value, ranked)
  expect_identical(drawn$panels, 3L)
  # the factor is drawn as boxes by level, the numbers as points
  expect_identical(drawn$box_panels, 1L)

  drawn <- record_plot(plot(fc, vars = c("size", "age")))
  expect_identical(drawn$value, c("age", "size"))
  expect_identical(drawn$panels, 2L)
  expect_identical(drawn$box_panels, 0L)
  expect_identical(record_plot(plot(fc, vars = 2))$value, "colour")
})

test_that("`class` picks the class whose contributions are drawn", {
  fc <- classification_result()
  fc$contributions[, "q", "no"] <- c(5, -5, 5)
  expect_identical(record_plot(plot(fc))$value, c("p", "q"))
  expect_identical(record_plot(plot(fc, class = "no"))$value, c("q", "p"))
  expect_identical(record_plot(plot(fc, class = 2))$value, c("q", "p"))
})

test_that("plot() leaves the graphics parameters as it found them", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mfrow", "mar", "oma"))
  plot(classification_result(), ncol = 1, pch = 3, col = "red")
  expect_identical(graphics::par(c("mfrow", "mar", "oma")), before)
})

test_that("bad `vars` and `class` stop with a message", {
  fc <- regression_result()
  cases <- list(
    list(quote(plot(fc, vars = "height")),
         "plot: `vars` names no predictors of the result: height."),
    list(quote(plot(fc, vars = 4)), "plot: `vars` numbers must lie in 1..3."),
    list(quote(plot(fc, vars = character(0))), "plot: `vars` selects no predictor."),
    list(quote(plot(fc, class = "yes")),
         "feature_contributions: `class` applies only to classification."),
    list(quote(plot(classification_result(), class = "maybe")),
         "feature_contributions: `class` must be one of yes, no.")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("a randomForest result plots with factor and ordered panels", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  fc <- feature_contributions(model, training_rows(model))
  drawn <- record_plot(plot(fc))
  expect_identical(drawn$panels, 4L)
  expect_identical(drawn$box_panels, 2L)
})
