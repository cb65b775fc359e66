skip_if_not_installed("grf")

# grf's quantiles of a quantile forest (out of bag, or on `newdata`)
grf_quantile_predictions <- function(model, tau, newdata = NULL) {
  unname(as.matrix(predict(model, newdata, quantiles = tau)$predictions))
}

test_that("baseline plus contributions is grf's quantile, out of bag and on new rows", {
  fresh <- grf_fresh()
  for (name in names(grf_quantile_fits())) {
    model <- grf_quantile_fits()[[name]]
    for (tau in list(NULL, c(0.05, 0.3, 0.5, 0.77, 0.95))) {
      levels <- if (is.null(tau)) model$quantiles.orig else tau
      fc <- feature_contributions(model, quantiles = tau, progress = FALSE)
      expect_lt(max(abs(fc$prediction - grf_quantile_predictions(model, levels))),
                1e-10, label = name)
      fc_new <- feature_contributions(model, newdata = fresh, quantiles = tau)
      expect_lt(max(abs(fc_new$prediction -
                          grf_quantile_predictions(model, levels, fresh))),
                1e-10, label = name)
      expect_identical(dimnames(fc_new$contributions)[[3]],
                       paste("quantile", levels))
    }
  }
})

test_that("grf's quantile rule, written out, is its predict() but at ties, which a prepared forest refuses", {
  # the fixtures' forest distribution functions equal a level exactly at
  # some rows, where the rounding of grf's own sums decides: written out in
  # doubles the rule misses predict() there (and only there), so the
  # quantile is settled by predict(), and a prepared forest, without it,
  # refuses such rows rather than guessing
  d <- grf_data()
  tau <- c(0.1, 0.25, 0.5, 0.9)
  missed <- refused <- 0
  for (name in names(grf_quantile_fits())) {
    model <- grf_quantile_fits()[[name]]
    ref <- grf_ref_quantiles(model, d$x, TRUE, tau)
    q <- ref[, seq_along(tau)]
    tie <- ref[, -seq_along(tau)] == 1
    grf <- grf_quantile_predictions(model, tau)
    expect_true(all(q == grf | tie), label = name)
    missed <- missed + sum(q != grf)
    prepared <- prepare_forest(model, progress = FALSE)
    for (a in seq_along(tau)) {
      got <- tryCatch(feature_contributions(prepared, quantiles = tau[a]),
                      kestrune_error = function(e) e)
      refused <- refused + inherits(got, "kestrune_error")
      if (!any(tie[, a])) expect_s3_class(got, "feature_contributions")
    }
  }
  expect_gt(missed, 0)
  expect_gt(refused, 0)
})

test_that("the contributions are those of a plain-R walk of grf's trees", {
  d <- grf_data()
  fresh <- grf_fresh()[1:12, ]
  tau <- c(0.1, 0.5, 0.8)
  for (name in names(grf_quantile_fits())) {
    model <- grf_quantile_fits()[[name]]
    for (oob in c(TRUE, FALSE)) {
      x <- if (oob) d$x[1:25, ] else fresh
      q <- grf_quantile_predictions(model, tau, if (!oob) x)
      if (oob) q <- q[1:25, ]
      ref <- grf_quantile_reference(model, x, oob, tau, q)
      fc <- if (oob) feature_contributions(model, quantiles = tau)[1:25, ] else
        feature_contributions(model, newdata = fresh, quantiles = tau)
      # rows whose baseline moved past a tie of F_0 with the level (see
      # baseline_positions()) have another, equally valid, split
      same <- fc$baseline == ref$baseline
      expect_gt(mean(same), 0.9)
      ours <- array(fc$contributions, dim(ref$contributions))
      for (a in seq_along(tau)) {
        rows <- same[, a]
        expect_lt(max(abs(ours[rows, , a] - ref$contributions[rows, , a])),
                  1e-10, label = paste(name, oob, a))
      }
    }
  }
})

test_that("prepared quantile forests give the same bits, also after saveRDS(), and refuse ties", {
  model <- grf_quantile_fits()[["quantile honest"]]
  fresh <- grf_fresh()
  prepared <- prepare_forest(model, progress = FALSE)
  file <- tempfile(fileext = ".rds")
  saveRDS(prepared, file)
  back <- readRDS(file)
  unlink(file)
  # levels at which no row of the fixture ties
  tau <- c(0.3141, 0.6734)
  for (forest in list(prepared, back)) {
    expect_same_bits(feature_contributions(forest, quantiles = tau),
                     feature_contributions(model, quantiles = tau))
    expect_same_bits(feature_contributions(forest, newdata = fresh,
                                           quantiles = tau),
                     feature_contributions(model, newdata = fresh,
                                           quantiles = tau))
  }
  expect_error(feature_contributions(prepared, quantiles = 0.1),
               "equal to the quantile level 0.1 to rounding, where grf's own arithmetic decides",
               class = "kestrune_error")
})

test_that("bad quantiles and forests beyond the memory budget are refused", {
  model <- grf_quantile_fits()[["quantile honest"]]
  prepared <- prepare_forest(model, progress = FALSE)
  bad <- "`quantiles` must be numbers strictly between 0 and 1"
  set.seed(4)
  n <- 3000
  big <- grf::quantile_forest(matrix(rnorm(2 * n), n), rnorm(n),
                              num.trees = 200, num.threads = 2, seed = 1)
  cases <- list(
    list(quote(feature_contributions(model, quantiles = 0)), bad),
    list(quote(feature_contributions(model, quantiles = c(0.5, 1))), bad),
    list(quote(feature_contributions(model, quantiles = "0.5")), bad),
    list(quote(feature_contributions(model, quantiles = c(0.5, NA))), bad),
    list(quote(feature_contributions(model, quantiles = numeric())), bad),
    list(quote(feature_contributions(prepared, quantiles = -0.2)), bad),
    list(quote(feature_contributions(grf_fits()[["regression honest"]],
                                     quantiles = 0.5)),
         "`quantiles` applies only to grf quantile forests"),
    list(quote(feature_contributions(prepare_forest(grf_fits()[["causal honest"]]),
                                     quantiles = 0.5)),
         "`quantiles` applies only to grf quantile forests"),
    list(quote(feature_contributions(model, times = 3)),
         "`times` applies only to survival forests"),
    list(quote(feature_contributions(big)),
         "quantile_forest with 3000 distinct outcomes, one statistic each: its node statistics would take")
  )
  expect_messages(cases)
})

test_that("quantile results behave as other results with several outputs", {
  model <- grf_quantile_fits()[["quantile honest"]]
  fc <- feature_contributions(model, quantiles = c(0.3141, 0.6734))
  expect_identical(fc$model_type, "classification")
  expect_identical(fc$labels, c("quantile 0.3141", "quantile 0.6734"))
  expect_identical(fc$explains, "conditional quantiles")
  part <- fc[3:7, ]
  expect_identical(unname(part$prediction), unname(fc$prediction[3:7, ]))
  expect_setequal(summary(fc)$variable, paste0("x", 1:4))
  long <- as.data.frame(fc)
  expect_equal(sum(long$contribution), sum(fc$contributions))
  # printed as quantiles, not as classes
  printed <- capture.output(print(fc))
  expect_identical(printed[1:2], c(
    paste0("<feature_contributions> quantile regression (conditional ",
           "quantiles), out of bag"),
    "240 rows x 4 predictors x 2 quantiles (quantile 0.3141, quantile 0.6734)"))
  expect_match(printed, "baseline (mean per quantile): ", fixed = TRUE,
               all = FALSE)
})

test_that("pictures name the quantile they show", {
  skip_if_not_installed("ggplot2")
  fc <- feature_contributions(grf_quantile_fits()[["quantile honest"]],
                              quantiles = c(0.3141, 0.6734))
  for (type in c("waterfall", "importance", "beeswarm", "dependence")) {
    g <- ggplot2::autoplot(fc, type = type, class = "quantile 0.6734")
    expect_match(g$labels$title, "the quantile 0.6734", fixed = TRUE,
                 label = type)
    expect_no_match(g$labels$title, "probability", fixed = TRUE)
  }
})
