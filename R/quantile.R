# grf quantile forests: the quantile levels a call explains, grf's own
# predictions that settle comparisons with a level that rounding could turn,
# and the memory the statistics take.
#
# A quantile forest's statistics are the indicators 1{y <= u} at each
# distinct training outcome u but the largest (whose indicator is always 1)
# and the weight 1; their ratios are the forest's weighted distribution
# function F(x)(u). The rule (combine.R, split_quantiles()) takes each level
# tau in turn: the quantile is the first u with F(x)(u) >= tau, and the
# baseline q0 the same rule on the root values. A comparison of F(x)(u) with
# tau that is within rounding (`quantile_tie`) could fall the other way in
# grf's own arithmetic (it adds the forest weights sample by sample, in
# order of outcome and then of sample), so such rows take grf's predict()
# when the call has it (`target`) and are refused when it has not.

# Comparisons of a distribution function with a level this close are ties.
quantile_tie <- 1e-10

# The largest number of statistic cells (statistics x nodes x trees, or
# statistics x rows x predictors for a call's sums) a quantile forest may
# take: 5e7 doubles, 400 MB.
quantile_budget <- 5e7

# Refuses statistics of `cells` doubles beyond the budget.
check_quantile_budget <- function(k, cells, what, fun) {
  if (cells <= quantile_budget) return(invisible())
  kestrune_stop(fun, "`model` is a quantile_forest with ", k, " distinct ",
                "outcomes, one statistic each: ", what, " would take ",
                format(cells * 8 / 1e9, digits = 3), " GB (", format(cells),
                " numbers), more than the ", quantile_budget * 8 / 1e9,
                " GB allowed; fit the forest on a rounded outcome (fewer ",
                "distinct values), with fewer trees or a larger ",
                "min.node.size, or explain fewer rows at a time.")
}

# The levels a call asks for: `quantiles`, by default those of the forest
# (`default`), each strictly between 0 and 1.
quantile_levels <- function(quantiles, default, fun) {
  if (is.null(quantiles)) return(default)
  if (!is.numeric(quantiles) || length(quantiles) == 0L ||
      anyNA(quantiles) || any(quantiles <= 0 | quantiles >= 1)) {
    kestrune_stop(fun, "`quantiles` must be numbers strictly between 0 and ",
                  "1 (quantile levels, such as c(0.1, 0.5, 0.9)); leave it ",
                  "out for the forest's own quantiles.")
  }
  as.double(quantiles)
}

# Labels of quantile levels, as the outputs are named.
quantile_labels <- function(levels) {
  paste("quantile", signif(levels, 15L))
}

# The forest of one call: its levels, labels and, when the call has grf's
# predictions (rows x levels), those.
quantile_view <- function(forest, quantiles, target, fun) {
  rule <- forest$combine$quantile
  levels <- quantile_levels(quantiles, rule$default, fun)
  rule$levels <- levels
  rule$target <- target
  forest$combine$quantile <- rule
  forest$classes <- quantile_labels(levels)
  forest$fingerprint <- forest_fingerprint(forest)
  forest
}

# grf's predictions at the levels, on the rows a call explains (out of bag
# when `newdata` is NULL), or NULL when predict() does not take the rows
# (the explanation then says what is wrong with them).
grf_quantile_predictions <- function(model, newdata, levels, names) {
  if (!is.null(newdata) && !is.null(colnames(newdata)) &&
      all(names %in% colnames(newdata))) {
    newdata <- newdata[, names, drop = FALSE]
  }
  tryCatch({
    p <- stats::predict(model, newdata, quantiles = levels,
                        num.threads = 1L)$predictions
    matrix(as.double(p), ncol = length(levels))
  }, error = function(e) NULL)
}

# feature_contributions() on a grf quantile forest: the forest prepared (or
# kept from the session), the levels asked for, grf's predictions on the
# rows to settle ties.
explain_quantile_forest <- function(model, data, newdata, y, na_action,
                                    progress, group, times, output,
                                    quantiles, ...) {
  fun <- "feature_contributions"
  check_dots_empty(fun, ...)
  check_flag(progress, "progress", fun)
  check_na_action(na_action, fun)
  request <- survival_request(times, output, fun)
  levels <- quantile_levels(quantiles, model$quantiles.orig, fun)
  oob <- is.null(newdata)
  forest <- with_preparation_progress(
    progress, session_forest(model, data, y, fun, oob = oob, request = request))
  rows <- if (oob) nrow(forest$training$x) else NROW(newdata)
  check_quantile_budget(length(forest$combine$quantile$values),
                        as.double(rows) * length(forest$predictors$names) *
                          length(forest$values), "the sums of these rows", fun)
  target <- grf_quantile_predictions(model, newdata, levels,
                                     forest$predictors$names)
  forest <- quantile_view(forest, levels, target, fun)
  explain_prepared(forest, newdata, na_action, progress, fun, group = group)
}

# `quantiles` given for a forest that is no quantile forest.
refuse_quantiles <- function(quantiles, fun) {
  if (!is.null(quantiles)) {
    kestrune_stop(fun, "`quantiles` applies only to grf quantile forests; ",
                  "leave it out for this model.")
  }
}
