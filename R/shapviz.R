#' Feature contributions as a shapviz object
#'
#' Turns a `feature_contributions` result into the object of the shapviz
#' package, so that its whole gallery (`sv_waterfall()`, `sv_force()`,
#' `sv_importance()`, `sv_dependence()`, ...) works on the contributions.
#' The method is registered when shapviz is loaded.
#'
#' shapviz keeps one baseline for all rows, and its pictures read a row's
#' prediction as that baseline plus the row's values. On new data every row
#' has the forest's baseline, and shapviz's baseline plus a row's values is
#' its prediction. Out of bag, every row has its own baseline (the mean root
#' value of the trees it was out of bag in), and shapviz takes one number: its
#' baseline is then the mean of the rows' baselines, and each row's baseline
#' minus that mean (its offset, small, and smaller the more trees) is
#' * left out (`baseline_offset = FALSE`, the default), so that the pictures
#'   show only the predictors: shapviz's baseline plus a row's values is
#'   then the row's prediction minus its offset, and the waterfall and
#'   force plots end at that value rather than at the prediction;
#' * or kept as one more column, `baseline_offset` (`baseline_offset =
#'   TRUE`), whose feature value in `X` is the row's own baseline: shapviz's
#'   baseline plus the row's values is then its prediction, to rounding,
#'   and the pictures show the column as if it were a predictor.
#'
#' Rows without contributions (never out of bag) are left out, with a
#' warning.
#'
#' @param object A `feature_contributions` result.
#' @param class For classification: `NULL` (the default) for an `mshapviz`
#'   object with one shapviz object per class, or one class (a label or
#'   number) for a single shapviz object.
#' @param time For survival forests, in the same way: `NULL` for one shapviz
#'   object per time, or one of the result's times.
#' @param baseline_offset Out of bag: whether to keep each row's baseline
#'   offset as a column `baseline_offset`, so that shapviz's baseline plus
#'   a row's values is its prediction (`TRUE`), or to leave it out of the
#'   pictures (`FALSE`, the default). No effect on new data.
#' @param ... Not used: an unknown or misspelt argument is an error.
#' @return A `shapviz` object (regression, a result with one output, or the
#'   one class or time asked for), or an `mshapviz` object named by class or
#'   time.
#' @exportS3Method shapviz::shapviz
#' @examplesIf requireNamespace("shapviz", quietly = TRUE) && requireNamespace("randomForest", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(Sepal.Length ~ ., iris, ntree = 50,
#'                                  keep.inbag = TRUE)
#' fc <- feature_contributions(rf, iris)
#' sv <- shapviz::shapviz(fc)
#' shapviz::sv_waterfall(sv, row_id = 1)
#' shapviz::sv_importance(sv)
shapviz.feature_contributions <- function(object, ..., class = NULL,
                                          time = NULL, baseline_offset = FALSE) {
  local_caller("shapviz")
  # the arguments come after `...`, so that a misspelt name is refused
  # rather than matched to one in part
  check_dots_empty(..., .topic = "shapviz.feature_contributions")
  check_flag(baseline_offset, "baseline_offset")
  if (!requireNamespace("shapviz", quietly = TRUE)) {
    kestrune_stop("the shapviz package is needed.")
  }
  one <- function(class, time) {
    parts <- shapviz_parts(object, class, time, baseline_offset)
    shapviz::shapviz(parts$S, X = parts$X, baseline = parts$baseline)
  }
  if (!has_outputs(object) || one_output(object) || !is.null(class) ||
      !is.null(time)) {
    return(one(class, time))
  }
  outputs <- dimnames(object)[[3L]]
  survival <- object$model_type == "survival"
  shapviz::mshapviz(stats::setNames(lapply(outputs, function(k) {
    if (survival) one(NULL, k) else one(k, NULL)
  }), outputs))
}

#' The pieces of one shapviz object: values, feature values and a baseline
#'
#' `S` (rows x predictors), `X` (the predictor values) and one `baseline`,
#' the mean of the rows' baselines. With `offset` and rows whose baselines
#' differ, `S` has one more column, `baseline_offset` (each row's baseline
#' minus that mean; `X` holds the rows' baselines in it), and
#' `baseline + rowSums(S)` is the prediction of each row with
#' contributions; without, it is the prediction minus that offset.
#' @noRd
shapviz_parts <- function(object, class = NULL, time = NULL, offset = FALSE) {
  output <- output_label(object, class, time)
  S <- contribution_matrix(object, class, time)
  baselines <- output_baselines(object, output)
  keep <- !is.na(baselines) & stats::complete.cases(S)
  if (!all(keep)) {
    kestrune_warn(sum(!keep), " rows without contributions ",
                  "(never out of bag) are left out.")
  }
  S <- S[keep, , drop = FALSE]
  X <- object$x[keep, , drop = FALSE]
  baselines <- baselines[keep]
  baseline <- mean(baselines)
  if (all(baselines == baselines[1L])) {
    baseline <- baselines[1L]
  } else if (offset) {
    S <- cbind(S, baseline_offset = baselines - baseline)
    X$baseline_offset <- baselines
  }
  list(S = S, X = X, baseline = baseline)
}
