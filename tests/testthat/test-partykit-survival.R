# Survival cforest fits of partykit: predict() returns, per row, a
# survfit() weighted by the forest weights, whose Kaplan-Meier curve and
# cumulative hazard the contributions explain at `times`.

pk_surv_fits <- function() {
  cached_forest("partykit survival fits", function() {
    d <- surv_data(120, seed = 2)
    fresh <- surv_data(40, seed = 7)
    set.seed(5)
    w <- sample(1:3, nrow(d), TRUE)
    f <- survival::Surv(time, status) ~ a + f + k + o
    # every row is out of bag in some tree, as predict(OOB = TRUE) needs
    list(data = d, fresh = fresh,
         weighted = partykit::cforest(f, d, ntree = 20, mtry = 2, weights = w),
         plain = partykit::cforest(f, d, ntree = 20, mtry = 3))
  })
}

# partykit's own curves at `times`: S(t) ("survival") or the cumulative
# hazard ("chf"), rows x times.
pk_surv_own <- function(curves, times, output) {
  what <- if (output == "chf") "cumhaz" else "surv"
  t(vapply(curves, function(sf) {
    summary(sf, times = times, extend = TRUE)[[what]]
  }, numeric(length(times))))
}

test_that("survival cforests give partykit's curves and the plain walk's contributions", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("survival")
  fits <- pk_surv_fits()
  d <- fits$data
  y <- fits$plain$data[[1L]]
  grid <- sort(unique(y[y[, 2L] == 1, 1L]))
  # before the first event time, at event times, between them, after the last
  times <- c(grid[1L] - 0.5, grid[c(2, 10)], grid[20] + 0.5, max(d$time) + 5)
  vars <- c("a", "f", "k", "o")
  for (name in c("weighted", "plain")) {
    cf <- fits[[name]]
    for (oob in c(TRUE, FALSE)) {
      rows <- if (oob) d else fits$fresh
      curves <- if (oob) predict(cf, OOB = TRUE, type = "prob") else
        predict(cf, newdata = rows, type = "prob")
      for (output in c("survival", "chf")) {
        label <- paste(name, output, if (oob) "out of bag" else "new rows")
        fc <- if (oob) feature_contributions(cf, d, times = times, output = output) else
          feature_contributions(cf, newdata = rows, times = times, output = output)
        expect_identical(fc$output, output)
        expect_equal(fc$times, times)
        expect_lt(max_abs_diff(fc$prediction, pk_surv_own(curves, times, output)),
                  1e-10, label = label)
        ref <- pk_survival_reference(cf, rows[vars], times, output, oob = oob)
        expect_equal(as_output_array(fc), ref$contributions, tolerance = 1e-10,
                     label = label)
        expect_equal(unname(as.matrix(fc$baseline)), ref$baseline,
                     tolerance = 1e-10, label = label)
      }
    }
  }
  # by default S(t) at the event times 10%, 25%, 50%, 75% and 90% of the
  # way through them, as for grf survival forests
  fc <- feature_contributions(fits$plain, newdata = fits$fresh)
  expect_identical(fc$output, "survival")
  expect_equal(fc$times, grid[stats::quantile(seq_along(grid),
                                              c(0.1, 0.25, 0.5, 0.75, 0.9),
                                              type = 1, names = FALSE)])
})

test_that("survival cforests explain predict(scale = FALSE) and prepared forests keep every time", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("survival")
  fits <- pk_surv_fits()
  cf <- fits$weighted
  d <- fits$data
  times <- c(3, 20, 60)
  for (output in c("survival", "chf")) {
    new <- feature_contributions(cf, newdata = fits$fresh, times = times,
                                 output = output, scale = FALSE)
    own <- pk_surv_own(predict(cf, newdata = fits$fresh, type = "prob",
                               scale = FALSE), times, output)
    expect_lt(max_abs_diff(new$prediction, own), 1e-10, label = output)
    expect_gt(max_abs_diff(own, pk_surv_own(predict(cf, newdata = fits$fresh,
                                                    type = "prob"),
                                            times, output)), 1e-6)
    oob <- feature_contributions(cf, d, times = times, output = output,
                                 scale = FALSE)
    own_oob <- pk_surv_own(predict(cf, OOB = TRUE, type = "prob",
                                   scale = FALSE), times, output)
    expect_lt(max_abs_diff(oob$prediction, own_oob), 1e-10, label = output)
  }
  prepared <- prepare_forest(cf, d)
  path <- tempfile(fileext = ".rds")
  saveRDS(prepared, path)
  again <- readRDS(path)
  for (output in c("survival", "chf")) {
    direct_new <- feature_contributions(cf, newdata = fits$fresh,
                                        times = times, output = output)
    direct_oob <- feature_contributions(cf, d, times = times, output = output)
    for (p in list(prepared, again)) {
      kept_new <- feature_contributions(p, newdata = fits$fresh, times = times,
                                        output = output)
      kept_oob <- feature_contributions(p, times = times, output = output)
      expect_identical(kept_new$contributions, direct_new$contributions)
      expect_identical(kept_new$baseline, direct_new$baseline)
      expect_identical(kept_oob$contributions, direct_oob$contributions)
      expect_identical(kept_oob$baseline, direct_oob$baseline)
    }
  }
})

test_that("survival cforests that cannot be explained exactly are refused", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("survival")
  fits <- pk_surv_fits()
  cf <- fits$plain
  d <- fits$data
  with_na <- fits$fresh
  with_na$a[3] <- NA
  grow <- function(formula, rows) {
    set.seed(1)
    partykit::cforest(formula, rows, ntree = 2, mtry = 1)
  }
  near <- d
  near$time[2] <- near$time[1] * (1 + 1e-12)
  near$status[1:2] <- 1
  # partykit grows no forest on another kind of Surv()
  left <- cf
  left$data[[1L]] <- survival::Surv(d$time, d$status, type = "left")
  no_events <- transform(d, status = 0)
  set.seed(2)
  honest <- partykit::cforest(survival::Surv(time, status) ~ a, d, ntree = 2,
                              perturb = list(replace = FALSE,
                                             fraction = c(0.5, 0.5)))
  nf <- function(...) paste0("feature_contributions: ", ...)
  survival_cf <- "`model` is a survival cforest of partykit "
  expect_messages(list(
    list(quote(feature_contributions(cf, newdata = with_na)), nf(
      "`newdata` has missing values in `a` (row 3). Pass `na.action = ",
      "na.omit` to leave such rows out, or `na.action = na.exclude` to get ",
      "NA rows for them. partykit's predict() sends a missing value at ",
      "random where a split has no surrogates, so such rows cannot be ",
      "explained exactly.")),
    list(quote(feature_contributions(cf, newdata = d, output = "mortality")), nf(
      "`output = \"mortality\"` applies to ranger survival forests; a ",
      "partykit survival forest explains \"survival\" (Kaplan-Meier) or ",
      "\"chf\" (Nelson-Aalen).")),
    list(quote(feature_contributions(grow(survival::Surv(time, status) ~ a,
                                          near), newdata = d)), nf(
      survival_cf, "whose response has times that differ by less than ",
      "survfit()'s tolerance for ties, which it may or may not merge in a ",
      "row's curve; round the times and refit.")),
    list(quote(feature_contributions(left, newdata = d)), nf(
      survival_cf, "with a response of type \"left\"; only ",
      "right-censored responses (Surv(time, status)) are supported.")),
    list(quote(feature_contributions(grow(survival::Surv(time, status) ~ a,
                                          no_events), newdata = d)), nf(
      survival_cf, "whose response has no events: its predicted survival is ",
      "1 everywhere.")),
    list(quote(feature_contributions(honest, newdata = d)), nf(
      "`model` was grown with honesty (two fractions in `perturb`): its ",
      "predict() weighs the rows of a second sample (`honest_weights`) in ",
      "trees grown on the first, which is not supported; refit it with one ",
      "fraction.")),
    list(quote(mdi_oob(cf, d)), paste0(
      "mdi_oob: `model` is a survival forest, which mdi_oob() does not take; ",
      "it takes regression and classification forests.")),
    list(quote(feature_contributions(cf, transform(d, time = time + 1))), nf(
      "`data$time` differs from the response the model was fitted on in ",
      "120 of 120 rows; pass the rows the model was fitted on, in the order ",
      "it was given them."))
  ), whole = TRUE)
})

test_that("survival rows that partykit routes at random are left NA; results take the usual methods", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("survival")
  d <- rare_level_data()
  set.seed(3)
  d$time <- ceiling(exp(d$y + rnorm(nrow(d))) * 3)
  d$status <- rbinom(nrow(d), 1, 0.8)
  set.seed(4)
  cf <- partykit::cforest(survival::Surv(time, status) ~ f + a, d, ntree = 10,
                          mtry = 2)
  times <- c(2, 5, 10)
  expect_warning(fc <- feature_contributions(cf, newdata = d, times = times),
                 "2 of 120 rows (5, 50) reach a split where the model's predict() sends them at random",
                 fixed = TRUE, class = "kestrune_warning")
  random <- c(5L, 50L)
  expect_true(all(is.na(fc$prediction[random, ])))
  own <- pk_surv_own(predict(cf, newdata = d[-random, ], type = "prob"), times,
                     "survival")
  expect_lt(max_abs_diff(fc$prediction[-random, ], own), 1e-10)
  fits <- pk_surv_fits()
  fc <- feature_contributions(fits$plain, newdata = fits$fresh, times = times)
  expect_s3_class(summary(fc), "summary.feature_contributions")
  expect_s3_class(interactions(fc, time = 5), "kestrune_interactions")
  expect_output(print(fc), "survival (survival probability), new data",
                fixed = TRUE)
})
