party_fits <- function() {
  cached_forest("party fits", function() {
    d <- cforest_data()
    set.seed(2)
    controls <- party::cforest_unbiased(ntree = 25, mtry = 3)
    list(
      data = d,
      regression = party::cforest(y ~ a + b + f + o, d, controls = controls),
      probability = party::cforest(g ~ a + b + f + o, d, controls = controls)
    )
  })
}

party_prediction <- function(cf, type, ...) {
  if (type == "regression") return(as.matrix(predict(cf, ...)))
  do.call(rbind, predict(cf, type = "prob", ...))
}

test_that("party forests give the plain walk's contributions and predict()", {
  skip_if_not_installed("party")
  fits <- party_fits()
  d <- fits$data
  fresh <- cforest_data(60, seed = 9)
  # missing values in new data follow party's rule
  with_na <- fresh
  with_na$a[c(1, 4, 9)] <- NA
  with_na$f[c(2, 4, 30)] <- NA
  with_na$o[c(3, 5)] <- NA
  predictors <- c("a", "b", "f", "o")
  for (type in c("regression", "probability")) {
    cf <- fits[[type]]
    cases <- list(
      list(label = "out of bag", fc = feature_contributions(cf, d),
           rows = d, own = party_prediction(cf, type, OOB = TRUE), oob = TRUE),
      list(label = "new rows",
           fc = feature_contributions(cf, d, newdata = fresh),
           rows = fresh, own = party_prediction(cf, type, newdata = fresh)),
      list(label = "missing values",
           fc = feature_contributions(cf, d, newdata = with_na),
           rows = with_na, own = party_prediction(cf, type, newdata = with_na))
    )
    for (case in cases) {
      label <- paste(type, case$label)
      ref <- party_reference(cf, case$rows[predictors], oob = isTRUE(case$oob))
      expect_equal(as_output_array(case$fc), ref$contributions,
                   tolerance = 1e-10, label = label)
      expect_equal(unname(as.matrix(case$fc$baseline)), ref$baseline,
                   tolerance = 1e-10, label = label)
      expect_lt(max_abs_diff(case$fc$prediction, case$own), 1e-10,
                label = label)
    }
  }
})

test_that("a missing value goes right when the daughters' weights tie", {
  skip_if_not_installed("party")
  cf <- party_fits()$regression
  d <- party_fits()$data
  # make the root's daughters weigh the same: the rule then sends the
  # missing value right, and predict() agrees
  tied <- cf
  tree <- tied@ensemble[[1]]
  tree[[8]][[10]] <- tree[[9]][[10]]
  tied@ensemble[[1]] <- tree
  var <- c("a", "b", "f", "o")[tree[[5]][[1]]]
  row <- d[1, ]
  row[[var]][1] <- NA
  fc <- feature_contributions(tied, d, newdata = row)
  expect_lt(abs(fc$prediction - predict(tied, newdata = row)), 1e-10)
  ref <- party_reference(tied, row[c("a", "b", "f", "o")])
  expect_equal(as_output_array(fc), ref$contributions, tolerance = 1e-10)
})

test_that("party fits that cannot be explained are refused", {
  skip_if_not_installed("party")
  fits <- party_fits()
  d <- fits$data
  cf <- fits$regression
  set.seed(2)
  surrogate <- party::cforest(y ~ a + b + f + o, d, controls =
    party::cforest_unbiased(ntree = 3, mtry = 3, maxsurrogate = 2))
  with_na <- d[1:5, ]
  with_na$a[2] <- NA
  bad_var <- cf
  tree <- bad_var@ensemble[[2]]
  tree[[5]][[1]] <- 7L
  bad_var@ensemble[[2]] <- tree
  bad_weights <- cf
  bad_weights@weights[[4]] <- bad_weights@weights[[4]][-1]
  nf <- function(...) paste0("feature_contributions: ", ...)
  cases <- list(
    list(quote(feature_contributions(surrogate, d, newdata = with_na)), nf(
      "`newdata` has missing values in `a` (row 2). Pass `na.action = ",
      "na.omit` to leave such rows out, or `na.action = na.exclude` to get ",
      "NA rows for them. The model routes missing values by surrogate ",
      "splits, which are not followed.")),
    list(quote(feature_contributions(bad_var, d, newdata = d)), nf(
      "`model` is damaged: a split is on a variable that is not one of its ",
      "predictors.")),
    list(quote(feature_contributions(bad_weights, d, newdata = d)), nf(
      "`model` is damaged: it has 25 trees and 120 training rows, but ",
      "in-bag weights of another length."))
  )
  expect_messages(cases, whole = TRUE)
  # without missing values the surrogates play no part
  fc <- feature_contributions(surrogate, d, newdata = d)
  expect_lt(max(abs(fc$prediction - predict(surrogate, newdata = d))), 1e-10)
})
