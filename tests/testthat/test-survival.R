# ranger survival forests: baseline plus contributions is the model's own
# cumulative hazard (CHF), mortality or log S(t), at the times asked for.

chf_at <- function(chf, times, death_times) {
  index <- findInterval(times, death_times)
  out <- matrix(0, nrow(chf), length(times))
  out[, index > 0] <- chf[, index[index > 0], drop = FALSE]
  out
}

test_that("every output is the model's own figure, out of bag and on new data, in every factor mode", {
  d <- surv_data()
  fresh <- surv_data(40, seed = 9)
  # before the first death time, between death times and past the last
  times <- c(0.5, 10.5, 30, 1e6)
  for (mode in names(surv_fits())) {
    fit <- surv_fits()[[mode]]
    death_times <- fit$unique.death.times
    p <- predict(fit, fresh, num.threads = 1)
    oob <- feature_contributions(fit, d, times = times)
    new <- feature_contributions(fit, d, newdata = fresh, times = times)
    expect_lt(max_abs_diff(oob$prediction, chf_at(fit$chf, times, death_times)), 1e-10)
    expect_lt(max_abs_diff(new$prediction, chf_at(p$chf, times, death_times)), 1e-10)
    expect_identical(dimnames(new)[[3]], c("0.5", "10.5", "30", "1e+06"))
    expect_identical(new$times, times)
    # the CHF is 0 before the first death time, and nothing moves it
    expect_true(all(new$contributions[, , 1] == 0) && all(new$baseline[, 1] == 0))

    all <- feature_contributions(fit, d, newdata = fresh, times = "all")
    expect_lt(max_abs_diff(all$prediction, p$chf), 1e-10)
    mortality <- feature_contributions(fit, d, newdata = fresh, output = "mortality")
    expect_lt(max_abs_diff(mortality$prediction, rowSums(p$chf)), 1e-10)
    expect_identical(dimnames(mortality)[[3]], "mortality")
    mortality_oob <- feature_contributions(fit, d, output = "mortality")
    expect_lt(max_abs_diff(mortality_oob$prediction, rowSums(fit$chf)), 1e-10)
    log_s <- feature_contributions(fit, d, newdata = fresh, times = times[-1],
                                   output = "log_survival")
    expect_lt(max_abs_diff(log_s$prediction,
                           log(chf_at(p$survival, times[-1], death_times))), 1e-10)
    # log S(t) is the CHF negated, exactly
    expect_identical(log_s$contributions, -new$contributions[, , -1])
  }
})

test_that("node values are ranger's Nelson-Aalen estimate over each node's in-bag draws", {
  d <- surv_data()
  fit <- surv_fits()[["ignore"]]
  forest <- prepare_forest(fit, d, times = "all")
  death_times <- fit$unique.death.times
  leaves <- predict(fit, d, type = "terminalNodes", num.threads = 1)$predictions
  worst <- c(ranger = 0, textbook = 0)
  for (t in 1:3) {
    w <- fit$inbag.counts[[t]]
    below <- ref_descendants(fit$forest, t)
    for (node in seq_along(below)) {
      drawn <- (leaves[, t] + 1L) %in% below[[node]]
      ours <- vapply(forest$values[seq_along(death_times)], function(v) v[node, t],
                     numeric(1))
      expect_lt(max(abs(ours - ref_nelson_aalen(w * drawn, d$time, d$status,
                                                death_times, "ranger"))), 1e-12)
      stored <- fit$forest$chf[[t]][[node]]
      if (length(stored) == 0) next
      for (rule in names(worst)) {
        est <- ref_nelson_aalen(w * drawn, d$time, d$status, death_times, rule)
        worst[rule] <- max(worst[rule], abs(est - stored))
      }
    }
  }
  # the stored leaves are ranger's rule, not the textbook one
  expect_lt(worst[["ranger"]], 1e-12)
  expect_gt(worst[["textbook"]], 0.01)
})

test_that("a prepared forest gives the same bits and serves the times it keeps", {
  d <- surv_data()
  fresh <- surv_data(30, seed = 4)
  fit <- surv_fits()[["partition"]]
  prepared <- prepare_forest(fit, d, times = c(5, 20, 60))
  cases <- list(
    list(times = c(5, 20, 60), output = NULL),
    # 21 lies between 20 and the next death time the forest keeps no CHF at
    list(times = c(20, 0.1), output = "log_survival"),
    list(times = NULL, output = "mortality")
  )
  for (case in cases) {
    unprepared <- feature_contributions(fit, d, newdata = fresh, times = case$times,
                                        output = case$output)
    from_prepared <- feature_contributions(prepared, newdata = fresh, times = case$times,
                                           output = case$output)
    expect_identical(from_prepared, unprepared)
  }
  oob <- feature_contributions(prepared)
  expect_identical(oob$contributions,
                   feature_contributions(fit, d, times = c(5, 20, 60))$contributions)
  # a time whose step the forest keeps: the death time at or before it
  between <- findInterval(c(5, 20, 60), fit$unique.death.times)
  inside <- fit$unique.death.times[between[2]] + 0.25
  if (findInterval(inside, fit$unique.death.times) == between[2]) {
    expect_identical(unname(feature_contributions(prepared, newdata = fresh, times = inside)$prediction),
                     unname(from_prepared <- feature_contributions(prepared, newdata = fresh, times = 20)$prediction))
  }
  expect_error(feature_contributions(prepared, newdata = fresh, times = "all"),
               "which gives none at", fixed = TRUE)
  path <- tempfile(fileext = ".rds")
  saveRDS(prepared, path)
  expect_identical(feature_contributions(readRDS(path), newdata = fresh)$contributions,
                   feature_contributions(prepared, newdata = fresh)$contributions)
  # changed in memory after its first use: refused, not used as it is
  moved <- prepared
  moved$survival$death_times <- moved$survival$death_times * 2
  expect_error(feature_contributions(moved, newdata = fresh),
               "feature_contributions: `model` is a prepared forest that was changed or damaged after prepare_forest() (its checksum differs); prepare the fitted model again.",
               fixed = TRUE, class = "kestrune_error")
})

test_that("a first call finds every time's node values in one walk of the rows, the same bits as one time at a time", {
  d <- surv_data()
  fresh <- surv_data(30, seed = 6)
  fit <- surv_fits()[["order"]]
  times <- fit$unique.death.times[c(2, 9, 20)]
  walks <- 0L
  counting <- function(...) {
    walks <<- walks + 1L
    draw_leaves(...)
  }
  ns <- asNamespace("Kestrune")
  draw_leaves <- ns$draw_leaves
  local_mocked_bindings(draw_leaves = counting, .package = "Kestrune")
  together <- feature_contributions(fit, d, newdata = fresh, times = times)
  expect_identical(walks, 1L)
  for (k in seq_along(times)) {
    alone <- feature_contributions(fit, d, newdata = fresh, times = times[k])
    # a one-output result holds rows x predictors
    expect_identical(unname(together$contributions[, , k]),
                     unname(matrix(alone$contributions, nrow(fresh))))
    expect_identical(unname(together$baseline[, k]),
                     unname(as.vector(alone$baseline)))
  }
  expect_identical(walks, 1L + length(times))
})

test_that("edge forests: one death time, trees whose root is a leaf", {
  d <- surv_data(120, seed = 3)
  d$status <- 0
  d$status[c(5, 50)] <- 1
  d$time[c(5, 50)] <- 7
  one <- ranger::ranger(survival::Surv(time, status) ~ a + f + k, d, num.trees = 15,
                        keep.inbag = TRUE, seed = 2, num.threads = 1)
  expect_length(one$unique.death.times, 1)
  fc <- feature_contributions(one, d, newdata = d[1:10, ], times = c(1, 7, 100))
  p <- predict(one, d[1:10, ], num.threads = 1)$chf
  expect_lt(max_abs_diff(fc$prediction, cbind(0, p, p)), 1e-10)

  stump <- ranger::ranger(survival::Surv(time, status) ~ a + f, surv_data(60), num.trees = 5,
                          min.node.size = 1000, keep.inbag = TRUE, seed = 1, num.threads = 1)
  rows <- surv_data(60)
  fc <- feature_contributions(stump, rows, newdata = rows[1:5, ], output = "mortality")
  expect_true(all(fc$contributions == 0))
  expect_lt(max_abs_diff(fc$prediction, rowSums(predict(stump, rows[1:5, ])$chf)), 1e-10)
})

test_that("the response comes from the formula, the named columns or `y`, and must be the fit's", {
  d <- surv_data()
  d$dead <- d$status + 1  # coded 1/2, as Surv() takes it
  fit <- ranger::ranger(survival::Surv(time, dead) ~ a + f + k + o, d, num.trees = 10,
                        keep.inbag = TRUE, seed = 5, num.threads = 1)
  fresh <- surv_data(20, seed = 8)
  expected <- predict(fit, fresh, num.threads = 1)$chf
  via_formula <- feature_contributions(fit, d, newdata = fresh, times = "all")
  expect_lt(max_abs_diff(via_formula$prediction, expected), 1e-10)
  via_y <- feature_contributions(fit, d[c("a", "f", "k", "o")], newdata = fresh, times = "all",
                                 y = survival::Surv(d$time, d$status))
  expect_identical(via_y$contributions, via_formula$contributions)
  named <- ranger::ranger(dependent.variable.name = "time", status.variable.name = "status",
                          data = d[c("a", "f", "k", "time", "status")], num.trees = 10,
                          keep.inbag = TRUE, seed = 5, num.threads = 1)
  expect_lt(max_abs_diff(feature_contributions(named, d, newdata = fresh, times = "all")$prediction,
                         predict(named, fresh, num.threads = 1)$chf), 1e-10)

  shuffled <- d
  shuffled$status <- d$status[c(2:nrow(d), 1)]
  shuffled$dead <- shuffled$status + 1
  nf <- function(...) paste0("feature_contributions: ", ...)
  damaged <- fit
  leaf <- which(lengths(fit$forest$chf[[2]]) > 0)[1]
  damaged$forest$chf[[2]][[leaf]] <- fit$forest$chf[[2]][[leaf]][-1]
  retyped <- fit
  retyped$treetype <- "Regression"
  reversed <- fit
  reversed$forest$unique.death.times <- rev(fit$forest$unique.death.times)
  cases <- list(
    list(quote(feature_contributions(fit, shuffled)), nf(
      "`data` does not hold the rows the model was fitted on, in the order it was given them")),
    list(quote(feature_contributions(fit, d, y = survival::Surv(d$time - 1, d$time, d$status))), nf(
      "`y` is a Surv object of type \"counting\"; the forest was grown on right-censored times.")),
    list(quote(feature_contributions(fit, d, y = d$time)), nf(
      "`y` must give the time and status of each training row: a Surv object or a two-column matrix.")),
    list(quote(feature_contributions(fit, d, y = cbind(d$time, d$status)[-1, ])), nf(
      "`y` has 299 rows but the model was fitted on 300.")),
    list(quote(feature_contributions(fit, d, y = cbind(d$time, d$status + 3))), nf(
      "the status in `y` must be 0 (censored) or 1 (death).")),
    list(quote(feature_contributions(fit, d, times = "every")), nf(
      "`times` must be NULL (a few times spread over the death times), \"all\" (every death time) or finite numbers.")),
    list(quote(feature_contributions(fit, d, output = "hazard")), nf(
      "`output` must be one of \"chf\", \"mortality\", \"log_survival\" ",
      "(or, for grf and partykit survival forests, \"survival\").")),
    list(quote(feature_contributions(regression_fits()$xy, training_rows(regression_fits()$xy),
                                     times = 3)), nf(
      "`times` applies only to survival forests; leave it out for this model.")),
    list(quote(feature_contributions(damaged, d)), nf(
      "`model` is a survival forest whose leaves do not each hold the cumulative hazard at ",
      "its ", length(fit$unique.death.times), " death times; refit the forest.")),
    list(quote(feature_contributions(retyped, d)), nf(
      "`model` is a ranger forest of type \"Regression\" that holds the ",
      "cumulative hazards of a survival forest (its `treetype` was changed ",
      "after the fit); refit the forest, or restore its type.")),
    list(quote(feature_contributions(reversed, d, newdata = fresh)), nf(
      "`model` is a survival forest whose death times (`unique.death.times`) ",
      "are not distinct increasing numbers; it was changed after the fit: ",
      "refit the forest.")),
    list(quote(mdi_oob(fit, d)), paste0(
      "mdi_oob: `model` is a survival forest, which mdi_oob() does not take; it takes ",
      "regression and classification forests."))
  )
  expect_messages(cases)
})

test_that("survival results subset, print and convert by time", {
  d <- surv_data()
  fit <- surv_fits()[["order"]]
  fc <- feature_contributions(fit, d, newdata = d[1:8, ], times = c(10, 40, 90))
  expect_identical(fc$model_type, "survival")
  expect_identical(fc$output, "chf")
  sub <- fc[2:3, , "40"]
  expect_identical(sub$times, 40)
  expect_identical(unname(sub$prediction), unname(fc$prediction[2:3, 2]))
  expect_identical(as.matrix(fc, time = 40), fc$contributions[, , 2])
  expect_identical(unname(as.matrix(fc, time = "90")), unname(fc$contributions[, , 3]))
  long <- as.data.frame(fc)
  expect_identical(levels(long$time), c("10", "40", "90"))
  expect_identical(nrow(long), 8L * 4L * 3L)
  out <- capture.output(print(fc))
  expect_match(out[1], "survival (cumulative hazard), new data", fixed = TRUE)
  expect_match(out[2], "8 rows x 4 predictors x 3 times (10, 40, 90)", fixed = TRUE)
  expect_identical(rbind(fc[1:3, ], fc[4:8, ])$contributions, fc$contributions)
  expect_messages(list(
    list(quote(as.matrix(fc, time = 41)),
         "as.matrix: `time` must be one of the result's times: 10, 40, 90."),
    list(quote(as.matrix(fc, class = 1)),
         "as.matrix: `class` applies only to classification; pick a time with `time =`.")
  ))
})

test_that("pictures explain one time, the middle one by default, and say which", {
  skip_if_not_installed("ggplot2")
  d <- surv_data()
  fit <- surv_fits()[["ignore"]]
  fc <- feature_contributions(fit, d, newdata = d[1:30, ], times = c(10, 40, 90))
  cases <- list(list(time = NULL, label = "40", k = 2), list(time = 90, label = "90", k = 3))
  for (case in cases) {
    waterfall <- ggplot2::autoplot(fc, type = "waterfall", row = 3, time = case$time)
    bars <- waterfall$data
    expect_equal(bars$start[1], unname(fc$baseline[3, case$k]))
    expect_equal(bars$end[nrow(bars)], unname(fc$prediction[3, case$k]))
    expect_match(waterfall$labels$title, paste0("the CHF at t = ", case$label), fixed = TRUE)
    pdf(NULL)
    shown <- plot(fc, type = "waterfall", row = 3, time = case$time)
    dev.off()
    expect_equal(shown$end[nrow(shown)], unname(fc$prediction[3, case$k]))
  }
  importance <- ggplot2::autoplot(fc, type = "importance", time = 10)
  bars <- drawn(importance, "GeomCol")
  expect_equal(sort(bars$xmax), sort(unname(colMeans(abs(fc$contributions[, , 1])))))
  mortality <- feature_contributions(fit, d, newdata = d[1:30, ], output = "mortality")
  expect_match(ggplot2::autoplot(mortality, type = "waterfall")$labels$title,
               "the mortality", fixed = TRUE)
  expect_identical(attr(interactions(fc, time = 90), "explained"), "the CHF at t = 90")
  expect_messages(list(
    list(quote(plot(fc, class = 2)),
         "plot: `class` applies only to classification; pick a time with `time =`."),
    list(quote(ggplot2::autoplot(fc, time = 41)),
         "autoplot: `time` must be one of the result's times: 10, 40, 90.")
  ))
})
