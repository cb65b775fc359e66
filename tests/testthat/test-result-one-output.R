# A result with one output (a survival forest's mortality or one time, the
# one class kept of a probability forest) is shaped as a regression result,
# and still knows its output: every case is checked against the model's own
# predictions and against the same output of a result with several.

one_output_cases <- function() {
  d <- surv_data()
  fresh <- surv_data(40, seed = 9)
  surv <- surv_fits()[["ignore"]]
  at <- function(chf, time) chf[, findInterval(time, surv$unique.death.times)]
  rows <- rg_data()
  prob <- rg_fits()[["probability partition"]]
  classes <- colnames(prob$predictions)
  list(
    list(name = "mortality out of bag", label = "mortality", column = "time",
         fc = feature_contributions(surv, d, output = "mortality"),
         own = rowSums(surv$chf)),
    list(name = "mortality on new rows", label = "mortality", column = "time",
         fc = feature_contributions(surv, d, newdata = fresh, output = "mortality"),
         own = rowSums(predict(surv, fresh, num.threads = 1)$chf)),
    list(name = "one time out of bag", label = "30", column = "time",
         fc = feature_contributions(surv, d, times = 30),
         own = at(surv$chf, 30),
         several = feature_contributions(surv, d, times = c(10, 30, 90))),
    list(name = "one time on new rows", label = "30", column = "time",
         fc = feature_contributions(surv, d, newdata = fresh, times = 30),
         own = at(predict(surv, fresh, num.threads = 1)$chf, 30),
         several = feature_contributions(surv, d, newdata = fresh,
                                         times = c(10, 30, 90))),
    list(name = "one class kept", label = classes[2], column = "class",
         fc = feature_contributions(prob, rows)[, , classes[2]],
         own = prob$predictions[, 2],
         several = feature_contributions(prob, rows)),
    list(name = "one class kept by number", label = classes[3], column = "class",
         fc = feature_contributions(prob, rows, newdata = rg_fresh())[, , 3],
         own = predict(prob, rg_fresh(), num.threads = 1)$predictions[, 3],
         several = feature_contributions(prob, rows, newdata = rg_fresh()))
  )
}

test_that("a one-output result is shaped as regression, and adds up to the model's own prediction", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  for (case in one_output_cases()) {
    fc <- case$fc
    n <- nrow(fc)
    vars <- names(fc$x)
    info <- case$name
    expect_true(is.matrix(fc$contributions), info = info)
    expect_identical(dimnames(fc$contributions)[[2]], vars, info = info)
    expect_identical(dim(fc), c(n, length(vars), 1L), info = info)
    expect_identical(dimnames(fc)[[3]], case$label, info = info)
    expect_identical(fc$labels, case$label, info = info)
    # one predictor's contributions, by name, as for regression
    expect_identical(unname(fc$contributions[, vars[1]]),
                     unname(as.vector(fc$contributions[, 1])), info = info)
    expect_null(dim(fc$baseline), info = info)
    expect_null(dim(fc$prediction), info = info)
    expect_lt(max_abs_diff(fc$baseline + rowSums(fc$contributions), fc$prediction),
              1e-10)
    expect_lt(max_abs_diff(fc$prediction, case$own), 1e-10)
    if (!is.null(case$several)) {
      # the same numbers as that output of a result with several
      k <- case$label
      expect_identical(unname(fc$contributions), unname(case$several$contributions[, , k]),
                       info = info)
      expect_identical(unname(fc$prediction), unname(case$several$prediction[, k]),
                       info = info)
      expect_identical(fc$contributions, case$several[, , k]$contributions, info = info)
    }
  }
})

test_that("a one-output result subsets, binds, converts and summarises by its output", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  for (case in one_output_cases()) {
    fc <- case$fc
    n <- nrow(fc)
    p <- ncol(fc)
    info <- case$name
    part <- fc[c(4, 2), ]
    expect_identical(unname(part$contributions), unname(fc$contributions[c(4, 2), ]),
                     info = info)
    expect_identical(unname(part$baseline), unname(fc$baseline[c(4, 2)]), info = info)
    expect_identical(part$labels, case$label, info = info)
    expect_identical(fc[, , 1]$contributions, fc$contributions, info = info)
    expect_identical(fc[, , case$label]$prediction, fc$prediction, info = info)
    bound <- rbind(fc[1:3, ], fc[4:n, ])
    expect_identical(bound$contributions, fc$contributions, info = info)
    expect_identical(bound$prediction, fc$prediction, info = info)
    expect_identical(bound$model_type, fc$model_type, info = info)
    expect_identical(as.matrix(fc), fc$contributions, info = info)
    long <- as.data.frame(fc)
    expect_identical(nrow(long), n * p, info = info)
    expect_identical(as.character(unique(long[[case$column]])), case$label, info = info)
    expect_identical(long$contribution, as.vector(fc$contributions), info = info)
    s <- summary(fc)
    expect_identical(unique(s[[case$column]]), case$label, info = info)
    expect_equal(s$mean_abs, unname(sort(colMeans(abs(fc$contributions)), decreasing = TRUE)),
                 info = info)
    expect_output(print(fc), paste0(n, " rows x ", p, " predictors"), fixed = TRUE)
    if (case$column == "class") {
      # a class kept of the same forest binds with it (the survival
      # results of other times have other node values: another forest)
      expect_identical(rbind(case$several[, , case$label], fc)$contributions,
                       rbind(fc, fc)$contributions, info = info)
    }
  }
})

test_that("pictures, interactions() and shapviz take a one-output result as its output", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  for (case in one_output_cases()[c(1, 3, 5)]) {
    fc <- case$fc
    info <- case$name
    importance <- with_caller("plot", importance_of(fc, NULL, NULL, NULL))
    # one bar per predictor, titled by the output, as for a class asked for
    expect_false(importance$stacked, info = info)
    expect_identical(importance$title,
                     paste0("Mean |contribution| to ", explained_label(case$label, fc)),
                     info = info)
    expect_equal(importance$heights[, 1], colMeans(abs(fc$contributions))[rownames(importance$heights)],
                 info = info)
    waterfall <- with_caller("plot", waterfall_of(fc, 2, NULL, NULL, 3))
    expect_equal(waterfall$baseline, unname(fc$baseline[2]), info = info)
    expect_equal(waterfall$prediction, unname(fc$prediction[2]), info = info)
    pdf(NULL)
    swarm <- plot(fc, type = "beeswarm")
    dev.off()
    expect_false(is.null(swarm), info = info)
    found <- interactions(fc)
    expect_equal(found$importance, unname(sort(colMeans(abs(fc$contributions)),
                                               decreasing = TRUE)), info = info)
    # what shapviz is given: one matrix, which with each row's baseline
    # offset adds up to the prediction
    parts <- suppressWarnings(with_caller("shapviz", shapviz_parts(fc, offset = TRUE)))
    kept <- stats::complete.cases(fc$contributions)
    expect_identical(unname(parts$S[, names(fc$x)]), unname(fc$contributions[kept, ]),
                     info = info)
    expect_lt(max_abs_diff(parts$baseline + rowSums(parts$S), fc$prediction[kept]), 1e-10)
    if (requireNamespace("shapviz", quietly = TRUE)) {
      sv <- suppressWarnings(shapviz::shapviz(fc))
      expect_s3_class(sv, "shapviz")
      expect_identical(unname(shapviz::get_shap_values(sv)),
                       unname(fc$contributions[stats::complete.cases(fc$contributions), ]))
    }
  }
})
