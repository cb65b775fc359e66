# Fits wrapped by caret, tidymodels (parsnip, workflows, tune) and mlr3. Each
# wrapper is unwrapped into its inner randomForest or ranger fit and a
# function that turns the user's rows into the rows that fit saw, using the
# wrapper's own preprocessing; the inner fit's converter does the rest.
# Outside this file a wrapper is only what unwrap_fit() returns, what a
# prepared forest keeps of it (wrapper_part()): its row function, grouping
# and words for messages, and what tells one fit from another (fit_key()).
#
# Conventions of the wrappers (checked against caret 6.0-93, parsnip 1.6.1,
# workflows 1.3.0, hardhat 1.4.3, recipes 1.4.0, tune 2.1.0, rsample 1.3.2,
# mlr3 1.8.0 and mlr3learners 0.16.0):
# * caret `train`: `finalModel` is the inner fit. The formula interface
#   (class "train.formula") keeps `terms`, `xlevels` and `contrasts`, and
#   fits on model.matrix() columns without the intercept (factors become
#   indicator columns); the x/y interface fits on the columns of `x`.
#   `preProcess` (if any) is applied to those columns before the fit sees
#   them. `finalModel$xNames` names the columns the fit saw, unless the
#   preprocessing made new ones (pca, ica). Method "ranger" fits ranger's
#   `dependent.variable.name = ".outcome"` interface on a data frame;
#   `trainingData$.outcome` (kept unless `returnData = FALSE`) is the
#   training response. Engine arguments pass through `train(...)`.
# * parsnip `model_fit`: `fit` is the inner fit. `rand_forest()` fits both
#   engines with the x/y interface on a data frame whose factors stay
#   factors. A formula fit keeps `preproc$terms` (and `xlevels`), and its new
#   rows go through parsnip's .convert_form_to_xy_new(); an x/y fit keeps
#   `preproc$x_names`. Engine arguments pass through set_engine().
# * workflows `workflow`: extract_fit_parsnip() gives the parsnip fit, which
#   was fitted with the x/y interface on the predictors of extract_mold();
#   hardhat::forge() with the mold's blueprint turns rows into those
#   predictors; forge(outcomes = TRUE) gives the outcome too, and the mold
#   keeps the training outcomes. A recipe's step_dummy() keeps, per factor,
#   its levels (attribute "values"), whether it was ordered (attribute
#   "dataClasses") and the naming function of the indicator columns; it
#   drops the first level unless `one_hot = TRUE`.
# * tune `last_fit` (a tibble of one row, also of classes
#   "resample_results" and "tune_results"): extract_workflow() gives the
#   workflow fitted on the split's training rows, `splits[[1]]` the split,
#   whose rsample::training() rows are the rows that workflow was fitted on
#   (with `add_validation_set = TRUE`, the split kept is one whose training
#   rows are those and the validation rows). Other tune results (fit_resamples(),
#   tune_grid()) keep no fitted workflow; extract_workflow() gives their
#   workflow, unfitted, when the control's `save_workflow` was TRUE, and
#   NULL otherwise.
# * mlr3 `Learner` (R6): `$model` is the ranger fit of "classif.ranger" and
#   `list(model = <ranger fit>)` for "regr.ranger"; ranger is fitted with
#   `dependent.variable.name` = the task's target on the task's data.
#   `state$feature_names` names the features, `state$train_task` the task.
#   Engine arguments are learner parameters, `lrn(id, keep.inbag = TRUE)`.
#
# A prepared forest keeps the wrapper's row function (see wrapper_part()),
# so each wrapper builds it from the few parts of its object it needs, not
# from the whole object with its own copy of the forest.

#' Unwrap a wrapped forest fit
#'
#' @param model A fitted model.
#' @param ... Passed to methods.
#' @return A list from [new_unwrapped_fit()]. The default method returns
#'   the model itself as the inner fit, with rows used as given.
#' @noRd
unwrap_fit <- function(model, ...) {
  UseMethod("unwrap_fit")
}

#' @export
unwrap_fit.default <- function(model, ...) {
  new_unwrapped_fit(model)
}

#' What unwrapping a fit gives
#'
#' @param fit The inner randomForest or ranger fit.
#' @param rows `function(rows, arg)` that turns the user's rows into
#'   the rows `fit` saw: `arg` is "data" (the training rows, given the row
#'   names and the rows the fit was given) or "newdata".
#' @param response `function(data)` giving the training response for the
#'   training rows `data` as the user passed them, or `NULL` where the inner
#'   fit finds its response itself.
#' @param groups The wrapper's mapping of the columns `fit` saw to the
#'   predictors the user passed: a character vector of group names named by
#'   column, or `NULL` where the wrapper made no new columns.
#' @param label The wrapper's name for messages ("caret", "parsnip",
#'   "workflow", "mlr3"), or `NULL` for a plain fit.
#' @param inbag_hint Where and how `keep.inbag = TRUE` passes through the
#'   wrapper, to follow "refit passing `keep.inbag = TRUE` through".
#' @param data The training rows the wrapper holds, as the user would pass
#'   them, taken when `data` is not given; `NULL` where it holds none.
#' @param kept `function(data)` giving those of the training rows `data`,
#'   as the user passed them, that the fit was grown on (caret's formula
#'   `na.action` drops some).
#' @noRd
new_unwrapped_fit <- function(fit, rows = function(rows, arg) rows,
                              response = function(data) NULL, groups = NULL,
                              label = NULL, inbag_hint = NULL, data = NULL,
                              kept = function(data) data) {
  list(fit = fit, rows = rows, response = response, groups = groups,
       label = label, inbag_hint = inbag_hint, data = data, kept = kept)
}

# The one check of the inner fit's class: a randomForest or ranger forest.
# `what` describes the wrapper's engine in its own words.
check_inner_fit <- function(fit, label, what, supported) {
  if (inherits(fit, c("randomForest", "ranger"))) return(invisible(fit))
  inner <- if (is.null(fit)) "no model" else
    paste0("a model of class ", paste(class(fit), collapse = "/"))
  kestrune_stop("`model` is ", wrapper_phrase(label), " ", what,
                ", which holds ", inner, "; supported: ", supported, ".")
}

# "a caret fit", "an mlr3 learner", ...: the wrapper in a message.
wrapper_phrase <- function(label) {
  switch(label, workflow = "a fitted workflow", mlr3 = "an mlr3 learner",
         paste0("a ", label, " fit"))
}

# Turns an error of a wrapper's own preprocessing into one of ours.
with_wrapper_errors <- function(label, arg, code) {
  tryCatch(code, error = function(e) {
    if (inherits(e, "kestrune_error")) stop(e)
    kestrune_stop("`", arg, "` does not go through the ", label,
                  " preprocessing of `model`: ", conditionMessage(e))
  })
}

# The wrapper's rows as a plain data frame with the row names of the rows
# the user passed (none when those had automatic ones), or with none at all
# when `names` is FALSE, for training rows that the inner fit saw without
# them.
plain_rows <- function(rows, given, names = TRUE) {
  rows <- as.data.frame(rows, stringsAsFactors = FALSE, optional = TRUE)
  given_names <- if (is.data.frame(given)) {
    if (.row_names_info(given) > 0L) row.names(given)
  } else if (!is.null(dim(given))) {
    rownames(given)
  }
  if (nrow(rows) == NROW(given)) {
    if (names && !is.null(given_names)) {
      row.names(rows) <- given_names
    } else {
      attr(rows, "row.names") <- .set_row_names(nrow(rows))
    }
  }
  rows
}

# --- caret ----------------------------------------------------------------

#' @export
unwrap_fit.train <- function(model, ...) {
  check_inner_fit(model$finalModel, "caret",
                  paste0("of method \"", model$method, "\""),
                  "the methods \"rf\" (randomForest) and \"ranger\"")
  new_unwrapped_fit(
    model$finalModel,
    rows = caret_row_function(model),
    response = function(data) caret_response(model, data),
    groups = caret_groups(model),
    kept = function(data) caret_drop(caret_drop_parts(model), data),
    label = "caret",
    inbag_hint = "caret: `train(..., keep.inbag = TRUE)`"
  )
}

# The function that turns rows into those caret hands the inner fit, made
# from the parts of `model` it needs.
caret_row_function <- function(model) {
  parts <- list(formula = inherits(model, "train.formula"),
                terms = model$terms, xlevels = model$xlevels,
                contrasts = model$contrasts, preProcess = model$preProcess,
                names = model$finalModel$xNames,
                dropped = model$na.action, n_fit = caret_fit_rows(model))
  rm(model)   # the function keeps this frame: not the model's forest
  function(rows, arg) caret_rows(parts, rows, arg)
}

# The rows as caret's predict() hands them to the inner fit: the formula's
# model matrix or the columns of `x`, then the fit's preProcess. Training
# rows lose those that the formula's na.action dropped, and take the row
# names caret gave them (make.names()), which the inner fit keeps.
caret_rows <- function(parts, rows, arg) {
  with_wrapper_errors("caret", arg, {
    if (arg == "data") rows <- caret_drop(parts, rows)
    given <- rows
    if (parts$formula) {
      rows <- formula_matrix(parts$terms, rows, parts$xlevels,
                             parts$contrasts, arg)
    }
    rows <- plain_rows(rows, given)
    preprocess <- parts$preProcess
    names <- parts$names
    if (!is.null(names) && is.null(preprocess$method$pca) &&
        is.null(preprocess$method$ica)) {
      check_columns(rows, names, arg)
      rows <- rows[names]
    }
    if (!is.null(preprocess)) {
      # a prepared forest read back in a session without caret loaded
      requireNamespace("caret", quietly = TRUE)
      rows <- stats::predict(preprocess, rows)
    }
    rows <- plain_rows(rows, given)
    if (arg == "data" && .row_names_info(rows) > 0L) {
      row.names(rows) <- make.names(row.names(rows), unique = TRUE)
    }
    rows
  })
}

# The rows the inner fit of a caret fit was grown on.
caret_fit_rows <- function(model) {
  fit <- model$finalModel
  if (inherits(fit, "ranger")) fit$num.samples else length(fit$y)
}

# What caret_drop() needs of a caret fit.
caret_drop_parts <- function(model) {
  list(dropped = model$na.action, n_fit = caret_fit_rows(model))
}

# Training rows (or their response) without those that the formula's
# na.action dropped before the fit, when they are all there: caret keeps
# all of them in its training data.
caret_drop <- function(parts, x) {
  dropped <- parts$dropped
  if (is.null(dropped) || NROW(x) != parts$n_fit + length(dropped)) return(x)
  dropped <- as.integer(dropped)
  if (is.null(dim(x))) x[-dropped] else x[-dropped, , drop = FALSE]
}

# The training response: the formula's response of the rows given, or the
# one caret kept with its training data. For a formula fit that column holds
# the response variable as it was, so it serves only when the formula's
# response is a plain variable (not log(y), say).
caret_response <- function(model, data) {
  parts <- caret_drop_parts(model)
  if (inherits(model, "train.formula")) {
    response <- formula_response(model$terms, data, "caret")
    if (!is.null(response)) return(caret_drop(parts, response))
    terms <- model$terms
    plain <- attr(terms, "response") == 1L &&
      is.name(attr(terms, "variables")[[2L]])
    if (!plain) return(NULL)
  }
  caret_drop(parts, model$trainingData$.outcome)
}

caret_groups <- function(model) {
  if (!inherits(model, "train.formula")) return(NULL)
  formula_groups(model$terms, model$xlevels, model$contrasts)
}

# --- formulas (caret's and parsnip's) --------------------------------------

# The model matrix of `rows` under the predictor side of `terms`, without the
# intercept; its "assign" attribute gives each column's term.
formula_matrix <- function(terms, rows, xlevels, contrasts, arg) {
  terms <- stats::delete.response(terms)
  rows <- as.data.frame(rows, stringsAsFactors = FALSE, optional = TRUE)
  check_columns(rows, all.vars(terms), arg)
  frame <- stats::model.frame(terms, rows, na.action = stats::na.pass,
                              xlev = xlevels)
  classes <- attr(terms, "dataClasses")
  if (!is.null(classes)) stats::.checkMFClasses(classes, frame)
  m <- stats::model.matrix(terms, frame, contrasts.arg = contrasts)
  keep <- colnames(m) != "(Intercept)"
  assign <- attr(m, "assign")[keep]
  m <- m[, keep, drop = FALSE]
  attr(m, "assign") <- assign
  m
}

# Each model-matrix column of a formula fit named by its term ("Species"
# for "Speciesversicolor"), worked out on one made-up row that has every
# factor's first level; NULL when such a row cannot be made (terms such as
# poly() need more rows).
formula_groups <- function(terms, xlevels, contrasts) {
  terms <- stats::delete.response(terms)
  classes <- attr(terms, "dataClasses")
  vars <- all.vars(terms)
  one <- lapply(vars, function(v) {
    levels <- xlevels[[v]]
    if (!is.null(levels)) {
      return(factor(levels[1L], levels = levels,
                    ordered = identical(unname(classes[v]), "ordered")))
    }
    if (identical(unname(classes[v]), "logical")) FALSE else 1
  })
  row <- structure(one, names = vars, row.names = 1L, class = "data.frame")
  m <- tryCatch(formula_matrix(terms, row, xlevels, contrasts, "data"),
                error = function(e) NULL)
  if (is.null(m)) return(NULL)
  stats::setNames(attr(terms, "term.labels")[attr(m, "assign")], colnames(m))
}

# The response of a formula fit, from the training rows; NULL when they
# lack the response's columns.
formula_response <- function(terms, data, label) {
  response <- attr(terms, "response")
  if (response == 0L) return(NULL)
  vars <- all.vars(attr(terms, "variables")[[response + 1L]])
  if (!all(vars %in% colnames(data))) return(NULL)
  with_wrapper_errors(label, "data", {
    frame <- stats::model.frame(terms, as.data.frame(data), na.action =
                                  stats::na.pass)
    stats::model.response(frame)
  })
}

# --- parsnip ----------------------------------------------------------------

#' @export
unwrap_fit.model_fit <- function(model,
                                 label = "parsnip", ...) {
  engine <- model$spec$engine
  check_inner_fit(model$fit, label,
                  paste0("with engine \"", engine, "\""),
                  paste("rand_forest() with the \"randomForest\" or",
                        "\"ranger\" engine"))
  preproc <- model$preproc
  new_unwrapped_fit(
    model$fit,
    rows = parsnip_row_function(preproc, label),
    response = function(data) {
      if (!is.null(preproc$terms) && !is.null(data)) {
        formula_response(preproc$terms, data, label)
      }
    },
    label = label,
    inbag_hint = paste0(if (label == "workflow") "the workflow's model" else
                          "parsnip", ": `set_engine(\"", engine,
                        "\", keep.inbag = TRUE)`")
  )
}

parsnip_row_function <- function(preproc, label) {
  force(preproc)
  force(label)
  function(rows, arg) parsnip_rows(preproc, rows, arg, label)
}

# The rows as parsnip's predict() hands them to the engine: through the
# formula of a formula fit, or the columns of an x/y fit.
parsnip_rows <- function(preproc, rows, arg, label) {
  with_wrapper_errors(label, arg, {
    given <- rows
    if (!is.null(preproc$terms)) {
      rows <- parsnip::.convert_form_to_xy_new(preproc, rows)$x
    } else if (!is.null(preproc$x_names)) {
      rows <- as.data.frame(rows, stringsAsFactors = FALSE, optional = TRUE)
      check_columns(rows, preproc$x_names, arg)
      rows <- rows[preproc$x_names]
    }
    plain_rows(rows, given)
  })
}

# --- workflows --------------------------------------------------------------

#' @export
unwrap_fit.workflow <- function(model, ...) {
  if (!workflows::is_trained_workflow(model)) {
    kestrune_stop("`model` is a workflow that has not been fitted; ",
                  "fit it first with `fit(workflow, data)`.")
  }
  unwrapped <- unwrap_fit(workflows::extract_fit_parsnip(model),
                          label = "workflow")
  mold <- workflows::extract_mold(model)
  unwrapped$rows <- workflow_row_function(mold, unwrapped$rows)
  unwrapped$response <- function(data) workflow_response(mold, data)
  unwrapped$groups <- recipe_groups(model, names(mold$predictors))
  unwrapped
}

# Rows through the workflow's blueprint (hardhat::forge()), then as its
# parsnip fit hands them to the engine. The engine saw the training rows
# without row names (hardhat's tibbles keep none).
#
# The training rows are those of the mold, which is what the fit saw, and
# they must give its predictors (and its outcome, when they hold it): see
# workflow_training_rows(). A recipe whose steps skip new data (`skip =
# TRUE`) forges other predictors from them than it molded; they are then
# taken when the recipe, prepared again on them, molds them to the mold's
# predictors.
workflow_row_function <- function(mold, engine_rows) {
  force(mold)
  force(engine_rows)
  blueprint <- mold$blueprint
  function(rows, arg) {
    predictors <- if (arg == "data") {
      workflow_training_rows(mold, rows)
    } else {
      with_wrapper_errors("workflow", arg,
                          hardhat::forge(rows, blueprint)$predictors)
    }
    engine_rows(plain_rows(predictors, rows, names = arg != "data"), arg)
  }
}

# The mold's predictors when `rows` are the rows the workflow was fitted
# on: they forge to those predictors (and to its outcome, where they hold
# its columns), or, for a recipe, molded afresh give them (a step skipped
# on new data, an imputation that differs between prepared and new rows).
# Other rows are refused.
workflow_training_rows <- function(mold, rows) {
  with_outcome <- all(names(mold$outcomes) %in% colnames(rows))
  forged <- with_wrapper_errors("workflow", "data", hardhat::forge(
    rows, mold$blueprint, outcomes = with_outcome))
  if (molds_alike(forged, mold, with_outcome) ||
      molds_alike(remold(mold, rows), mold, with_outcome)) {
    return(mold$predictors)
  }
  stop_not_training_rows(": through the workflow's preprocessing ",
                         "they give other predictors",
                         if (with_outcome) " or another outcome",
                         " than those the model was fitted on.")
}

# Whether a forged or molded `made` holds the predictors of `mold` (and its
# outcome, if `with_outcome`).
molds_alike <- function(made, mold, with_outcome) {
  !is.null(made) && same_frame(made$predictors, mold$predictors) &&
    (!with_outcome || same_frame(made$outcomes, mold$outcomes))
}

# The predictors and outcome that the workflow's recipe, prepared afresh
# on `rows`, gives them (its steps that skip new data included); NULL for
# another blueprint, or rows the recipe cannot be prepared on.
remold <- function(mold, rows) {
  recipe <- mold$blueprint$recipe
  if (!inherits(recipe, "recipe")) return(NULL)
  tryCatch({
    prepared <- recipes::prep(recipe, training = rows, fresh = TRUE,
                              retain = TRUE)
    baked <- recipes::bake(prepared, new_data = NULL)
    list(predictors = baked[names(mold$predictors)],
         outcomes = baked[names(mold$outcomes)])
  }, error = function(e) NULL)
}

# Whether two data frames hold the same columns and values.
same_frame <- function(a, b) {
  identical(dim(a), dim(b)) && identical(names(a), names(b)) &&
    isTRUE(all.equal(as.data.frame(a), as.data.frame(b),
                     check.attributes = FALSE, tolerance = 1e-12))
}

# The training outcome: the mold's, which is what the fit saw (after any
# outcome step, skipped on new data or not); the rows are held to it by
# the row function. A mold of several outcome columns gives none.
workflow_response <- function(mold, data) {
  outcomes <- mold$outcomes
  if (ncol(outcomes) == 1L) outcomes[[1L]]
}

# The indicator columns of a recipe's step_dummy() steps named by the factor
# they came from, among the columns the model saw. A factor whose column the
# step kept (`keep_original_cols = TRUE`) is in its own group too.
recipe_groups <- function(model, columns) {
  recipe <- tryCatch(workflows::extract_recipe(model), error = function(e) NULL)
  if (is.null(recipe)) return(NULL)
  groups <- character(0)
  for (step in recipe$steps) {
    if (!inherits(step, "step_dummy") || !isTRUE(step$trained)) next
    for (var in names(step$levels)) {
      levels <- step$levels[[var]]
      values <- attr(levels, "values")
      used <- if (isTRUE(step$one_hot)) values else values[-1L]
      ordered <- identical(unname(attr(levels, "dataClasses")), "ordered")
      made <- c(var, step$naming(var, used, ordered))
      groups[made] <- var
    }
  }
  groups <- groups[names(groups) %in% columns]
  if (length(groups) == 0L) NULL else groups
}

# --- tune -------------------------------------------------------------------

#' @export
unwrap_fit.last_fit <- function(model, ...) {
  workflow <- tryCatch(tune::extract_workflow(model), error = function(e) NULL)
  if (!inherits(workflow, "workflow")) {
    kestrune_stop("`model` is a last_fit() result that holds no fitted ",
                  "workflow; pass the workflow fitted on the training rows.")
  }
  unwrapped <- unwrap_fit(workflow)
  unwrapped$data <- last_fit_training(model, workflow)
  unwrapped
}

# The rows the workflow of a last_fit() result was fitted on: its split's
# training rows (with add_validation_set = TRUE, last_fit() keeps a split
# whose training rows hold the validation rows too); NULL when they are not
# the mold's number of rows.
last_fit_training <- function(model, workflow) {
  split <- model$splits[[1L]]
  if (!inherits(split, "rsplit")) return(NULL)
  training <- rsample::training(split)
  n <- nrow(workflows::extract_mold(workflow)$predictors)
  if (nrow(training) == n) training
}

#' @export
unwrap_fit.tune_results <- function(model, ...) {
  kestrune_stop("`model` is a tune result of resampling or tuning ",
                "(fit_resamples(), tune_grid(), ...), which keeps no fitted ",
                "model. Explain a workflow fitted on the training rows, ",
                "`fit(tune::extract_workflow(model), data)` (the result keeps ",
                "its workflow when made with `control = ",
                "control_resamples(save_workflow = TRUE)` or control_grid(); ",
                "after tuning, finalize it with tune::finalize_workflow() and ",
                "tune::select_best() first), or a last_fit() result.")
}

# --- mlr3 -------------------------------------------------------------------

#' @export
unwrap_fit.Learner <- function(model, ...) {
  id <- model$id
  fit <- model$model
  if (is.null(fit)) {
    kestrune_stop("`model` is an mlr3 learner (\"", id, "\") that has ",
                  "not been trained; train it first with `$train(task)`.")
  }
  if (is.list(fit) && inherits(fit$model, c("randomForest", "ranger"))) {
    fit <- fit$model
  }
  check_inner_fit(fit, "mlr3", paste0("\"", id, "\""),
                  paste("learners whose model is a ranger or randomForest",
                        "forest, such as \"regr.ranger\" and",
                        "\"classif.ranger\""))
  features <- model$state$feature_names
  target <- model$state$train_task$target_names
  if (is.null(target)) target <- fit$dependent.variable.name
  new_unwrapped_fit(
    fit,
    rows = mlr3_row_function(features),
    response = function(data) mlr3_response(data, target),
    label = "mlr3",
    inbag_hint = paste0("the learner: `lrn(\"", id,
                        "\", keep.inbag = TRUE)`")
  )
}

# An mlr3 learner is an environment that training changes in place; its
# trained state is a new list each time it is trained, which tells one
# training from another (see session_forest()).
#' @export
fit_key.Learner <- function(model) model$state

mlr3_row_function <- function(features) {
  force(features)
  function(rows, arg) mlr3_rows(rows, features, arg)
}

# The feature columns of a data frame or an mlr3 Task.
mlr3_rows <- function(rows, features, arg) {
  given <- rows
  if (inherits(rows, "Task")) rows <- rows$data(cols = rows$feature_names)
  if (is.null(dim(rows))) {
    kestrune_stop("`", arg, "` must be a data frame, a matrix or an ",
                  "mlr3 task.")
  }
  rows <- as.data.frame(rows, stringsAsFactors = FALSE, optional = TRUE)
  check_columns(rows, features, arg, "feature")
  plain_rows(rows[features], given)
}

mlr3_response <- function(data, target) {
  if (inherits(data, "Task")) return(data$truth())
  if (length(target) == 1L && target %in% colnames(data)) {
    return(if (is.data.frame(data)) data[[target]] else data[, target])
  }
  NULL
}

# --- the shared path ---------------------------------------------------------

# A wrapped fit's inner forest lacks the in-bag counts it needs: say how to
# keep them through that wrapper. A randomForest regression forest needs
# them only out of bag; classification and ranger forests always do. Plain
# fits are left to their converters.
check_wrapped_inbag <- function(unwrapped, oob) {
  if (is.null(unwrapped$label)) return(invisible())
  fit <- unwrapped$fit
  ranger <- inherits(fit, "ranger")
  has <- !is.null(if (ranger) fit$inbag.counts else fit$inbag)
  classification <- identical(fit$type, "classification")
  if (has || !(ranger || oob || classification)) return(invisible())
  why <- if (ranger) "from which the node values are computed" else
    if (classification) "which class probabilities need" else
      "which out-of-bag contributions need"
  kestrune_stop("`model` is ", wrapper_phrase(unwrapped$label),
                " whose ", if (ranger) "ranger" else "randomForest",
                " forest has no in-bag counts, ", why, "; refit ",
                inbag_advice(unwrapped), ".")
}

# How to refit with in-bag counts: directly, or through the wrapper.
inbag_advice <- function(unwrapped) {
  if (is.null(unwrapped$inbag_hint)) return("with `keep.inbag = TRUE`")
  paste0("passing `keep.inbag = TRUE` through ", unwrapped$inbag_hint)
}

# The training response of a wrapped fit, from the wrapper or the rows
# given; NULL for plain fits, which find it themselves.
wrapped_response <- function(unwrapped, data) {
  y <- unwrapped$response(data)
  # ranger forests take their node values from the training response
  if (is.null(y) && !is.null(unwrapped$label) &&
      inherits(unwrapped$fit, "ranger")) {
    kestrune_stop("`data` does not hold the training response of ",
                  wrapper_phrase(unwrapped$label), "; pass it as `y`.")
  }
  y
}

# What a prepared forest keeps of its wrapper for later calls: the row
# function, the grouping and the words for messages; NULL for plain fits.
wrapper_part <- function(unwrapped) {
  if (is.null(unwrapped$label)) return(NULL)
  unwrapped[c("rows", "groups", "label", "inbag_hint")]
}
