#' Kestrune: feature contributions for random forests
#'
#' Kestrune explains a fitted random forest one observation at a time. For
#' every tree in which an observation was out of bag, it follows the
#' observation from the root to a leaf and credits each change in node value
#' to the variable on which the parent node split. The credits are averaged
#' over those trees, so that the forest's mean root value plus an
#' observation's contributions gives the forest's prediction for it.
#'
#' The native entry point `Kestrune_recTree` is called with `.Call()`; it
#' fills the caller's contributions matrix in place and returns `NULL`.
#'
#' @keywords internal
#' @useDynLib Kestrune
#' @importFrom Rcpp evalCpp
"_PACKAGE"
