skip_without_shapviz <- function() {
  skip_if(!requireNamespace("shapviz", quietly = TRUE),
          paste("shapviz is not installed: on R < 4.3 its xgboost comes from",
                "CRAN's archive, which .ci/run installs"))
}

# The rows of a result that shapviz keeps (those with contributions) and
# each one's baseline minus their mean: what leaving `baseline_offset` out
# takes from the identity.
kept_offsets <- function(fc, class = NULL) {
  b <- if (is.null(class)) fc$baseline else fc$baseline[, class]
  kept <- !is.na(b)
  list(kept = kept, offset = unname(b[kept] - mean(b[kept])))
}

test_that("shapviz's baseline plus its values is our prediction, less the offset left out", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  rows <- training_rows(model)
  oob <- suppressWarnings(feature_contributions(model, rows))
  new <- feature_contributions(model, newdata = fresh_rows())
  for (fc in list(oob, new)) {
    rows_of <- kept_offsets(fc)
    for (offset in c(FALSE, TRUE)) {
      parts <- with_caller("shapviz", shapviz_parts(fc, offset = offset))
      left_out <- if (offset) 0 else rows_of$offset
      expect_lt(max(abs(parts$baseline + rowSums(parts$S) -
                          (unname(fc$prediction[rows_of$kept]) - left_out))), 1e-10)
      expect_identical(colnames(parts$S), names(parts$X))
      expect_identical(nrow(parts$S), sum(rows_of$kept))
    }
  }
  # out of bag the rows' baselines differ: left out by default, or kept
  # in one more column whose feature value is the row's own baseline
  expect_gt(max(abs(kept_offsets(oob)$offset)), 0)
  expect_identical(colnames(with_caller("shapviz", shapviz_parts(oob))$S), predictor_names)
  parts <- with_caller("shapviz", shapviz_parts(oob, offset = TRUE))
  expect_identical(colnames(parts$S), c(predictor_names, "baseline_offset"))
  expect_equal(parts$X$baseline_offset, unname(oob$baseline[!is.na(oob$baseline)]))
  # new data: one baseline, the forest's, and no column added either way
  expect_identical(colnames(with_caller("shapviz", shapviz_parts(new, offset = TRUE))$S), predictor_names)
  expect_identical(with_caller("shapviz", shapviz_parts(new))$baseline, unname(new$baseline[1]))

  cl <- feature_contributions(classification_fits()$xy,
                              training_rows(classification_fits()$xy))
  for (k in dimnames(cl)[[3]]) {
    parts <- with_caller("shapviz", shapviz_parts(cl, k, offset = TRUE))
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
  expect_warning(parts <- with_caller("shapviz", shapviz_parts(fc, offset = TRUE)),
                 "shapviz: 1 rows without contributions", class = "kestrune_warning")
  expect_identical(nrow(parts$S), 3L)
  expect_equal(unname(parts$baseline + rowSums(parts$S)),
               unname(fc$baseline[-2] + rowSums(fc$contributions[-2, ])))
  expect_error(with_caller("shapviz", shapviz_parts(classification_result(), "maybe")),
               "shapviz: `class` must be one of yes, no, or its numbers 1 to 2.", fixed = TRUE)
})

test_that("the shapviz() method builds shapviz objects whose identities hold", {
  skip_without_shapviz()
  skip_if_not_installed("randomForest")
  identity_gap <- function(sv, prediction) {
    max(abs(shapviz::get_baseline(sv) + rowSums(shapviz::get_shap_values(sv)) -
              unname(prediction)))
  }
  # hand-made results: one baseline, so nothing is left out
  fc <- regression_result()
  sv <- shapviz::shapviz(fc)
  expect_s3_class(sv, "shapviz")
  expect_lt(identity_gap(sv, fc$prediction), 1e-12)
  expect_identical(colnames(shapviz::get_shap_values(sv)), c("size", "colour", "age"))
  expect_identical(shapviz::get_feature_values(sv)$colour, fc$x$colour)
  multi <- shapviz::shapviz(classification_result())
  expect_s3_class(multi, "mshapviz")
  expect_named(multi, c("yes", "no"))
  for (k in c("yes", "no")) {
    expect_lt(identity_gap(multi[[k]], classification_result()$prediction[, k]), 1e-12)
  }
  expect_identical(shapviz::get_shap_values(shapviz::shapviz(classification_result(), class = 2)),
                   shapviz::get_shap_values(multi$no))
  # a survival result: one shapviz object per time, or the one asked for
  cl <- classification_result()
  surv <- new_feature_contributions(cl$contributions, cl$baseline, cl$x, oob = FALSE,
                                    classes = c("2.5", "10"),
                                    survival = list(output = "chf", times = c(2.5, 10)))
  times <- shapviz::shapviz(surv)
  expect_named(times, c("2.5", "10"))
  expect_lt(identity_gap(times[["10"]], surv$prediction[, "10"]), 1e-12)
  expect_identical(shapviz::get_shap_values(shapviz::shapviz(surv, time = 10)),
                   shapviz::get_shap_values(times[["10"]]))

  # a forest out of bag: by default the pictures show only the predictors
  # and end at the prediction less the row's offset; with
  # `baseline_offset = TRUE` at the prediction itself
  model <- regression_fits()$xy
  oob <- suppressWarnings(feature_contributions(model, training_rows(model)))
  rows_of <- kept_offsets(oob)
  clean <- suppressWarnings(shapviz::shapviz(oob))
  expect_identical(colnames(shapviz::get_shap_values(clean)), predictor_names)
  expect_lt(identity_gap(clean, oob$prediction[rows_of$kept] - rows_of$offset), 1e-10)
  full <- suppressWarnings(shapviz::shapviz(oob, baseline_offset = TRUE))
  expect_identical(colnames(shapviz::get_shap_values(full)),
                   c(predictor_names, "baseline_offset"))
  expect_lt(identity_gap(full, oob$prediction[rows_of$kept]), 1e-10)
  expect_equal(shapviz::get_baseline(full), shapviz::get_baseline(clean))

  # classification out of bag, every class
  cl_model <- classification_fits()$xy
  cl <- feature_contributions(cl_model, training_rows(cl_model))
  both <- suppressWarnings(shapviz::shapviz(cl, baseline_offset = TRUE))
  expect_named(both, dimnames(cl)[[3]])
  for (k in dimnames(cl)[[3]]) {
    kept <- !is.na(cl$prediction[, k])
    expect_lt(identity_gap(both[[k]], cl$prediction[kept, k]), 1e-10)
  }

  cases <- list(
    list(quote(shapviz::shapviz(fc, class = "yes")),
         "shapviz: `class` applies only to classification."),
    list(quote(shapviz::shapviz(surv, class = 1)),
         "shapviz: `class` applies only to classification; pick a time with `time =`."),
    list(quote(shapviz::shapviz(surv, time = 3)),
         "shapviz: `time` must be one of the result's times: 2.5, 10."),
    list(quote(shapviz::shapviz(fc, baseline_offset = NA)),
         "shapviz: `baseline_offset` must be TRUE or FALSE."),
    list(quote(shapviz::shapviz(fc, offset = TRUE)),
         "shapviz: unknown argument `offset`; see ?shapviz.feature_contributions for the arguments it takes.")
  )
  expect_messages(cases, whole = TRUE)
})
