#' Kestrune: feature contributions for random forests
#'
#' Kestrune explains a fitted random forest one observation at a time. For
#' every tree in which an observation was out of bag, it follows the
#' observation from the root to a leaf and credits each change in node value
#' to the variable on which the parent node split. The credits are averaged
#' over those trees, so that the forest's mean root value plus an
#' observation's contributions gives the forest's prediction for it.
#'
#' The vignette, `vignette("explaining-a-random-forest", package =
#' "Kestrune")`, walks through a whole analysis: fitting and explaining,
#' the pictures and interactions, classification, forests fitted through
#' caret, tidymodels and mlr3, grouping predictors, and parallel work.
#'
#' @section Main functions:
#' * [feature_contributions()] explains rows of a randomForest or ranger
#'   ([feature_contributions.ranger()]) forest, out of bag or new;
#'   [feature_contributions-wrappers] for forests fitted through caret,
#'   tidymodels (parsnip, workflows, tune's `last_fit()`) and mlr3, and
#'   [feature_groups()] for how their columns group into your predictors.
#' * [prepare_forest()] converts and checks a forest once for many calls.
#' * The result: [print()][print.feature_contributions()], [summary()][summary.feature_contributions()],
#'   [`[`][feature_contributions-subset], [rbind()][rbind.feature_contributions()],
#'   [as.data.frame()][as.data.frame.feature_contributions()];
#'   pictures with [plot()][plot.feature_contributions()] (base graphics),
#'   [autoplot()][autoplot.feature_contributions()] (ggplot2) and shapviz
#'   ([shapviz.feature_contributions()]).
#' * [interactions()], which predictors interact, read from the
#'   contributions.
#' * [mdi_oob()], the debiased out-of-bag mean decrease in impurity.
#'
#' The native entry point `Kestrune_recTree` is called with `.Call()`; it
#' fills the caller's contributions matrix in place and returns `NULL`.
#'
#' @useDynLib Kestrune
#' @importFrom Rcpp evalCpp
"_PACKAGE"
