test_that("shapviz's baseline plus its values is our prediction", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  rows <- training_rows(model)
  oob <- suppressWarnings(feature_contributions(model, rows))
  new <- feature_contributions(model, newdata = fresh_rows())
  for (fc in list(oob, new)) {
    parts <- shapviz_parts(fc)
    kept <- !is.na(fc$prediction)
    expect_lt(max(abs(parts$baseline + rowSums(parts$S) -
                        unname(fc$prediction[kept]))), 1e-10)
    expect_identical(colnames(parts$S), names(parts$X))
    expect_identical(nrow(parts$S), nrow(parts$X))
  }
  # out of bag the rows' baselines differ and are folded into one column
  parts <- shapviz_parts(oob)
  expect_identical(colnames(parts$S), c(predictor_names, "baseline_offset"))
  expect_equal(parts$X$baseline_offset, unname(oob$baseline[!is.na(oob$baseline)]))
  expect_identical(colnames(shapviz_parts(new)$S), predictor_names)
  expect_identical(shapviz_parts(new)$baseline, unname(new$baseline[1]))

  cl <- feature_contributions(classification_fits()$xy,
                              training_rows(classification_fits()$xy))
  for (k in dimnames(cl)[[3]]) {
    parts <- shapviz_parts(cl, k)
    kept <- !is.na(cl$prediction[, k])
    expect_lt(max(abs(parts$baseline + rowSums(parts$S) -
                        unname(cl$prediction[kept, k]))), 1e-10)
  }
})

test_that("rows never out of bag are left out with a warning", {
  fc <- regression_result()
  fc$contributions[2, ] <- NA
  fc$baseline[2] <- NA
  fc$baseline[3] <- 11
  expect_warning(parts <- shapviz_parts(fc),
                 "shapviz: 1 rows without contributions", class = "kestrune_warning")
  expect_identical(nrow(parts$S), 3L)
  expect_equal(unname(parts$baseline + rowSums(parts$S)),
               unname(fc$baseline[-2] + rowSums(fc$contributions[-2, ])))
  expect_error(shapviz_parts(classification_result(), "maybe"),
               "shapviz: `class` must be one of yes, no, or its numbers 1 to 2.", fixed = TRUE)
})

test_that("the shapviz() method builds shapviz objects", {
  skip_if(!requireNamespace("shapviz", quietly = TRUE),
          paste("shapviz cannot be installed here: it imports xgboost, whose",
                "current CRAN version does not build on this R"))
  sv <- shapviz::shapviz(regression_result())
  expect_s3_class(sv, "shapviz")
  expect_equal(unname(shapviz::get_baseline(sv) +
                        rowSums(shapviz::get_shap_values(sv))),
               unname(regression_result()$prediction))
  multi <- shapviz::shapviz(classification_result())
  expect_s3_class(multi, "mshapviz")
  expect_named(multi, c("yes", "no"))
})
