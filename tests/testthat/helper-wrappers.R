# Forests fitted through caret, parsnip, workflows and mlr3, one per case of
# the identity table (wrapper x engine x interface x task), grown once per
# session with cached_forest(). The data are mixed_data() of
# helper-forests.R: a numeric, a six-level factor, an ordered factor and an
# integer predictor, with a numeric `y` and a three-class `cls`.

wrapped_predictors <- c("a", "f", "o", "k")

caret_none <- function(...) caret::trainControl(method = "none", ...)

# parsnip / workflows prediction columns ".pred_<class>" named by class.
tidy_prob <- function(p) {
  p <- as.matrix(p)
  colnames(p) <- sub("^\\.pred_", "", colnames(p))
  p
}

parsnip_forest <- function(engine, mode, ...) {
  spec <- parsnip::rand_forest(trees = 25, ...)
  spec <- parsnip::set_engine(spec, engine, keep.inbag = TRUE)
  parsnip::set_mode(spec, mode)
}

# A workflow with the given preprocessor and a rand_forest() model, fitted.
fit_workflow <- function(workflow, engine, mode, data) {
  workflow <- workflows::add_model(workflow, parsnip_forest(engine, mode))
  parsnip::fit(workflow, data)
}

# The wrapped fits. Each case gives the packages it needs, how to fit it,
# its wrapper's own prediction on new rows, the inner fit's out-of-bag
# prediction, the training rows as the user passes them and, for fits that
# keep no response, `y`. Classification cases predict class probabilities:
# ranger probability forests, and randomForest forests with mtry = all
# predictors, whose leaves are pure, so that the vote shares of
# predict(type = "prob") are the leaves' class shares.
wrapped_cases <- function() {
  d <- mixed_data()
  x <- d[wrapped_predictors]
  list(
    list(name = "caret rf formula regression",
         needs = c("caret", "randomForest"),
         fit = function() caret::train(
           y ~ a + f + o + k, d, method = "rf", trControl = caret_none(),
           tuneGrid = data.frame(mtry = 3), ntree = 25, keep.inbag = TRUE),
         predict = function(m, rows) predict(m, rows),
         oob = function(m) m$finalModel$predicted),
    list(name = "caret rf x/y regression with preProcess",
         needs = c("caret", "randomForest"),
         fit = function() caret::train(
           x, d$y, method = "rf", preProcess = c("center", "scale"),
           trControl = caret_none(), tuneGrid = data.frame(mtry = 2),
           ntree = 25, keep.inbag = TRUE),
         predict = function(m, rows) predict(m, rows),
         oob = function(m) m$finalModel$predicted),
    list(name = "caret rf formula classification",
         needs = c("caret", "randomForest"),
         fit = function() caret::train(
           cls ~ a + f + o + k, d, method = "rf",
           trControl = caret_none(classProbs = TRUE),
           tuneGrid = data.frame(mtry = 9), ntree = 25, keep.inbag = TRUE),
         predict = function(m, rows) as.matrix(predict(m, rows, type = "prob")),
         oob = function(m) m$finalModel$votes),
    list(name = "caret ranger formula regression",
         needs = c("caret", "ranger"),
         fit = function() caret::train(
           y ~ a + f + o + k, d, method = "ranger", trControl = caret_none(),
           tuneGrid = data.frame(mtry = 3, splitrule = "variance",
                                 min.node.size = 5),
           num.trees = 25, keep.inbag = TRUE, num.threads = 1),
         predict = function(m, rows) predict(m, rows),
         oob = function(m) m$finalModel$predictions),
    list(name = "caret ranger x/y probability",
         needs = c("caret", "ranger"),
         fit = function() caret::train(
           x, d$cls, method = "ranger",
           trControl = caret_none(classProbs = TRUE),
           tuneGrid = data.frame(mtry = 2, splitrule = "gini",
                                 min.node.size = 5),
           num.trees = 25, keep.inbag = TRUE, num.threads = 1),
         predict = function(m, rows) as.matrix(predict(m, rows, type = "prob")),
         oob = function(m) m$finalModel$predictions),
    list(name = "parsnip ranger formula regression",
         needs = c("parsnip", "ranger"),
         fit = function() parsnip::fit(parsnip_forest("ranger", "regression"),
                                       y ~ a + f + o + k, data = d),
         predict = function(m, rows) predict(m, rows)$.pred,
         oob = function(m) m$fit$predictions),
    list(name = "parsnip ranger x/y probability",
         needs = c("parsnip", "ranger"),
         fit = function() parsnip::fit_xy(
           parsnip_forest("ranger", "classification"), x = x, y = d$cls),
         predict = function(m, rows) tidy_prob(predict(m, rows, type = "prob")),
         oob = function(m) m$fit$predictions,
         y = d$cls),
    list(name = "parsnip randomForest formula classification",
         needs = c("parsnip", "randomForest"),
         fit = function() parsnip::fit(
           parsnip_forest("randomForest", "classification", mtry = 4),
           cls ~ a + f + o + k, data = d),
         predict = function(m, rows) tidy_prob(predict(m, rows, type = "prob")),
         oob = function(m) m$fit$votes),
    list(name = "parsnip randomForest x/y regression",
         needs = c("parsnip", "randomForest"),
         fit = function() parsnip::fit_xy(
           parsnip_forest("randomForest", "regression"), x = x, y = d$y),
         predict = function(m, rows) predict(m, rows)$.pred,
         oob = function(m) m$fit$predicted),
    list(name = "workflow ranger recipe regression",
         needs = c("workflows", "recipes", "parsnip", "ranger"),
         fit = function() {
           recipe <- recipes::recipe(y ~ a + f + o + k, d)
           recipe <- recipes::step_dummy(recipe, f, o)
           recipe <- recipes::step_normalize(recipe, a)
           fit_workflow(workflows::add_recipe(workflows::workflow(), recipe),
                        "ranger", "regression", d)
         },
         predict = function(m, rows) predict(m, rows)$.pred,
         oob = function(m) workflows::extract_fit_engine(m)$predictions),
    list(name = "workflow ranger formula probability",
         needs = c("workflows", "parsnip", "ranger"),
         fit = function() {
           fit_workflow(workflows::add_formula(workflows::workflow(),
                                               cls ~ a + f + o + k),
                        "ranger", "classification", d)
         },
         predict = function(m, rows) tidy_prob(predict(m, rows, type = "prob")),
         oob = function(m) workflows::extract_fit_engine(m)$predictions),
    list(name = "workflow randomForest variables regression",
         needs = c("workflows", "parsnip", "randomForest"),
         fit = function() {
           fit_workflow(workflows::add_variables(workflows::workflow(),
                                                 outcomes = y,
                                                 predictors = c(a, f, o, k)),
                        "randomForest", "regression", d)
         },
         predict = function(m, rows) predict(m, rows)$.pred,
         oob = function(m) workflows::extract_fit_engine(m)$predicted),
    list(name = "mlr3 ranger task regression",
         needs = c("mlr3", "mlr3learners", "ranger"),
         fit = function() {
           learner <- mlr3::lrn("regr.ranger", keep.inbag = TRUE,
                                num.trees = 25)
           learner$train(mlr3::as_task_regr(d[c(wrapped_predictors, "y")],
                                            target = "y"))
           learner
         },
         predict = function(m, rows) m$predict_newdata(rows)$response,
         oob = function(m) m$model$model$predictions),
    list(name = "mlr3 ranger task probability",
         needs = c("mlr3", "mlr3learners", "ranger"),
         fit = function() {
           learner <- mlr3::lrn("classif.ranger", keep.inbag = TRUE,
                                num.trees = 25, predict_type = "prob")
           learner$train(mlr3::as_task_classif(d[c(wrapped_predictors, "cls")],
                                               target = "cls"))
           learner
         },
         predict = function(m, rows) m$predict_newdata(rows)$prob,
         oob = function(m) m$model$predictions)
  )
}

# The case of wrapped_cases() of that name.
wrapped_case <- function(name) {
  cases <- wrapped_cases()
  cases[[match(name, vapply(cases, `[[`, "", "name"))]]
}

# A case's fit, grown once per session.
wrapped_fit <- function(case) {
  cached_forest(paste("wrapped", case$name), function() {
    set.seed(21)
    case$fit()
  })
}

skip_without <- function(packages) {
  for (p in packages) skip_if_not_installed(p)
}

# `a` and `b` compared after putting b's columns in a's order (classes).
wrapped_diff <- function(a, b) {
  a <- as.matrix(a)
  b <- as.matrix(b)
  if (!is.null(colnames(a)) && !is.null(colnames(b))) {
    b <- b[, colnames(a), drop = FALSE]
  }
  max(abs(unname(a) - unname(b)))
}

# A workflow (a recipe that rescales `a` and makes indicators of `f`, and a
# ranger forest) for tune's last_fit() and fit_resamples().
tune_workflow <- function(data) {
  recipe <- recipes::recipe(y ~ a + f + k, data)
  recipe <- recipes::step_dummy(recipes::step_normalize(recipe, a), f)
  spec <- parsnip::set_engine(
    parsnip::rand_forest(mode = "regression", trees = 20), "ranger",
    keep.inbag = TRUE, seed = 3, num.threads = 1)
  workflows::add_model(workflows::add_recipe(workflows::workflow(), recipe), spec)
}
