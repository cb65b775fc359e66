pk_fits <- function() {
  cached_forest("partykit fits", function() {
    d <- cforest_data()
    set.seed(3)
    w <- sample(1:3, nrow(d), TRUE)
    list(
      data = d,
      regression = partykit::cforest(y ~ a + b + f + o, d, ntree = 12,
                                     mtry = 3, weights = w),
      probability = partykit::cforest(g ~ a + b + f + o, d, ntree = 12,
                                      mtry = 3)
    )
  })
}

pk_indicators <- function(y) {
  if (is.factor(y)) 1 * outer(as.integer(y), seq_along(levels(y)), "==") else
    matrix(y)
}

test_that("partykit forests give the plain walk's contributions and predict()", {
  skip_if_not_installed("partykit")
  fits <- pk_fits()
  d <- fits$data
  fresh <- cforest_data(60, seed = 9)
  for (type in c("regression", "probability")) {
    cf <- fits[[type]]
    response <- pk_indicators(cf$data[[1L]])
    frame_of <- function(rows) rows[names(cf$data)[1:5]]
    for (oob in c(FALSE, TRUE)) {
      rows <- if (oob) d else fresh
      label <- paste(type, if (oob) "out of bag" else "new rows")
      fc <- suppressWarnings(if (oob) feature_contributions(cf, d) else
        feature_contributions(cf, newdata = fresh))
      ref <- pk_reference(cf, frame_of(rows), response, oob = oob)
      expect_equal(as_output_array(fc), ref$contributions, tolerance = 1e-10,
                   label = label)
      expect_equal(unname(as.matrix(fc$baseline)), ref$baseline,
                   tolerance = 1e-10, label = label)
      kind <- if (type == "probability") "prob" else "response"
      own <- if (oob) predict(cf, OOB = TRUE, type = kind) else
        predict(cf, newdata = fresh, type = kind)
      explained <- !is.na(rowSums(as.matrix(fc$prediction)))
      expect_lt(max_abs_diff(as.matrix(fc$prediction)[explained, ],
                             as.matrix(own)[explained, ]), 1e-10)
      expect_identical(unname(which(!explained & !is.na(rowSums(as.matrix(own))))),
                       ref$random, label = label)
    }
  }
})

test_that("rows that partykit routes at random are left NA with a warning", {
  skip_if_not_installed("partykit")
  d <- rare_level_data()
  set.seed(4)
  cf <- partykit::cforest(y ~ f + a, d, ntree = 10, mtry = 2)
  ref <- pk_reference(cf, d[names(cf$data)[1:3]], matrix(d$y))
  expect_identical(ref$random, c(5L, 50L))
  expect_warning(fc <- feature_contributions(cf, newdata = d),
                 "2 of 120 rows (5, 50) reach a split where the model's predict() sends them at random",
                 fixed = TRUE, class = "kestrune_warning")
  expect_identical(unname(which(is.na(fc$prediction))), ref$random)
  expect_lt(max(abs(fc$prediction[-ref$random] -
                      predict(cf, newdata = d[-ref$random, ]))), 1e-10)
  # partykit itself gives these rows other predictions from one call to the
  # next
  draws <- vapply(1:5, function(seed) {
    set.seed(seed)
    predict(cf, newdata = d[ref$random, ])
  }, numeric(2))
  expect_gt(max(apply(draws, 1, function(p) diff(range(p)))), 0)
})

test_that("prepared partykit forests, summaries and interactions work as for other fits", {
  skip_if_not_installed("partykit")
  cf <- pk_fits()$probability
  d <- pk_fits()$data
  prepared <- prepare_forest(cf, d)
  expect_output(print(prepared), "cforest classification: 12 trees")
  path <- tempfile(fileext = ".rds")
  saveRDS(prepared, path)
  again <- readRDS(path)
  direct <- feature_contributions(cf, d)
  expect_identical(feature_contributions(again)$contributions, direct$contributions)
  expect_s3_class(summary(direct), "summary.feature_contributions")
  expect_s3_class(interactions(direct, class = "up"), "kestrune_interactions")
})

test_that("partykit fits that cannot be explained exactly are refused", {
  skip_if_not_installed("partykit")
  fits <- pk_fits()
  d <- fits$data
  cf <- fits$regression
  with_na <- d
  with_na$a[c(2, 7)] <- NA
  grown_na <- d
  grown_na$a[1:20] <- NA
  set.seed(1)
  cf_na <- partykit::cforest(y ~ a, grown_na, ntree = 3, mtry = 1)
  bad_var <- cf
  bad_var$nodes[[2]]$split$varid <- 9L
  bad_kid <- cf
  bad_kid$nodes[[1]]$split$index <- c(1L, 3L)
  bad_weights <- cf
  bad_weights$weights[[3]] <- bad_weights$weights[[3]][-1]
  bad_factor <- partykit::cforest(y ~ f, d, ntree = 2, mtry = 1)
  bad_factor$nodes[[1]]$split$index <- c(1L, 2L)
  nf <- function(...) paste0("feature_contributions: ", ...)
  cases <- list(
    list(quote(feature_contributions(cf, newdata = with_na)), nf(
      "`newdata` has missing values in `a` (rows 2, 7). Pass `na.action = ",
      "na.omit` to leave such rows out, or `na.action = na.exclude` to get ",
      "NA rows for them. partykit's predict() sends a missing value at ",
      "random where a split has no surrogates, so such rows cannot be ",
      "explained exactly.")),
    list(quote(feature_contributions(cf_na, newdata = d)), nf(
      "`model` was grown on rows that partykit sends at random at a split ",
      "on `a` (missing values); its predictions cannot be explained ",
      "exactly.")),
    list(quote(feature_contributions(bad_var, newdata = d)), nf(
      "`model` is damaged: a split is on a variable that is not one of its ",
      "predictors.")),
    list(quote(feature_contributions(bad_kid, newdata = d)), nf(
      "`model` is damaged: a split on a number does not have one threshold ",
      "and two kids.")),
    list(quote(feature_contributions(bad_weights, newdata = d)), nf(
      "`model` is damaged: it has 12 trees and 120 training rows, but ",
      "in-bag weights of another length.")),
    list(quote(feature_contributions(bad_factor, newdata = d)), nf(
      "`model` is damaged: a split on a factor does not give each level a ",
      "kid."))
  )
  expect_messages(cases, whole = TRUE)
  # the rows without missing values are explained as partykit predicts them
  fc <- suppressWarnings(feature_contributions(cf, newdata = with_na,
                                               na.action = na.omit))
  own <- predict(cf, newdata = with_na[-c(2, 7), ])
  ok <- !is.na(fc$prediction)
  expect_lt(max(abs(fc$prediction[ok] - own[ok])), 1e-10)
})

test_that("mdi_oob() takes cforest fits and leaves out rows routed at random", {
  skip_if_not_installed("partykit")
  d <- rare_level_data()
  set.seed(4)
  cf <- partykit::cforest(y ~ f + a + b, d, ntree = 30, mtry = 2)
  fc <- suppressWarnings(feature_contributions(cf, d))
  expect_gt(sum(is.na(fc$prediction)), 0L)
  expect_warning(importance <- mdi_oob(cf, d), "are left out",
                 class = "kestrune_warning")
  expect_true(all(is.finite(importance)))
  expect_named(importance, c("f", "a", "b"))
  probability <- mdi_oob(pk_fits()$probability, pk_fits()$data)
  expect_identical(dim(probability), c(4L, 2L))
  expect_true(all(is.finite(probability)))
})

test_that("scale = FALSE explains partykit's ratio of weighted sums", {
  skip_if_not_installed("partykit")
  fits <- pk_fits()
  d <- fits$data
  fresh <- cforest_data(60, seed = 9)
  for (type in c("regression", "probability")) {
    cf <- fits[[type]]
    kind <- if (type == "probability") "prob" else "response"
    new <- feature_contributions(cf, newdata = fresh, scale = FALSE)
    own <- predict(cf, newdata = fresh, type = kind, scale = FALSE)
    expect_lt(max_abs_diff(new$prediction, own), 1e-10, label = type)
    # the weighted sums differ from the mean of leaf means
    expect_gt(max_abs_diff(own, predict(cf, newdata = fresh, type = kind)),
              1e-6)
    # rows never out of bag are NA in both
    oob <- suppressWarnings(feature_contributions(cf, d, scale = FALSE))
    own_oob <- as.matrix(predict(cf, OOB = TRUE, type = kind, scale = FALSE))
    ours <- as.matrix(oob$prediction)
    expect_identical(unname(is.na(ours)), unname(is.na(own_oob)))
    expect_lt(max(abs(ours - own_oob), na.rm = TRUE), 1e-10, label = type)
    prepared <- prepare_forest(cf, d, scale = FALSE)
    expect_identical(feature_contributions(prepared, newdata = fresh)$contributions,
                     new$contributions)
  }
  rf <- regression_fits()$xy
  nf <- function(fun, ...) paste0(fun, ": ", ...)
  expect_messages(list(
    list(quote(prepare_forest(rf, mixed_data(), scale = FALSE)), nf(
      "prepare_forest", "`scale = FALSE` applies only to cforest fits of ",
      "partykit, whose predict() takes it; leave it out for this model.")),
    list(quote(feature_contributions(fits$regression, newdata = fresh,
                                     scale = NA)),
         nf("feature_contributions", "`scale` must be TRUE or FALSE."))
  ), whole = TRUE)
})
