skip_if_not_installed("randomForest")

test_that("out-of-bag regression predictions equal the forest's own", {
  for (case in names(regression_fits())) {
    model <- regression_fits()[[case]]
    fc <- feature_contributions(model, training_rows(model))
    expect_lt(max_abs_diff(fc$prediction, model$predicted), 1e-10)
    expect_true(fc$oob)
    expect_identical(dim(fc$contributions), c(300L, nrow(model$importance)))
  }
  # the fixtures do split on the factor and the ordered factor
  for (model in regression_fits()[c("formula", "xy", "xy_no_replace")]) {
    expect_true(splits_on(model, "f"))
    expect_true(splits_on(model, "o"))
  }
})

test_that("new-data regression predictions equal predict()", {
  fresh <- fresh_rows()
  for (case in names(regression_fits())) {
    model <- regression_fits()[[case]]
    rows <- if (case == "xy_matrix") as.matrix(fresh[c("a", "k")]) else fresh
    fc <- feature_contributions(model, newdata = rows)
    expect_lt(max_abs_diff(fc$prediction, predict(model, rows)), 1e-10)
    expect_false(fc$oob)
    # every tree explains every new row: the baseline is the mean root value
    expect_equal(unname(fc$baseline),
                 rep(mean(model$forest$nodepred[1, ]), nrow(fresh)))
  }
})

test_that("class probabilities equal the mean in-bag class share of the leaves", {
  fresh <- fresh_rows()
  for (case in names(classification_fits())) {
    model <- classification_fits()[[case]]
    train <- training_rows(model)
    oob <- feature_contributions(model, train)
    expect_lt(max_abs_diff(oob$prediction,
                           leaf_share_probabilities(model, train)), 1e-10)
    new <- feature_contributions(model, train, newdata = fresh)
    expect_lt(max_abs_diff(new$prediction,
                           leaf_share_probabilities(model, train, fresh)),
              1e-10)
    for (fc in list(oob, new)) {
      expect_lt(max(abs(rowSums(fc$prediction) - 1)), 1e-10)
      expect_identical(dimnames(fc$contributions)[[3L]], model$classes)
      expect_identical(fc$model_type, "classification")
    }
  }
})

test_that("`y` must be the stored response", {
  model <- classification_fits()$formula
  train <- training_rows(model)
  stored <- feature_contributions(model, train)
  expect_identical(feature_contributions(model, train,
                                         y = as.character(model$y)),
                   stored)
  other <- factor(rev(as.character(model$y)), levels = model$classes)
  expect_error(feature_contributions(model, train, y = other),
               "`y` differs from the response the model was fitted on in",
               fixed = TRUE, class = "kestrune_error")
})

test_that("a response column in `data` plays no part", {
  model <- regression_fits()$xy
  d <- mixed_data()
  with_response <- feature_contributions(model, d)
  shuffled <- d[c("y", "k", "o", "cls", "f", "a")]
  shuffled$y <- 0
  expect_identical(feature_contributions(model, shuffled), with_response)
})

test_that("factor levels are matched by name, never by position", {
  fresh <- fresh_rows()
  relevel_rows <- function(rows, var, levels) {
    rows[[var]] <- factor(as.character(rows[[var]]), levels = levels,
                          ordered = is.ordered(rows[[var]]))
    rows
  }
  cases <- list(
    cycle = list(var = "f", levels = c("q", "r", "s", "t", "u", "p")),
    reversed = list(var = "f", levels = rev(c("p", "q", "r", "s", "t", "u"))),
    extra_unused = list(var = "f", levels = c("u", "zz", "t", "s", "r", "q",
                                              "p")),
    ordered_reversed = list(var = "o", levels = c("high", "mid", "low"))
  )
  fits <- list(regression = regression_fits()$xy,
               classification = classification_fits()$xy)
  for (fit in names(fits)) {
    model <- fits[[fit]]
    train <- training_rows(model)
    reference <- feature_contributions(model, train, newdata = fresh)
    for (case in cases) {
      rows <- relevel_rows(fresh, case$var, case$levels)
      fc <- feature_contributions(model, train, newdata = rows)
      expect_identical(fc$contributions, reference$contributions)
      expect_identical(fc$prediction, reference$prediction)
    }
    # only the rows of some levels, with only those levels
    few <- fresh[fresh$f %in% c("q", "t"), ]
    few$f <- factor(as.character(few$f), levels = c("t", "q"))
    fc <- feature_contributions(model, train, newdata = few)
    expect_identical(fc$prediction, reference[rownames(few), ]$prediction)
  }
  # the answer is the right one: predict() on the rows in the fit's level
  # order (randomForest's own predict() reorders the cycled levels wrongly)
  model <- regression_fits()$xy
  cycled <- relevel_rows(fresh, "f", cases$cycle$levels)
  fc <- feature_contributions(model, newdata = cycled)
  expect_lt(max_abs_diff(fc$prediction, predict(model, fresh)), 1e-10)
})

test_that("formula fits whose na.action dropped rows take the full data", {
  d <- mixed_data()
  d$a[c(5, 50)] <- NA
  set.seed(3)
  model <- randomForest::randomForest(y ~ a + f + o + k, d, ntree = 20,
                                      keep.inbag = TRUE, na.action = na.omit)
  full <- feature_contributions(model, d)
  kept <- feature_contributions(model, d[-c(5, 50), ])
  expect_identical(full, kept)
  expect_lt(max_abs_diff(full$prediction, model$predicted), 1e-10)
})

test_that("each check stops with a message that names the argument", {
  d <- mixed_data()
  fresh <- fresh_rows()
  reg <- regression_fits()$xy
  reg_formula <- regression_fits()$formula
  cls <- classification_fits()$formula
  set.seed(7)
  no_inbag <- randomForest::randomForest(y ~ a + f, d, ntree = 5)
  cls_no_inbag <- randomForest::randomForest(cls ~ a + f, d, ntree = 5)
  no_forest <- randomForest::randomForest(y ~ a + f, d, ntree = 5,
                                          keep.forest = FALSE,
                                          keep.inbag = TRUE)
  bias <- randomForest::randomForest(y ~ a + f, d, ntree = 5,
                                     corr.bias = TRUE, keep.inbag = TRUE)
  unsupervised <- randomForest::randomForest(d[c("a", "k")], ntree = 5)

  lacks <- d[c("a", "k")]
  as_number <- d
  as_number$f <- as.integer(d$f)
  as_factor <- fresh
  as_factor$a <- factor(round(fresh$a))
  unknown <- fresh
  unknown$f <- as.character(unknown$f)
  unknown$f[1:2] <- c("zz", "yy")
  with_na <- fresh
  with_na$k[3] <- NA
  with_na$o[4] <- NA
  unordered <- fresh
  unordered$o <- factor(as.character(fresh$o))

  cases <- list(
    list(quote(feature_contributions(lm(y ~ a, d))),
         "feature_contributions: `model` of class lm is not supported; supported: randomForest, ranger, grf, partykit and party forests, RRF, and such forests fitted through caret (`train`), parsnip (`model_fit`), workflows (`workflow`) or mlr3 (`Learner`)."),
    list(quote(feature_contributions(unsupervised, d)),
         "feature_contributions: `model` is a randomForest of type \"unsupervised\"; only regression and classification forests are supported."),
    list(quote(feature_contributions(no_forest, d)),
         "feature_contributions: `model` keeps no forest; refit with `keep.forest = TRUE`."),
    list(quote(feature_contributions(bias, d)),
         "feature_contributions: `model` was fitted with `corr.bias = TRUE`; its bias-corrected predictions are not a sum of contributions. Refit without it."),
    list(quote(feature_contributions(no_inbag, d)),
         "feature_contributions: `model` has no in-bag counts, which out-of-bag contributions need; refit with `keep.inbag = TRUE`."),
    list(quote(feature_contributions(cls_no_inbag, d, newdata = fresh)),
         "feature_contributions: `model` has no in-bag counts, which class probabilities need; refit with `keep.inbag = TRUE`."),
    list(quote(feature_contributions(reg)),
         "feature_contributions: `data` is missing: pass the rows the model was fitted on."),
    list(quote(feature_contributions(cls, newdata = fresh)),
         "feature_contributions: `data` is missing: pass the rows the model was fitted on (class shares are recomputed from them)."),
    list(quote(feature_contributions(reg, d[-1, ])),
         "feature_contributions: `data` has 299 rows but the model was fitted on 300. `data` takes the training rows; to explain other rows, pass them as `newdata =`."),
    list(quote(feature_contributions(reg, newdata = lacks)),
         "feature_contributions: `newdata` lacks predictor columns: `f`, `o`."),
    list(quote(feature_contributions(reg_formula, newdata = lacks)),
         "feature_contributions: `newdata` lacks predictor columns: `f`, `o`."),
    list(quote(feature_contributions(reg, as_number)),
         "feature_contributions: `data` column `f` is numeric but the model was fitted on a factor."),
    list(quote(feature_contributions(reg_formula, newdata = as_factor)),
         "feature_contributions: `newdata` column `a` is a factor but the model was fitted on numeric."),
    list(quote(feature_contributions(reg, newdata = unordered)),
         "feature_contributions: `newdata` column `o` is a factor but the model was fitted on an ordered factor."),
    list(quote(feature_contributions(reg, newdata = unknown)),
         "feature_contributions: `newdata` column `f` has levels unknown to the model: zz, yy. The model's predict() refuses them too; pass rows with the levels it was fitted on."),
    list(quote(feature_contributions(reg, newdata = with_na)),
         "feature_contributions: `newdata` has missing values in `o`, `k` (rows 3, 4). Pass `na.action = na.omit` to leave such rows out, or `na.action = na.exclude` to get NA rows for them."),
    list(quote(feature_contributions(reg, newdata = fresh[0, ])),
         "feature_contributions: `newdata` has no rows."),
    list(quote(feature_contributions(reg, newdata = 1:3)),
         "feature_contributions: `newdata` must be a data frame or a matrix."),
    list(quote(feature_contributions(reg, newdata = matrix(0, 2, 3))),
         "feature_contributions: `newdata` has 3 unnamed columns but the model has 4 predictors."),
    list(quote(feature_contributions(cls, d, y = d$cls[-1])),
         "feature_contributions: `y` has 299 values but the model was fitted on 300."),
    list(quote(feature_contributions(cls, d, y = rep(c("lo", "odd"), 150))),
         "feature_contributions: `y` has values that are not classes of the model: odd."),
    list(quote(feature_contributions(no_status, d)),
         "feature_contributions: `model$forest` is damaged: `nodestatus` is not a nodes x trees matrix."),
    list(quote(feature_contributions(no_levels, d)),
         "feature_contributions: `model$forest` is damaged: its predictors' levels do not match its predictors."),
    list(quote(feature_contributions(looped, d)),
         "feature_contributions: `model` is damaged: a split node links to itself or an earlier node."),
    list(quote(feature_contributions(reg, d, progress = NA)),
         "feature_contributions: `progress` must be TRUE or FALSE.")
  )
  # Damaged fits: a node table gone, and a left child that leads back to the
  # root.
  no_status <- reg
  no_status$forest$nodestatus <- NULL
  no_levels <- reg
  no_levels$forest$xlevels <- list()
  looped <- reg
  looped$forest$leftDaughter[which(reg$forest$nodestatus[, 1] == -3L)[2], 1] <- 1L
  expect_messages(cases, whole = TRUE)
})

test_that("a formula fit on a character column is refused", {
  d <- mixed_data()
  d$f <- as.character(d$f)
  set.seed(8)
  model <- randomForest::randomForest(y ~ a + f, d, ntree = 5,
                                      keep.inbag = TRUE)
  expect_error(
    feature_contributions(model, d),
    "feature_contributions: predictor `f` was a character column when the model was fitted, which randomForest codes by position; refit with it as a factor.",
    fixed = TRUE
  )
})

test_that("`x` holds the explained rows' predictors with the fit's levels", {
  fresh <- fresh_rows()
  fresh$f <- factor(as.character(fresh$f), levels = c("u", "t", "s", "r", "q", "p"))
  for (model in regression_fits()[c("formula", "xy")]) {
    fc <- feature_contributions(model, newdata = fresh)
    expect_identical(names(fc$x), predictor_names)
    expect_identical(row.names(fc$x), row.names(fresh))
    expect_identical(as.character(fc$x$f), as.character(fresh$f))
    expect_identical(levels(fc$x$f), c("p", "q", "r", "s", "t", "u"))
    expect_true(is.ordered(fc$x$o))
    expect_identical(fc$x$a, fresh$a)
  }
})

test_that("factors of 32 to 53 levels are explained exactly", {
  set.seed(41)
  levels <- sprintf("g%02d", 1:53)
  d <- data.frame(g = factor(sample(levels, 600, TRUE), levels = levels),
                  a = runif(600))
  d$y <- setNames(rnorm(53, sd = 2), levels)[as.character(d$g)] + d$a +
    rnorm(600, sd = 0.1)
  d$cls <- factor(ifelse(d$y > median(d$y), "hi", "lo"))
  fresh <- d[sample(600, 60), ]
  reg <- randomForest::randomForest(y ~ g + a, d, ntree = 40,
                                    keep.inbag = TRUE)
  expect_true(splits_on(reg, "g"))
  # some split sends a level past the 31st left
  sets <- reg$forest$xbestsplit[reg$forest$bestvar == 1L]
  expect_true(any(sets >= 2^31))
  oob <- feature_contributions(reg, d)
  expect_lt(max_abs_diff(oob$prediction, reg$predicted), 1e-10)
  new <- feature_contributions(reg, newdata = fresh)
  expect_lt(max_abs_diff(new$prediction, predict(reg, fresh)), 1e-10)
  expect_identical(colnames(new$contributions), c("g", "a"))
  cls <- randomForest::randomForest(cls ~ g + a, d, ntree = 40,
                                    keep.inbag = TRUE)
  new <- feature_contributions(cls, d, newdata = fresh)
  expect_lt(max_abs_diff(new$prediction,
                         leaf_share_probabilities(cls, d, fresh)), 1e-10)
})

test_that("RRF regression forests are explained from their stored node means", {
  skip_if_not_installed("RRF")
  d <- mixed_data(200)
  fresh <- fresh_rows()
  set.seed(4)
  fit <- RRF::RRF(y ~ a + f + o + k, d, ntree = 40, keep.inbag = TRUE,
                  coefReg = 0.8)
  # RRF marks rows in bag (1) rather than counting their draws
  expect_true(all(fit$inbag %in% c(0, 1)))
  fc <- feature_contributions(fit, d)
  expect_lt(max(abs(fc$prediction - fit$predicted)), 1e-10)
  fc_new <- feature_contributions(fit, newdata = fresh)
  expect_lt(max(abs(fc_new$prediction - predict(fit, fresh))), 1e-10)
  expect_identical(fc_new$model_type, "regression")

  set.seed(4)
  classes <- RRF::RRF(f ~ a + o + k, d, ntree = 5, keep.inbag = TRUE)
  expect_messages(list(list(quote(feature_contributions(classes, d)),
    paste0("feature_contributions: `model` is an RRF classification forest, ",
           "which is not supported: its leaves keep a class alone and its ",
           "in-bag marks (0/1, not draw counts) cannot give the class shares ",
           "of its nodes."))), whole = TRUE)
})
