#' Feature contributions as a shapviz object
#'
#' Turns a `feature_contributions` result into the object of the shapviz
#' package, so that its whole gallery (`sv_waterfall()`, `sv_force()`,
#' `sv_importance()`, `sv_dependence()`, ...) works on the contributions.
#' The method is registered when shapviz is loaded.
#'
#' shapviz keeps one baseline for all rows, and its baseline plus a row's
#' values is the row's prediction. Out of bag, every row has its own
#' baseline (the mean root value of the trees it was out of bag in). Those
#' are folded in exactly: the shapviz baseline is the mean of the rows'
#' baselines, and one more column, `baseline_offset`, holds each row's
#' baseline minus that mean (its feature value, in `X`, is the row's own
#' baseline). Then the shapviz baseline plus the row's values is again the
#' prediction, to rounding. When all rows share one baseline (new data) no
#' column is added. Rows without contributions (never out of bag) are left
#' out, with a warning.
#'
#' @param object A `feature_contributions` result.
#' @param class For classification: `NULL` (the default) for an `mshapviz`
#'   object with one shapviz object per class, or one class (a label or
#'   number) for a single shapviz object.
#' @param ... Not used.
#' @return A `shapviz` object (regression, or one class), or an `mshapviz`
#'   object named by class.
#' @exportS3Method shapviz::shapviz
#' @examplesIf requireNamespace("shapviz", quietly = TRUE) && requireNamespace("randomForest", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(Sepal.Length ~ ., iris, ntree = 50,
#'                                  keep.inbag = TRUE)
#' fc <- feature_contributions(rf, iris)
#' sv <- shapviz::shapviz(fc)
#' shapviz::sv_waterfall(sv, row_id = 1)
#' shapviz::sv_importance(sv)
shapviz.feature_contributions <- function(object, class = NULL, ...) {
  if (!requireNamespace("shapviz", quietly = TRUE)) {
    kestrune_stop("shapviz", "the shapviz package is needed.")
  }
  one <- function(k) {
    parts <- shapviz_parts(object, k)
    shapviz::shapviz(parts$S, X = parts$X, baseline = parts$baseline)
  }
  if (object$model_type == "regression" || !is.null(class)) {
    return(one(class))
  }
  classes <- dimnames(object)[[3L]]
  shapviz::mshapviz(stats::setNames(lapply(classes, one), classes))
}

#' The pieces of one shapviz object: values, feature values and a baseline
#'
#' `S` (rows x predictors, plus `baseline_offset` when the rows' baselines
#' differ), `X` (the predictor values, plus the rows' baselines in that
#' column) and one `baseline`, such that `baseline + rowSums(S)` is the
#' prediction of each row with contributions.
#' @noRd
shapviz_parts <- function(object, class = NULL) {
  class <- if (object$model_type == "classification") {
    if (is.null(class)) dimnames(object)[[3L]][1L] else
      class_labels(dimnames(object)[[3L]], class, "shapviz", single = TRUE)
  } else {
    contribution_matrix(object, class, "shapviz")
    NULL
  }
  S <- contribution_matrix(object, class, "shapviz")
  baselines <- if (is.null(class)) object$baseline else object$baseline[, class]
  keep <- !is.na(baselines) & stats::complete.cases(S)
  if (!all(keep)) {
    warning(structure(class = c("kestrune_warning", "warning", "condition"),
      list(message = paste0("shapviz: ", sum(!keep), " rows without ",
                            "contributions (never out of bag) are left out."),
           call = NULL)))
  }
  S <- S[keep, , drop = FALSE]
  X <- object$x[keep, , drop = FALSE]
  baselines <- unname(baselines[keep])
  baseline <- mean(baselines)
  if (any(baselines != baselines[1L])) {
    S <- cbind(S, baseline_offset = baselines - baseline)
    X$baseline_offset <- baselines
  } else {
    baseline <- baselines[1L]
  }
  list(S = S, X = X, baseline = baseline)
}
