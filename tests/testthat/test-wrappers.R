# The table of wrapped fits: baseline plus contributions equals the
# wrapper's own predict() on new rows and the inner fit's out-of-bag
# prediction, with the columns as the inner fit saw them and grouped back
# into the predictors the user passed, which is the default where the
# framework made new columns; the values are the user's.

for (case in wrapped_cases()) {
  test_that(paste(case$name, "matches the wrapper's predictions"), {
    skip_without(case$needs)
    model <- wrapped_fit(case)
    d <- mixed_data()
    fresh <- fresh_rows()

    fc <- feature_contributions(model, d, newdata = fresh, y = case$y,
                                group = FALSE)
    expect_false(fc$oob)
    expect_lt(wrapped_diff(fc$prediction, case$predict(model, fresh)), 1e-10)
    # a column named like a numeric predictor passed holds its values as
    # passed, whatever the preprocessing made of them
    for (column in intersect(names(fc$x), c("a", "k"))) {
      expect_identical(fc$x[[column]], fresh[[column]], label = column)
    }

    oob <- feature_contributions(model, d, y = case$y, group = FALSE)
    expect_true(oob$oob)
    for (column in intersect(names(oob$x), c("a", "k"))) {
      expect_identical(oob$x[[column]], d[[column]], label = column)
    }
    expected <- case$oob(model)
    seen <- stats::complete.cases(oob$prediction)
    expect_gt(mean(seen), 0.9)
    expect_lt(wrapped_diff(as.matrix(oob$prediction)[seen, , drop = FALSE],
                           as.matrix(expected)[seen, , drop = FALSE]), 1e-10)

    # the columns are those of the inner fit, and grouping them back into
    # the predictors passed gives the sums of their contributions
    inner <- unwrap_fit(model)$fit
    expect_identical(colnames(fc$contributions), fit_columns(inner))
    grouped <- feature_contributions(model, d, newdata = fresh, y = case$y,
                                     group = TRUE)
    expect_setequal(colnames(grouped$contributions), wrapped_predictors)
    expect_lt(wrapped_diff(grouped$prediction, fc$prediction), 1e-10)
    groups <- feature_groups(model)
    # by default: grouped where the framework made new columns
    made <- any(names(groups) != groups)
    expect_identical(feature_contributions(model, d, newdata = fresh, y = case$y),
                     if (made) grouped else fc)
    for (g in wrapped_predictors) {
      columns <- names(groups)[groups == g]
      summed <- if (length(dim(fc$contributions)) == 3L) {
        apply(fc$contributions[, columns, , drop = FALSE], c(1L, 3L), sum)
      } else {
        rowSums(fc$contributions[, columns, drop = FALSE])
      }
      expect_lt(wrapped_diff(summed, if (length(dim(summed)) == 2L)
        grouped$contributions[, g, ] else grouped$contributions[, g]), 1e-12)
      expect_identical(grouped$x[[g]], fresh[[g]])
    }

    # prepared once: the same results, the rows going through the wrapper's
    # preprocessing on every later call
    prepared <- prepare_forest(model, d, y = case$y)
    expect_identical(feature_contributions(prepared, newdata = fresh,
                                           group = FALSE), fc)
    expect_identical(feature_contributions(prepared, group = FALSE), oob)
    expect_identical(feature_contributions(prepared, newdata = fresh),
                     if (made) grouped else fc)
    expect_identical(feature_contributions(prepared, newdata = fresh,
                                           group = TRUE), grouped)
    expect_identical(feature_contributions(prepared, group = TRUE),
                     feature_contributions(model, d, y = case$y,
                                           group = TRUE))
    expect_identical(feature_groups(prepared), groups)

    # mdi_oob() of the wrapped fit is that of its inner fit on the rows and
    # the response it saw
    unwrapped <- unwrap_fit(model)
    response <- if (!is.null(case$y)) case$y else
      if (length(dim(fc$contributions)) == 3L) d$cls else d$y
    expect_equal(mdi_oob(model, d, y = case$y),
                 mdi_oob(unwrapped$fit, with_caller("mdi_oob", unwrapped$rows(d, "data")),
                         y = response), tolerance = 1e-12)
  })
}

test_that("a prepared wrapped forest read back in a new session explains rows", {
  skip_without(c("callr", "caret", "randomForest", "workflows", "recipes",
                 "parsnip", "ranger"))
  d <- mixed_data()
  fresh <- fresh_rows()
  # caret's preProcess and a recipe: preprocessing of packages the new
  # session has not loaded
  for (name in c("caret rf x/y regression with preProcess",
                 "workflow ranger recipe regression")) {
    prepared <- prepare_forest(wrapped_fit(wrapped_case(name)), d)
    file <- tempfile(fileext = ".rds")
    saveRDS(prepared, file)
    again <- callr::r(function(file, rows) {
      Kestrune::feature_contributions(readRDS(file), newdata = rows,
                                      group = TRUE)
    }, list(file, fresh), libpath = .libPaths())
    expect_identical(again, feature_contributions(prepared, newdata = fresh,
                                                  group = TRUE))
    # the checksum covers the preprocessing: one centring value changed in
    # the forest read back is refused, not explained with it
    damaged <- readRDS(file)
    env <- environment(damaged$wrapper$rows)
    if (exists("blueprint", envir = env, inherits = FALSE)) {
      steps <- env$blueprint$recipe$steps
      k <- which(vapply(steps, inherits, logical(1), "step_normalize"))
      env$blueprint$recipe$steps[[k]]$means[1] <- steps[[k]]$means[1] + 1
    } else {
      env$parts$preProcess$mean[1] <- env$parts$preProcess$mean[1] + 1
    }
    expect_error(feature_contributions(damaged, newdata = fresh),
                 "feature_contributions: `model` is a prepared forest that was changed or damaged after prepare_forest() (its checksum differs)",
                 fixed = TRUE, class = "kestrune_error", label = name)
    unlink(file)
  }
})

test_that("caret's training rows are the rows it was given", {
  skip_without(c("caret", "randomForest", "ranger"))
  d <- mixed_data(120)
  d$a[c(3, 50)] <- NA
  fresh <- fresh_rows(10)
  set.seed(6)
  # the formula's na.action dropped two rows; caret keeps them in its
  # training data, and so may the rows passed
  rf <- caret::train(y ~ a + f + k, d, method = "rf", na.action = na.omit,
                     trControl = caret_none(), tuneGrid = data.frame(mtry = 2),
                     ntree = 30, keep.inbag = TRUE)
  rg <- caret::train(y ~ a + f + k, d, method = "ranger", na.action = na.omit,
                     trControl = caret_none(),
                     tuneGrid = data.frame(mtry = 2, splitrule = "variance",
                                           min.node.size = 5),
                     num.trees = 30, keep.inbag = TRUE, num.threads = 1)
  # with preProcess, so that the forest saw other values of `a` than the
  # user passed
  scaled <- caret::train(y ~ a + f + k, d, method = "rf", na.action = na.omit,
                         preProcess = c("center", "scale"),
                         trControl = caret_none(), tuneGrid = data.frame(mtry = 2),
                         ntree = 30, keep.inbag = TRUE)
  expect_identical(nrow(rf$trainingData), 120L)
  for (model in list(rf, rg, scaled)) {
    inner <- model$finalModel
    expected <- if (inherits(inner, "ranger")) inner$predictions else
      inner$predicted
    for (rows in list(d, d[-c(3, 50), ])) {
      oob <- feature_contributions(model, rows)
      seen <- !is.na(oob$prediction)
      expect_equal(nrow(oob$contributions), 118L)
      expect_lt(wrapped_diff(oob$prediction[seen], expected[seen]), 1e-10)
      # the values are the user's, of the rows the fit kept
      expect_identical(unname(oob$x$a), d$a[-c(3, 50)])
    }
    fc <- feature_contributions(model, d, newdata = fresh)
    expect_lt(wrapped_diff(fc$prediction, predict(model, fresh)), 1e-10)
  }
  # rows named as the user named them: caret gave the fit make.names() of
  # them, and rows passed in another order are put in the fit's
  named <- mixed_data(120)
  named <- named[21:120, ]
  set.seed(7)
  model <- caret::train(y ~ a + f + k, named, method = "rf",
                        trControl = caret_none(),
                        tuneGrid = data.frame(mtry = 2), ntree = 30,
                        keep.inbag = TRUE)
  shuffled <- named[sample(nrow(named)), ]
  oob <- feature_contributions(model, shuffled)
  expect_identical(rownames(oob$contributions),
                   make.names(row.names(shuffled)))
  expect_lt(wrapped_diff(oob$prediction,
                         model$finalModel$predicted[rownames(oob$contributions)]),
            1e-10)
  # rows of another data set are refused, not explained as training rows
  other <- named
  row.names(other) <- paste0("n", seq_len(nrow(other)))
  expect_error(feature_contributions(model, other),
               "feature_contributions: the row names of `data` are not those of the rows the model was fitted on (for example `n1`)",
               fixed = TRUE, class = "kestrune_error")
})

test_that("a workflow takes its training rows whatever their row names", {
  skip_without(c("workflows", "parsnip", "randomForest"))
  case <- Filter(function(k) k$name == "workflow randomForest variables regression",
                 wrapped_cases())[[1L]]
  wf <- wrapped_fit(case)
  d <- mixed_data()
  row.names(d) <- paste0("r", seq_len(nrow(d)))
  oob <- feature_contributions(wf, d)
  expect_lt(wrapped_diff(oob$prediction, case$oob(wf)), 1e-10)
})

test_that("the fixtures make the columns the grouping is about", {
  skip_without(c("caret", "randomForest", "workflows", "recipes", "parsnip",
                 "ranger"))
  # caret's formula interface: treatment dummies of f, polynomial columns
  # of the ordered o
  caret_fit <- wrapped_fit(wrapped_case("caret rf formula regression"))
  expect_identical(
    feature_groups(caret_fit),
    c(a = "a", fq = "f", fr = "f", fs = "f", ft = "f", fu = "f", o.L = "o",
      o.Q = "o", k = "k"))
  # a recipe's step_dummy(), with a step after it that keeps the names
  wf <- wrapped_fit(wrapped_case("workflow ranger recipe regression"))
  expect_identical(
    feature_groups(wf),
    c(a = "a", k = "k", f_q = "f", f_r = "f", f_s = "f", f_t = "f",
      f_u = "f", o_1 = "o", o_2 = "o"))
  # interaction columns belong to their interaction, a logical's indicator
  # to the logical
  d <- mixed_data(60)
  d$l <- d$a > 0
  set.seed(4)
  inter <- caret::train(y ~ a * o + l, d, method = "rf",
                        trControl = caret_none(),
                        tuneGrid = data.frame(mtry = 2), ntree = 5)
  expect_identical(
    feature_groups(inter),
    c(a = "a", o.L = "o", o.Q = "o", lTRUE = "l", "a:o.L" = "a:o",
      "a:o.Q" = "a:o"))
  # x/y interfaces and formula fits without indicators keep the predictors
  rf <- wrapped_fit(wrapped_case("parsnip randomForest x/y regression"))
  expect_identical(feature_groups(rf), c(a = "a", f = "f", o = "o", k = "k"))
})

test_that("the wrappers' own columns can be grouped by hand", {
  skip_without(c("caret", "randomForest"))
  case <- wrapped_cases()[[1L]]
  model <- wrapped_fit(case)
  d <- mixed_data()
  fresh <- fresh_rows()
  plain <- feature_contributions(model, d, newdata = fresh, group = FALSE)
  by_list <- feature_contributions(
    model, d, newdata = fresh,
    group = list(ordinal = c("o.L", "o.Q", "k"), f = c("fq", "fr")))
  by_vector <- feature_contributions(
    model, d, newdata = fresh,
    group = c(o.L = "ordinal", o.Q = "ordinal", k = "ordinal", fq = "f",
              fr = "f"))
  expect_identical(by_list, by_vector)
  # groups in the order of their first column; columns not named stay
  expect_identical(colnames(by_list$contributions),
                   c("a", "f", "fs", "ft", "fu", "ordinal"))
  expect_equal(unname(by_list$contributions[, "ordinal"]),
               unname(rowSums(plain$contributions[, c("o.L", "o.Q", "k")])),
               tolerance = 1e-14)
  # a group named like a passed predictor shows that predictor's values;
  # a group of several columns that is not one has none
  expect_identical(by_list$x$f, fresh$f)
  expect_true(all(is.na(by_list$x$ordinal)))
  expect_identical(by_list$x$fs, plain$x$fs)
})

test_that("the training response comes from the rows or from the wrapper", {
  skip_without(c("caret", "workflows", "recipes", "parsnip", "ranger"))
  d <- mixed_data(100)
  fresh <- fresh_rows(10)
  # caret without its training data: the formula's response of `data`
  set.seed(5)
  bare <- caret::train(
    y ~ a + f + k, d, method = "ranger",
    trControl = caret_none(returnData = FALSE),
    tuneGrid = data.frame(mtry = 2, splitrule = "variance",
                          min.node.size = 5),
    num.trees = 40, keep.inbag = TRUE, num.threads = 1)
  expect_null(bare$trainingData)
  oob <- feature_contributions(bare, d)
  expect_lt(wrapped_diff(oob$prediction, bare$finalModel$predictions), 1e-10)
  # nor from the rows: say so in the user's terms
  no_y <- d[c("a", "f", "k")]
  expect_error(feature_contributions(bare, no_y),
               "feature_contributions: `data` does not hold the training response of a caret fit; pass it as `y`.",
               fixed = TRUE, class = "kestrune_error")
  expect_identical(feature_contributions(bare, no_y, y = d$y), oob)
  # a workflow given rows without the outcome: the one its mold kept
  case <- Filter(function(k) k$name == "workflow ranger recipe regression",
                 wrapped_cases())[[1L]]
  wf <- wrapped_fit(case)
  rows <- mixed_data()
  rows$y <- NULL
  fc <- feature_contributions(wf, rows, newdata = fresh)
  expect_lt(wrapped_diff(fc$prediction, predict(wf, fresh)$.pred), 1e-10)
})

test_that("mlr3 learners take tasks as rows", {
  skip_without(c("mlr3", "mlr3learners", "ranger"))
  case <- Filter(function(k) k$name == "mlr3 ranger task probability",
                 wrapped_cases())[[1L]]
  learner <- wrapped_fit(case)
  d <- mixed_data()
  task <- mlr3::as_task_classif(d[c(wrapped_predictors, "cls")],
                                target = "cls")
  expect_identical(feature_contributions(learner, task),
                   feature_contributions(learner, d))
  fresh <- fresh_rows()
  fresh_task <- mlr3::as_task_classif(fresh[c(wrapped_predictors, "cls")],
                                      target = "cls")
  expect_identical(feature_contributions(learner, task, newdata = fresh_task),
                   feature_contributions(learner, d, newdata = fresh))
})

test_that("a workflow keeps the row names of the rows passed", {
  skip_without(c("workflows", "recipes", "parsnip", "ranger"))
  case <- Filter(function(k) k$name == "workflow ranger recipe regression",
                 wrapped_cases())[[1L]]
  wf <- wrapped_fit(case)
  fresh <- fresh_rows(5)
  row.names(fresh) <- c("v", "w", "x", "y", "z")
  fc <- feature_contributions(wf, mixed_data(), newdata = fresh)
  expect_identical(rownames(fc$contributions), row.names(fresh))
})

# Fits without in-bag counts, around other engines, or not fitted at all.
wrapped_refusals <- function() {
  d <- mixed_data(60)
  no_inbag_spec <- parsnip::set_mode(parsnip::set_engine(
    parsnip::rand_forest(trees = 5), "ranger"), "regression")
  list(
    list(needs = c("caret", "ranger"),
         model = function() caret::train(
           y ~ a + k, d, method = "ranger", trControl = caret_none(),
           tuneGrid = data.frame(mtry = 1, splitrule = "variance",
                                 min.node.size = 5), num.trees = 5),
         message = "`model` is a caret fit whose ranger forest has no in-bag counts, from which the node values are computed; refit passing `keep.inbag = TRUE` through caret: `train(..., keep.inbag = TRUE)`."),
    list(needs = c("caret", "randomForest"),
         model = function() caret::train(
           y ~ a + k, d, method = "rf", trControl = caret_none(),
           tuneGrid = data.frame(mtry = 1), ntree = 5),
         message = "`model` is a caret fit whose randomForest forest has no in-bag counts, which out-of-bag contributions need; refit passing `keep.inbag = TRUE` through caret: `train(..., keep.inbag = TRUE)`."),
    list(needs = c("parsnip", "ranger"),
         model = function() parsnip::fit(no_inbag_spec, y ~ a + k, data = d),
         message = "`model` is a parsnip fit whose ranger forest has no in-bag counts, from which the node values are computed; refit passing `keep.inbag = TRUE` through parsnip: `set_engine(\"ranger\", keep.inbag = TRUE)`."),
    list(needs = c("parsnip", "randomForest"),
         model = function() parsnip::fit(parsnip::set_mode(parsnip::set_engine(
           parsnip::rand_forest(trees = 5), "randomForest"), "classification"),
           cls ~ a + k, data = d),
         newdata = d,
         message = "`model` is a parsnip fit whose randomForest forest has no in-bag counts, which class probabilities need; refit passing `keep.inbag = TRUE` through parsnip: `set_engine(\"randomForest\", keep.inbag = TRUE)`."),
    list(needs = c("workflows", "parsnip", "ranger"),
         model = function() parsnip::fit(workflows::add_model(
           workflows::add_formula(workflows::workflow(), y ~ a + k),
           no_inbag_spec), d),
         message = "`model` is a fitted workflow whose ranger forest has no in-bag counts, from which the node values are computed; refit passing `keep.inbag = TRUE` through the workflow's model: `set_engine(\"ranger\", keep.inbag = TRUE)`."),
    list(needs = c("mlr3", "mlr3learners", "ranger"),
         model = function() {
           learner <- mlr3::lrn("regr.ranger", num.trees = 5)
           learner$train(mlr3::as_task_regr(d[c("a", "k", "y")], target = "y"))
           learner
         },
         message = "`model` is an mlr3 learner whose ranger forest has no in-bag counts, from which the node values are computed; refit passing `keep.inbag = TRUE` through the learner: `lrn(\"regr.ranger\", keep.inbag = TRUE)`."),
    list(needs = "caret",
         model = function() caret::train(y ~ a + k, d, method = "lm",
                                         trControl = caret_none()),
         message = "`model` is a caret fit of method \"lm\", which holds a model of class lm; supported: the methods \"rf\" (randomForest) and \"ranger\"."),
    list(needs = "parsnip",
         model = function() parsnip::fit(parsnip::linear_reg(), y ~ a + k,
                                         data = d),
         message = "`model` is a parsnip fit with engine \"lm\", which holds a model of class lm; supported: rand_forest() with the \"randomForest\" or \"ranger\" engine."),
    list(needs = c("workflows", "parsnip"),
         model = function() parsnip::fit(workflows::add_model(
           workflows::add_formula(workflows::workflow(), y ~ a + k),
           parsnip::linear_reg()), d),
         message = "`model` is a fitted workflow with engine \"lm\", which holds a model of class lm; supported: rand_forest() with the \"randomForest\" or \"ranger\" engine."),
    list(needs = c("workflows", "parsnip"),
         model = function() workflows::add_model(
           workflows::add_formula(workflows::workflow(), y ~ a + k),
           no_inbag_spec),
         message = "`model` is a workflow that has not been fitted; fit it first with `fit(workflow, data)`."),
    list(needs = c("mlr3", "rpart"),
         model = function() {
           learner <- mlr3::lrn("regr.rpart")
           learner$train(mlr3::as_task_regr(d[c("a", "k", "y")], target = "y"))
           learner
         },
         message = "`model` is an mlr3 learner \"regr.rpart\", which holds a model of class rpart; supported: learners whose model is a ranger or randomForest forest, such as \"regr.ranger\" and \"classif.ranger\"."),
    list(needs = c("mlr3", "mlr3learners"),
         model = function() mlr3::lrn("regr.ranger"),
         message = "`model` is an mlr3 learner (\"regr.ranger\") that has not been trained; train it first with `$train(task)`.")
  )
}

test_that("wrapped fits without in-bag counts or forests are refused", {
  skip_without(c("caret", "parsnip", "workflows", "mlr3", "mlr3learners",
                 "ranger", "randomForest", "rpart"))
  d <- mixed_data(60)
  for (case in wrapped_refusals()) {
    set.seed(3)
    model <- case$model()
    err <- expect_error(
      feature_contributions(model, d, newdata = case$newdata),
      paste0("feature_contributions: ", case$message), fixed = TRUE)
    expect_s3_class(err, "kestrune_error")
  }
})

test_that("a randomForest regression forest explains new rows without in-bag counts", {
  skip_without(c("caret", "randomForest"))
  d <- mixed_data(60)
  set.seed(3)
  model <- caret::train(y ~ a + f + k, d, method = "rf",
                        trControl = caret_none(),
                        tuneGrid = data.frame(mtry = 2), ntree = 10)
  fresh <- fresh_rows(10)
  fc <- feature_contributions(model, newdata = fresh)
  expect_lt(wrapped_diff(fc$prediction, predict(model, fresh)), 1e-10)
  # prepared, it does too; out of bag, it says how to keep the counts
  prepared <- prepare_forest(model, d)
  expect_identical(feature_contributions(prepared, newdata = fresh), fc)
  expect_error(feature_contributions(prepared),
               "feature_contributions: `model` has no in-bag counts, which out-of-bag contributions need; refit passing `keep.inbag = TRUE` through caret: `train(..., keep.inbag = TRUE)`.",
               fixed = TRUE, class = "kestrune_error")
})

test_that("rows that do not fit the wrapper's preprocessing are refused", {
  skip_without(c("caret", "randomForest", "workflows", "recipes", "parsnip",
                 "ranger"))
  caret_fit <- wrapped_fit(wrapped_case("caret rf formula regression"))
  wf <- wrapped_fit(wrapped_case("workflow ranger recipe regression"))
  d <- mixed_data()
  fresh <- fresh_rows()
  no_k <- fresh[c("a", "f", "o")]
  expect_error(feature_contributions(caret_fit, d, newdata = no_k),
               "feature_contributions: `newdata` lacks predictor columns: `k`.",
               fixed = TRUE, class = "kestrune_error")
  odd <- fresh
  odd$f <- factor(ifelse(odd$f == "p", "z", as.character(odd$f)))
  expect_error(feature_contributions(caret_fit, d, newdata = odd),
               "feature_contributions: `newdata` does not go through the caret preprocessing of `model`: factor f has new levels z",
               fixed = TRUE, class = "kestrune_error")
  # the workflow's own message, under ours
  err <- expect_error(feature_contributions(wf, d, newdata = no_k),
                      "feature_contributions: `newdata` does not go through the workflow preprocessing of `model`: ",
                      fixed = TRUE, class = "kestrune_error")
  expect_match(conditionMessage(err), "k", fixed = TRUE)
  # a misspelt argument is no silent out-of-bag result
  expect_error(feature_contributions(caret_fit, d, new_data = fresh),
               paste("feature_contributions: unknown argument `new_data`;",
                     "see ?feature_contributions for the arguments it takes."),
               fixed = TRUE, class = "kestrune_error")
})

test_that("group is checked before the rows are explained", {
  skip_without(c("caret", "randomForest"))
  model <- wrapped_fit(wrapped_cases()[[1L]])
  d <- mixed_data()
  cases <- list(
    list(group = "f", message = "`group` must be named by its columns."),
    list(group = list(f = 1:2),
         message = "`group` must give each group's columns as a character vector."),
    list(group = list(f = c("fq", "fr"), g = "fr"),
         message = "`group` puts columns in more than one group: `fr`."),
    list(group = c(fq = "f", nope = "f"),
         message = "`group` names columns the model did not see: `nope`; its columns are `a`, `fq`, `fr`, `fs`, `ft`, `fu`, `o.L`, `o.Q`, `k`."),
    list(group = c(fq = NA_character_),
         message = "`group` has a missing or empty group name."),
    list(group = 2, message = "`group` must be TRUE, a named list of columns per group or a character vector of groups named by column.")
  )
  for (case in cases) {
    expect_error(feature_contributions(model, d, group = case$group),
                 paste0("feature_contributions: ", case$message),
                 fixed = TRUE, class = "kestrune_error")
  }
})

test_that("loading Kestrune and explaining plain forests loads no wrapper", {
  skip_if_not_installed("callr")
  skip_if_not_installed("randomForest")
  loaded <- callr::r(function() {
    library(Kestrune)
    set.seed(1)
    rf <- randomForest::randomForest(Sepal.Length ~ ., iris, ntree = 5,
                                     keep.inbag = TRUE)
    feature_contributions(rf, iris)
    feature_groups(rf)
    loadedNamespaces()
  }, libpath = .libPaths())
  expect_identical(
    intersect(loaded, c("caret", "parsnip", "workflows", "recipes", "hardhat",
                        "mlr3", "mlr3learners")),
    character(0))
})

test_that("rows with missing values after the wrapper's preprocessing follow na.action", {
  skip_without(c("caret", "randomForest", "workflows", "recipes", "parsnip",
                 "ranger"))
  d <- mixed_data()
  fresh <- fresh_rows(10)
  holed <- fresh
  holed$a[2] <- NA
  holed$k[7] <- NA
  for (name in c("caret rf formula regression",
                 "workflow ranger recipe regression")) {
    case <- wrapped_case(name)
    model <- wrapped_fit(case)
    excluded <- feature_contributions(model, d, newdata = holed,
                                      na.action = na.exclude)
    expect_true(all(is.na(excluded$prediction[c(2, 7)])))
    expect_lt(wrapped_diff(excluded$prediction[-c(2, 7)],
                           case$predict(model, fresh[-c(2, 7), ])), 1e-10)
    omitted <- feature_contributions(model, d, newdata = holed,
                                     na.action = na.omit)
    expect_identical(unname(omitted$prediction),
                     unname(excluded$prediction[-c(2, 7)]))
    # grouped back into the predictors passed, the rows kept show their values
    grouped <- feature_contributions(model, d, newdata = holed, group = TRUE,
                                     na.action = na.omit)
    expect_identical(grouped$x$f, holed$f[-c(2, 7)])
    expect_identical(feature_contributions(model, d, newdata = holed, group = TRUE,
                                           na.action = na.exclude)$x$f, holed$f)
    expect_error(feature_contributions(model, d, newdata = holed),
                 "feature_contributions: `newdata` has missing values in",
                 fixed = TRUE, class = "kestrune_error")
  }
})

test_that("a workflow whose recipe skips steps on new data or imputes takes its training rows", {
  skip_without(c("workflows", "recipes", "parsnip", "ranger"))
  d <- mixed_data(150)
  d$a[c(3, 40, 77)] <- NA
  spec <- parsnip::set_engine(parsnip::rand_forest(mode = "regression", trees = 20),
                              "ranger", keep.inbag = TRUE, seed = 2, num.threads = 1)
  recipes <- list(
    skip = recipes::step_log(recipes::step_impute_mean(
      recipes::recipe(y ~ a + f + k, d), a), k, skip = TRUE),
    knn = recipes::step_impute_knn(recipes::recipe(y ~ a + f + k, d), a)
  )
  for (name in names(recipes)) {
    wf <- workflows::add_model(workflows::add_recipe(workflows::workflow(),
                                                     recipes[[name]]), spec)
    fit <- parsnip::fit(wf, d)
    oob <- feature_contributions(fit, d)
    expect_lt(wrapped_diff(oob$prediction,
                           workflows::extract_fit_engine(fit)$predictions), 1e-10,
              label = name)
    new <- feature_contributions(fit, d, newdata = d[1:12, ])
    expect_lt(wrapped_diff(new$prediction, predict(fit, d[1:12, ])$.pred), 1e-10,
              label = name)
    # other rows, even with the same outcome column, are still refused
    expect_error(feature_contributions(fit, d[c(2:150, 1), ]),
                 class = "kestrune_error", label = name)
  }
})

test_that("a workflow refuses rows that are not its training rows, and takes an outcome it skips on new data", {
  skip_without(c("workflows", "recipes", "parsnip", "ranger"))
  d <- mixed_data(150)
  spec <- parsnip::set_engine(parsnip::rand_forest(mode = "regression", trees = 20),
                              "ranger", keep.inbag = TRUE, seed = 2, num.threads = 1)
  grow <- function(recipe) {
    parsnip::fit(workflows::add_model(workflows::add_recipe(workflows::workflow(),
                                                            recipe), spec), d)
  }
  normalized <- grow(recipes::step_normalize(recipes::recipe(y ~ a + f + k, d), a))
  # one column reversed, the outcome as it was: not the training rows
  reversed <- d
  reversed$a <- rev(d$a)
  for (newdata in list(NULL, d[1:5, ])) {
    expect_error(feature_contributions(normalized, reversed, newdata = newdata),
                 "feature_contributions: `data` does not hold the rows the model was fitted on, in the order it was given them: through the workflow's preprocessing they give other predictors or another outcome than those the model was fitted on.",
                 fixed = TRUE, class = "kestrune_error")
  }
  # an outcome step skipped on new data: the mold's outcome, in both modes
  d$y <- d$y + 10
  logged <- grow(recipes::step_log(recipes::recipe(y ~ a + f + k, d), y,
                                   skip = TRUE))
  oob <- feature_contributions(logged, d)
  expect_lt(wrapped_diff(oob$prediction,
                         workflows::extract_fit_engine(logged)$predictions), 1e-10)
  new <- feature_contributions(logged, d, newdata = d[1:12, ])
  expect_lt(wrapped_diff(new$prediction, predict(logged, d[1:12, ])$.pred), 1e-10)
})

test_that("a last_fit() result is explained as its workflow on its split's rows", {
  skip_without(c("tune", "rsample", "workflows", "recipes", "parsnip", "ranger"))
  d <- mixed_data(150)
  set.seed(8)
  splits <- list(plain = rsample::initial_split(d, prop = 0.75),
                 validation = rsample::initial_validation_split(d, prop = c(0.6, 0.2)))
  for (name in names(splits)) {
    for (add_validation in if (name == "validation") c(FALSE, TRUE) else FALSE) {
      label <- paste(name, add_validation)
      split <- splits[[name]]
      last <- if (add_validation) {
        tune::last_fit(tune_workflow(d), split, add_validation_set = TRUE)
      } else {
        tune::last_fit(tune_workflow(d), split)
      }
      fitted <- tune::extract_workflow(last)
      training <- rsample::training(last$splits[[1]])
      expect_identical(nrow(training),
                       if (add_validation) 120L else nrow(rsample::training(split)),
                       label = label)
      # out of bag on its training rows, as its workflow explains them
      oob <- feature_contributions(last)
      expect_lt(wrapped_diff(oob$prediction,
                             workflows::extract_fit_engine(fitted)$predictions),
                1e-10, label = label)
      expect_identical(oob, feature_contributions(fitted, training), label = label)
      # the test rows: tune's own predictions of them, and the user's units
      test <- rsample::testing(split)
      fc <- feature_contributions(last, newdata = test)
      expect_lt(wrapped_diff(fc$prediction, tune::collect_predictions(last)$.pred),
                1e-10, label = label)
      expect_identical(colnames(fc$contributions), c("a", "k", "f"), label = label)
      expect_identical(fc$x$a, test$a, label = label)
      expect_identical(feature_contributions(prepare_forest(last), newdata = test),
                       fc, label = label)
    }
  }
})

test_that("tune results without a fitted model point to the workflow", {
  skip_without(c("tune", "rsample", "workflows", "recipes", "parsnip", "ranger"))
  d <- mixed_data(60)
  set.seed(9)
  resampled <- tune::fit_resamples(tune_workflow(d), rsample::vfold_cv(d, v = 2),
                                   control = tune::control_resamples(save_workflow = TRUE))
  message <- paste0(
    "`model` is a tune result of resampling or tuning (fit_resamples(), tune_grid(), ...), ",
    "which keeps no fitted model. Explain a workflow fitted on the training rows, ",
    "`fit(tune::extract_workflow(model), data)` (the result keeps its workflow when made ",
    "with `control = control_resamples(save_workflow = TRUE)` or control_grid(); after ",
    "tuning, finalize it with tune::finalize_workflow() and tune::select_best() first), ",
    "or a last_fit() result.")
  # a last_fit() result whose workflow was taken out
  emptied <- tune::last_fit(tune_workflow(d), rsample::initial_split(d))
  emptied$.workflow <- list(NULL)
  expect_messages(list(
    list(quote(feature_contributions(emptied)),
         paste0("feature_contributions: `model` is a last_fit() result that holds no ",
                "fitted workflow; pass the workflow fitted on the training rows.")),
    list(quote(feature_contributions(resampled, d)),
         paste0("feature_contributions: ", message)),
    list(quote(prepare_forest(resampled, d)), paste0("prepare_forest: ", message)),
    list(quote(feature_groups(resampled)), paste0("feature_groups: ", message))
  ), whole = TRUE)
  # the way the message points to
  refit <- parsnip::fit(tune::extract_workflow(resampled), d)
  oob <- feature_contributions(refit, d)
  expect_lt(wrapped_diff(oob$prediction,
                         workflows::extract_fit_engine(refit)$predictions), 1e-10)
})
