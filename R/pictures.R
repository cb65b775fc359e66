# What the pictures draw: the output explained, the predictors shown, and the
# numbers of every picture (bars, points, colours), apart from how plot.R and
# autoplot.R draw them.

# The class a picture explains: the one asked for, else the predicted class
# (the one of largest probability for the most rows). NULL for regression.
picture_class <- function(x, class, rows = seq_len(nrow(x)), fun) {
  if (x$model_type == "regression") {
    contribution_matrix(x, class, fun)
    return(NULL)
  }
  classes <- dimnames(x)[[3L]]
  if (!is.null(class)) {
    return(class_labels(classes, class, fun, single = TRUE))
  }
  prediction <- x$prediction[rows, , drop = FALSE]
  prediction <- prediction[stats::complete.cases(prediction), , drop = FALSE]
  if (nrow(prediction) == 0L) return(classes[1L])
  votes <- tabulate(max.col(prediction, ties.method = "first"), length(classes))
  classes[which.max(votes)]
}

# The predictors to show: `vars` in order of importance, or the `max_vars`
# most important. `importance` is a named vector (mean |contribution|).
# Returns them with the number of predictors in all.
picture_vars <- function(importance, vars, max_vars, fun = "plot") {
  all_vars <- names(importance)
  ranked <- names(sort(importance, decreasing = TRUE, na.last = TRUE))
  if (is.null(vars)) {
    check_count(max_vars, "max_vars", fun)
    vars <- utils::head(ranked, max_vars)
  } else {
    if (is.numeric(vars)) {
      if (any(is.na(vars) | vars < 1 | vars > length(all_vars))) {
        kestrune_stop(fun, "`vars` numbers must lie in 1..", length(all_vars), ".")
      }
      vars <- all_vars[vars]
    }
    unknown <- setdiff(vars, all_vars)
    if (!is.character(vars) || length(unknown) > 0L) {
      kestrune_stop(fun, "`vars` names no predictors of the result: ",
                    paste(unknown, collapse = ", "), ".")
    }
    vars <- intersect(ranked, vars)
  }
  if (length(vars) == 0L) kestrune_stop(fun, "`vars` selects no predictor.")
  list(shown = vars, total = length(all_vars))
}

check_count <- function(n, name, fun) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != floor(n)) {
    kestrune_stop(fun, "`", name, "` must be one whole number >= 1.")
  }
}

# What the dependence and beeswarm pictures need: the class explained, its
# contributions and the predictors to show.
picture_setup <- function(x, vars, class, max_vars, fun) {
  class <- picture_class(x, class, fun = fun)
  contributions <- contribution_matrix(x, class, fun)
  picked <- picture_vars(mean_abs(contributions), vars,
                         if (is.null(max_vars)) 12L else max_vars, fun)
  list(class = class, contributions = contributions, shown = picked$shown,
       total = picked$total)
}

check_color_by <- function(x, color_by, fun) {
  if (!is.null(color_by) && (!is.character(color_by) ||
      length(color_by) != 1L || !color_by %in% names(x$x))) {
    kestrune_stop(fun, "`color_by` must name one predictor of the result.")
  }
}

# The bars of one row's waterfall, checked, with what the picture says of
# them.
waterfall_of <- function(x, row, class, max_vars, digits, fun) {
  if (length(row) != 1L) kestrune_stop(fun, "`row` must be one row.")
  if (is.numeric(row) && !is.na(row) && (row < 1 || row != round(row))) {
    kestrune_stop(fun, "`row` must be a row number in 1..", nrow(x),
                  " or a row name.")
  }
  i <- row_positions(x, row, fun, "`row`")
  class <- picture_class(x, class, i, fun)
  contributions <- contribution_matrix(x, class, fun)[i, ]
  baseline <- if (is.null(class)) x$baseline[i] else x$baseline[i, class]
  if (anyNA(contributions) || is.na(baseline)) {
    kestrune_stop(fun, "row ", row, " has no contributions (it was never ",
                  "out of bag).")
  }
  if (is.null(max_vars)) max_vars <- 10L
  check_count(max_vars, "max_vars", fun)
  bars <- waterfall_bars(x$x[i, , drop = FALSE], contributions, baseline,
                         max_vars, digits)
  bars$text <- trimws(formatC(signif(bars$contribution, digits), format = "fg",
                              digits = digits, flag = "+"))
  prediction <- bars$end[nrow(bars)]
  list(bars = bars, baseline = unname(baseline), prediction = prediction,
       ends = vapply(c(baseline, prediction), format, character(1),
                     digits = digits),
       title = paste0("Row ", row_label(x, i), ": contributions to ",
                      explained_label(class)))
}

# "12 of 13 predictors shown", or NULL when all are.
shown_note <- function(shown, total) {
  if (shown >= total) return(NULL)
  paste(shown, "of", total, "predictors shown")
}

# Title words for the output explained.
explained_label <- function(class) {
  if (is.null(class)) "the prediction" else
    paste0("the probability of ", class)
}

# Positions 0..1 of a predictor's values from low to high: ranks of
# numbers, level order of factors, FALSE before TRUE; NA stays NA.
value_positions <- function(v) {
  codes <- as.double(if (is.factor(v)) as.integer(v) else v)
  known <- !is.na(codes)
  if (is.numeric(v)) codes[known] <- rank(codes[known])
  out <- rep(NA_real_, length(codes))
  if (!any(known)) return(out)
  span <- range(codes[known])
  out[known] <- if (span[1L] == span[2L]) 0.5 else
    (codes[known] - span[1L]) / (span[2L] - span[1L])
  out
}

# The bars of a waterfall, largest first, from the baseline on; past
# `max_vars` the smallest are folded into one.
waterfall_bars <- function(values, contributions, baseline, max_vars,
                           digits) {
  order <- order(abs(contributions), decreasing = TRUE)
  vars <- names(contributions)[order]
  labels <- vapply(vars, function(v) {
    value <- values[[v]]
    shown <- if (is.factor(value) || is.logical(value)) as.character(value)
      else format(value, digits = digits)
    paste(v, "=", shown)
  }, character(1))
  amounts <- unname(contributions[order])
  if (length(amounts) > max_vars) {
    keep <- seq_len(max_vars - 1L)
    folded <- length(amounts) - length(keep)
    labels <- c(labels[keep], paste(folded, if (folded == 1L)
      "other predictor" else "other predictors"))
    amounts <- c(amounts[keep], sum(amounts[-keep]))
  }
  end <- baseline + cumsum(amounts)
  data.frame(label = unname(labels), contribution = amounts,
             start = end - amounts, end = end, stringsAsFactors = FALSE)
}

# The row's name, or its number for automatic row names.
row_label <- function(x, i) {
  names <- dimnames(x)[[1L]]
  if (is.null(names)) i else names[i]
}

# The bars of an importance chart (predictors x classes, or one column)
# with what the chart says of them.
importance_of <- function(x, vars, class, max_vars, fun) {
  importance <- importance_table(x, class, fun)
  picked <- picture_vars(rowSums(importance), vars,
                         if (is.null(max_vars)) 12L else max_vars, fun)
  stacked <- x$model_type == "classification" && is.null(class)
  list(heights = importance[picked$shown, , drop = FALSE], stacked = stacked,
       title = paste0("Mean |contribution| to ", if (stacked)
         "each class's probability" else
           explained_label(picture_class(x, class, fun = fun))),
       note = shown_note(length(picked$shown), picked$total))
}

# Mean |contribution|: predictors x classes, or one column for regression
# or for the one class asked for.
importance_table <- function(x, class, fun) {
  if (x$model_type == "classification" && is.null(class)) {
    return(apply(abs(x$contributions), c(2L, 3L), mean, na.rm = TRUE))
  }
  class <- picture_class(x, class, fun = fun)
  matrix(mean_abs(contribution_matrix(x, class, fun)), ncol = 1L,
         dimnames = list(dimnames(x)[[2L]], if (is.null(class)) "" else class))
}

# The points of a beeswarm: one row of points per predictor shown (the
# first at the top), spread apart where they crowd, with the 0..1 position
# of the predictor's value that colours them. Rows without contributions
# are left out.
swarm_points <- function(x, setup) {
  n <- length(setup$shown)
  xlim <- range(setup$contributions[, setup$shown], finite = TRUE)
  if (!all(is.finite(xlim))) xlim <- c(-1, 1)
  points <- do.call(rbind, lapply(seq_len(n), function(r) {
    value <- setup$contributions[, setup$shown[r]]
    known <- !is.na(value)
    data.frame(contribution = value[known],
               y = n + 1 - r + swarm_offsets(value[known], xlim),
               colour = value_positions(x$x[[setup$shown[r]]])[known])
  }))
  attr(points, "xlim") <- xlim
  points
}

# Vertical offsets that spread points of similar value apart: within each of
# 60 bins along the axis, points alternate above and below the line, the
# fullest bin spanning at most +-0.4.
swarm_offsets <- function(value, xlim) {
  if (length(value) == 0L) return(numeric(0))
  width <- max(diff(xlim), 1e-12) / 60
  bin <- floor((value - xlim[1L]) / width)
  rank <- stats::ave(seq_along(value), bin, FUN = seq_along)
  step <- ceiling(rank / 2) * ifelse(rank %% 2 == 0, 1, -1)
  step[rank == 1L] <- 0
  step * min(0.06, 0.4 / max(1, abs(step)))
}
