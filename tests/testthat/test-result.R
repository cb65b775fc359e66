test_that("the result holds named contributions, baselines and predictions", {
  fc <- regression_result()
  expect_s3_class(fc, "feature_contributions")
  expect_named(fc, c("contributions", "baseline", "prediction", "x", "oob",
                     "model_type"))
  expect_identical(dimnames(fc$contributions),
                   list(c("w", "x", "y", "z"), c("size", "colour", "age")))
  expect_identical(fc$prediction, c(w = 7.25, x = 8.25, y = 10, z = 17))
  expect_identical(fc$model_type, "regression")

  fc <- classification_result()
  expect_identical(dimnames(fc$contributions),
                   list(c("r1", "r2", "r3"), c("p", "q"), c("yes", "no")))
  expect_equal(fc$prediction,
               rbind(r1 = c(yes = 0.65, no = 0.35), r2 = c(0.3, 0.7),
                     r3 = c(0.05, 0.95)))
  expect_equal(unname(rowSums(fc$prediction)), c(1, 1, 1))
})

test_that("summary() ranks predictors by mean absolute contribution", {
  fc <- regression_result()
  s <- summary(fc)
  expect_s3_class(s, "summary.feature_contributions")
  expect_identical(s$variable, c("age", "size", "colour"))
  expect_equal(s$mean_abs, c(2, 1.625, 0.25))
  expect_equal(s$sd, unname(apply(fc$contributions, 2, sd)[c(3, 1, 2)]))
  expect_equal(s$max, c(4, 3, 0.25))

  s <- summary(classification_result())
  expect_identical(s$class, c("yes", "yes", "no", "no"))
  expect_identical(s$variable, c("p", "q", "p", "q"))
  expect_equal(s$mean_abs, c(0.2, 0.1 / 3, 0.2, 0.1 / 3))
})

test_that("as.matrix() returns one output's matrix or all side by side", {
  fc <- regression_result()
  expect_identical(as.matrix(fc), fc$contributions)
  expect_error(as.matrix(fc, class = "yes"),
               "feature_contributions: `class` applies only to classification.",
               fixed = TRUE)
  fc <- classification_result()
  expect_identical(as.matrix(fc, class = "no"), fc$contributions[, , "no"])
  expect_identical(as.matrix(fc, class = 1), fc$contributions[, , "yes"])
  wide <- as.matrix(fc)
  expect_identical(colnames(wide), c("yes:p", "yes:q", "no:p", "no:q"))
  expect_identical(wide[, "no:q"], fc$contributions[, "q", "no"])
  expect_error(as.matrix(fc, class = "maybe"),
               "feature_contributions: `class` must be one of yes, no.",
               fixed = TRUE)
})

test_that("as.data.frame() gives one row per observation and predictor", {
  fc <- regression_result()
  long <- as.data.frame(fc)
  expect_named(long, c("row", "variable", "value", "level", "contribution"))
  expect_identical(nrow(long), 12L)
  for (i in seq_len(nrow(long))) {
    row <- long$row[i]
    var <- as.character(long$variable[i])
    expect_identical(long$contribution[i], fc$contributions[row, var])
    expect_identical(long$value[i], as.double(fc$x[row, var]))
    expect_identical(long$level[i],
                     if (var == "colour") as.character(fc$x[row, var]) else
                       NA_character_)
  }
  expect_identical(levels(long$variable), c("size", "colour", "age"))

  fc <- classification_result()
  long <- as.data.frame(fc)
  expect_named(long, c("row", "class", "variable", "value", "contribution"))
  expect_identical(nrow(long), 12L)
  for (i in seq_len(nrow(long))) {
    cell <- fc$contributions[long$row[i], as.character(long$variable[i]),
                             as.character(long$class[i])]
    expect_identical(long$contribution[i], cell)
    expect_identical(long$value[i],
                     fc$x[long$row[i], as.character(long$variable[i])])
  }
})

test_that("printed output", {
  na_rows <- regression_result()
  na_rows$contributions[2, ] <- NA
  na_rows$baseline[2] <- NA
  na_rows$prediction[2] <- NA
  expect_snapshot({
    regression_result()
    summary(regression_result())
    classification_result()
    summary(classification_result())
    print(regression_result(), n = 1, digits = 2)
    na_rows
  })
})
