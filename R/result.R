# The result of feature_contributions(): built from the engine's averaged sums
# and the baselines, with no knowledge of the model class it came from.

#' Build a feature_contributions result
#'
#' The contributions are kept once, as given, with names set in place. Rows
#' whose data frame has automatic row names (or row names 1..n) get no
#' character names at all: `x` keeps its compact automatic row names and
#' the contributions, baselines and predictions are unnamed by row.
#'
#' @param contributions double array explained rows x variables x outputs.
#' @param baseline double matrix explained rows x outputs.
#' @param x data frame of the explained rows' predictor values; its row names
#'   and column names name the result.
#' @param oob whether the rows were explained out of bag.
#' @param classes `NULL` for regression, else the class labels (outputs).
#' @param forest `NULL`, or the fingerprint of the forest the rows were
#'   explained with, from [forest_fingerprint()]; results with the same
#'   fingerprint can be bound together with rbind().
#' @param survival for a survival forest, what its outputs (`classes`, their
#'   labels) are: `output` ("chf", "log_survival" or "mortality") and
#'   `times`, the times of the outputs (NULL for the mortality).
#' @param explains NULL, or what the one output of a regression result is
#'   in the user's terms (a grf causal forest's "conditional average
#'   treatment effect").
#' @noRd
new_feature_contributions <- function(contributions, baseline, x, oob,
                                      classes = NULL, forest = NULL,
                                      survival = NULL, explains = NULL) {
  x <- compact_row_names(x)
  rows <- result_row_names(x)
  vars <- names(x)
  n <- nrow(x)
  if (length(classes) <= 1L) {
    # regression, or one output: a rows x predictors matrix, as in regression
    contributions <- shaped(contributions, n, list(rows, vars))
    baseline <- shaped(baseline, n, rows)
    prediction <- baseline + rowSums(contributions)
  } else {
    contributions <- shaped(contributions, n, list(rows, vars, classes))
    baseline <- shaped(baseline, n, list(rows, classes))
    prediction <- baseline
    for (k in seq_along(classes)) {
      prediction[, k] <- baseline[, k] +
        .rowSums(contributions[, , k], n, length(vars))
    }
  }
  type <- if (is.null(classes)) "regression" else
    if (!is.null(survival$output)) "survival" else "classification"
  result <- list(contributions = contributions, baseline = baseline,
                 prediction = prediction, x = x, oob = oob, model_type = type,
                 forest = forest)
  if (!is.null(classes)) result$labels <- classes
  if (!is.null(explains)) result$explains <- explains
  if (type == "survival") {
    result$output <- survival$output
    result$times <- survival$times
  }
  structure(result, class = "feature_contributions")
}

# Whether a result has outputs (classes or times) as its third dimension:
# one or more of them. A result with one output keeps its contributions as
# a rows x predictors matrix and its baselines and predictions as vectors.
has_outputs <- function(x) x$model_type != "regression"

# Whether a result with outputs keeps them as the third dimension of its
# arrays (two or more outputs), or as one matrix (one output).
one_output <- function(x) length(dim(x$contributions)) == 2L

# What a survival result's outputs are, for new_feature_contributions();
# `keep` the labels of the outputs kept.
survival_of <- function(x, keep = dimnames(x)[[3L]]) {
  if (x$model_type != "survival") return(NULL)
  times <- if (!is.null(x$times)) {
    x$times[match(keep, dimnames(x)[[3L]])]
  }
  list(output = x$output, times = times)
}

# `a` with `n` rows and the dimensions and names that `labels` give (dimnames,
# or the names of a plain vector). Attributes are set only when they differ,
# so that an array the caller made in its final shape is kept, not copied.
shaped <- function(a, n, labels) {
  if (!is.list(labels)) {
    if (!is.null(dim(a))) a <- as.vector(a)
    if (!identical(names(a), labels)) names(a) <- labels
    return(a)
  }
  dims <- c(n, lengths(labels[-1L]))
  if (!identical(dim(a), dims)) dim(a) <- dims
  if (!identical(dimnames(a), labels)) dimnames(a) <- labels
  a
}

# Row names 1..n, as numbers or as text, are the automatic ones spelt out
# (a subset of a data frame's first rows has them, rbind() of data frames
# makes them, and so does a copy of automatic row names through
# row.names()): store them as automatic. R keeps integer row names 1..n
# that were set explicitly as c(NA, n), automatic ones as c(NA, -n).
compact_row_names <- function(x) {
  n <- nrow(x)
  stored <- .row_names_info(x, type = 0L)
  if (.row_names_info(x) <= 0L || n == 0L) return(x)
  spelt_out <- if (is.integer(stored)) {
    identical(stored, c(NA_integer_, n)) || identical(stored, seq_len(n))
  } else {
    identical(stored[c(1L, n)], as.character(c(1L, n))) &&
      identical(stored, as.character(seq_len(n)))
  }
  if (spelt_out) attr(x, "row.names") <- .set_row_names(n)
  x
}

# The row names that name a result's rows: NULL for automatic row names.
result_row_names <- function(x) {
  if (.row_names_info(x) <= 0L) NULL else row.names(x)
}

# Contributions of one class (or the regression output) as a rows x
# variables matrix.
contribution_matrix <- function(object, class = NULL, time = NULL) {
  output <- output_label(object, class, time)
  if (is.null(output) || one_output(object)) return(object$contributions)
  m <- object$contributions[, , output, drop = FALSE]
  dim(m) <- dim(m)[1:2]
  dimnames(m) <- dimnames(object$contributions)[1:2]
  m
}

# The baselines of the output labelled `output` (NULL for regression), one
# per row.
output_baselines <- function(x, output) {
  if (is.null(output) || one_output(x)) unname(x$baseline) else
    unname(x$baseline[, output])
}

# The output that `class` (classification) or `time` (survival) picks, by
# default the first; NULL for a regression result.
output_label <- function(object, class, time) {
  type <- object$model_type
  if (!is.null(time) && type != "survival") {
    kestrune_stop("`time` applies only to results of survival forests.")
  }
  if (!is.null(class) && type != "classification") {
    kestrune_stop("`class` applies only to classification",
                  if (type == "survival") "; pick a time with `time =`", ".")
  }
  if (type == "regression") return(NULL)
  outputs <- dimnames(object)[[3L]]
  if (type == "classification") {
    return(if (is.null(class)) outputs[1L] else
      class_labels(outputs, class, single = TRUE))
  }
  if (is.null(time)) return(outputs[1L])
  picked <- if (is.numeric(time) && length(time) == 1L && !is.null(object$times))
    outputs[match(time, object$times)] else if (is.character(time) &&
                                                length(time) == 1L) {
      outputs[match(time, outputs)]
    }
  if (length(picked) != 1L || is.na(picked)) {
    kestrune_stop("`time` must be one of the result's times: ",
                  value_list(outputs), ".")
  }
  picked
}

# The outputs that summary() takes: all, or each one that an element of
# `class` or `time` picks (see output_label()).
summary_outputs <- function(object, class, time) {
  if (is.null(class) && is.null(time)) return(dimnames(object)[[3L]])
  n <- max(1L, length(class), length(time))
  vapply(seq_len(n), function(i) {
    output_label(object, if (!is.null(class)) class[i],
                 if (!is.null(time)) time[i])
  }, character(1))
}

# Class labels that `k` (labels or numbers) names among `classes`; with
# `single`, exactly one.
class_labels <- function(classes, k, single = FALSE) {
  picked <- if (is.numeric(k) && !anyNA(k) && all(k >= 1 & k <= length(classes)))
    classes[k] else if (is.character(k)) k
  if (is.null(picked) || length(picked) == 0L || !all(picked %in% classes) ||
      (single && length(picked) != 1L)) {
    numbers <- if (length(classes) == 1L) "number 1" else
      paste0("numbers 1 to ", length(classes))
    if (single) {
      kestrune_stop("`class` must be one of ",
                    paste(classes, collapse = ", "), ", or its ", numbers, ".")
    }
    kestrune_stop("the class index must name classes of the result (",
                  paste(classes, collapse = ", "), ") or give their ", numbers,
                  ".")
  }
  picked
}

#' Subset, combine and measure feature contributions
#'
#' A `feature_contributions` result behaves like a table of rows:
#' `x[i, ]` keeps rows `i` (numbers, names or a logical vector), and for
#' classification `x[i, , k]` also keeps only classes `k` (for survival
#' results, the times `k`: by label, as in `x[, , "100"]`, or by position).
#' Every part of the
#' result (contributions, baselines, predictions, predictor values) is
#' subset together, so baseline plus contributions is still the prediction.
#' Predictors cannot be left out, since the rest would no longer add up to
#' the prediction: use the `vars` argument of [plot()][plot.feature_contributions()]
#' to show fewer.
#'
#' `head()` and `tail()` keep the first or last rows, `dim()` is rows x
#' predictors (x classes or times, also when there is one of them: see
#' "One output" in [feature_contributions()]), so `nrow()` and `ncol()`
#' work, and `dimnames()` gives the row names (`NULL` for automatic row
#' names), the predictors and the classes or times. `rbind()` stacks results explained with the same forest
#' (out of bag or not, but the same mode for all); rows keep their own
#' baselines.
#'
#' A subset keeps the row names of the rows it keeps; rows of a result with
#' automatic row names are then named by their original row numbers.
#'
#' @param x A `feature_contributions` result.
#' @param i Rows to keep: positive or negative numbers, row names, or a
#'   logical vector with one value per row.
#' @param j Must be left empty.
#' @param k For classification and survival results: the classes or times to
#'   keep, by label or number.
#' @param drop Ignored: a subset is always a `feature_contributions` result.
#' @param n Number of rows (negative: all but that many).
#' @param ... For `rbind()`: the results to bind. Otherwise ignored.
#' @param deparse.level Ignored.
#' @return A `feature_contributions` result (`dim()` and `dimnames()`: an
#'   integer vector and a list).
#' @name feature_contributions-subset
#' @examplesIf requireNamespace("randomForest", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(Species ~ ., iris, ntree = 30,
#'                                  keep.inbag = TRUE)
#' fc <- feature_contributions(rf, iris)
#' dim(fc)
#' head(fc, 3)$prediction
#' virginica <- fc[iris$Species == "virginica", , "virginica"]
#' dim(virginica)
#' summary(virginica)
NULL

#' @rdname feature_contributions-subset
#' @export
`[.feature_contributions` <- function(x, i, j, k, drop = FALSE) {
  local_caller("`[`")
  if (!missing(j)) {
    kestrune_stop("predictors cannot be left out (the others would ",
                  "not add up to the prediction); leave the second index ",
                  "empty, as in `x[i, ]`.")
  }
  by_output <- has_outputs(x)
  if (!missing(k) && !by_output) {
    kestrune_stop("a third index (classes or times) applies only to ",
                  "classification and survival results.")
  }
  if (nargs() < 3L && !missing(i)) {
    kestrune_stop("index rows with `x[i, ]`, not `x[i]`.")
  }
  rows <- if (missing(i)) seq_len(nrow(x)) else row_positions(x, i)
  if (!by_output) {
    return(new_feature_contributions(
      x$contributions[rows, , drop = FALSE], x$baseline[rows],
      x$x[rows, , drop = FALSE], x$oob, forest = x$forest,
      explains = x$explains))
  }
  classes <- dimnames(x)[[3L]]
  keep <- if (missing(k)) classes else class_labels(classes, k)
  one <- one_output(x)
  new_feature_contributions(
    if (one) x$contributions[rows, , drop = FALSE] else
      x$contributions[rows, , keep, drop = FALSE],
    if (one) x$baseline[rows] else x$baseline[rows, keep, drop = FALSE],
    x$x[rows, , drop = FALSE], x$oob, classes = keep, forest = x$forest,
    survival = survival_of(x, keep), explains = x$explains)
}

# Positions of the rows that `i` picks (numbers, names or a logical
# vector), refused when it picks rows that do not exist or has missing
# values; errors call the numbers `arg`.
row_positions <- function(x, i, arg = "row numbers") {
  n <- nrow(x)
  if (is.character(i)) {
    names <- dimnames(x)[[1L]]
    if (is.null(names)) names <- as.character(seq_len(n))
    rows <- match(i, names)
    if (anyNA(rows)) {
      kestrune_stop("no rows are named ",
                    name_list(utils::head(i[is.na(rows)], 5L)), ".")
    }
    return(rows)
  }
  if (is.logical(i) && length(i) != n) {
    kestrune_stop("a logical row index must have one value per row (",
                  n, "), not ", length(i), ".")
  }
  if (!is.logical(i) && !is.numeric(i)) {
    kestrune_stop("rows are picked by number, name or a logical ",
                  "vector, not by ", class(i)[1L], ".")
  }
  if (anyNA(i)) kestrune_stop("the row index has missing values.")
  if (is.numeric(i) && any(abs(i) > n)) {
    kestrune_stop(arg, " must lie in 1..", n, ".")
  }
  if (is.numeric(i) && any(i > 0) && any(i < 0)) {
    kestrune_stop(arg, " mix positive and negative numbers; pick rows ",
                  "with positive numbers or leave rows out with negative ",
                  "ones.")
  }
  seq_len(n)[i]
}

#' @rdname feature_contributions-subset
#' @export
dim.feature_contributions <- function(x) {
  d <- dim(x$contributions)
  if (has_outputs(x) && one_output(x)) c(d, 1L) else d
}

#' @rdname feature_contributions-subset
#' @export
dimnames.feature_contributions <- function(x) {
  d <- dimnames(x$contributions)
  if (has_outputs(x) && one_output(x)) c(d, list(x$labels)) else d
}

#' @rdname feature_contributions-subset
#' @importFrom utils head
#' @export
head.feature_contributions <- function(x, n = 6L, ...) {
  x[utils::head(seq_len(nrow(x)), n), ]
}

#' @rdname feature_contributions-subset
#' @importFrom utils tail
#' @export
tail.feature_contributions <- function(x, n = 6L, ...) {
  x[utils::tail(seq_len(nrow(x)), n), ]
}

#' @rdname feature_contributions-subset
#' @export
rbind.feature_contributions <- function(..., deparse.level = 1) {
  local_caller("rbind")
  parts <- Filter(Negate(is.null), list(...))
  if (!all(vapply(parts, inherits, logical(1), "feature_contributions"))) {
    kestrune_stop("every argument must be a feature_contributions ",
                  "result.")
  }
  first <- parts[[1L]]
  for (part in parts[-1L]) check_same_forest(first, part)
  n <- vapply(parts, nrow, integer(1))
  x <- do.call(rbind, lapply(parts, `[[`, "x"))
  contributions <- stack_rows(lapply(parts, `[[`, "contributions"), n)
  baseline <- stack_rows(lapply(parts, function(p) as.matrix(p$baseline)), n)
  classes <- if (has_outputs(first)) dimnames(first)[[3L]]
  new_feature_contributions(contributions, baseline, x, first$oob,
                            classes = classes, forest = first$forest,
                            survival = survival_of(first),
                            explains = first$explains)
}

# Results bind only when they come from one forest and one mode.
check_same_forest <- function(a, b) {
  if (is.null(a$forest) || is.null(b$forest)) {
    kestrune_stop("a result carries no fingerprint of its forest, ",
                  "so it cannot be told whether the results come from the ",
                  "same forest.")
  }
  if (!identical(a$forest, b$forest)) {
    kestrune_stop("the results come from different forests; only ",
                  "results explained with the same forest can be bound.")
  }
  if (!identical(dimnames(a)[[2L]], dimnames(b)[[2L]])) {
    kestrune_stop("the results have different columns (",
                  "explained with different `group =`); explain the rows ",
                  "with the same grouping, or group the results alike.")
  }
  if (!identical(dimnames(a)[-(1:2)], dimnames(b)[-(1:2)])) {
    kestrune_stop("the results keep different classes; bind them ",
                  "before keeping some classes, or keep the same ones.")
  }
  if (!identical(a$oob, b$oob)) {
    kestrune_stop("the results mix out-of-bag and new-data rows; ",
                  "bind results of one mode.")
  }
}

# Arrays (matrices or rows x variables x classes) stacked along their rows.
stack_rows <- function(arrays, n) {
  width <- prod(dim(arrays[[1L]])[-1L])
  out <- matrix(0, sum(n), width)
  ends <- cumsum(n)
  for (a in seq_along(arrays)) {
    # Column-major order: a rows x variables x classes block fills its rows
    # of the rows x (variables * classes) matrix as they are.
    out[seq_len(n[a]) + ends[a] - n[a], ] <- arrays[[a]]
  }
  out
}

#' Print, summarise and convert feature contributions
#'
#' `print()` gives a short overview: mode, size, baseline and the predictors
#' with the largest mean absolute contribution. `summary()` gives, for every
#' predictor (and class), the mean absolute contribution and the spread of
#' the contributions, most important first. `as.matrix()` returns the
#' contributions as a rows x predictors matrix (for classification, one
#' class or all classes side by side; a result with one output gives its
#' `contributions`). `as.data.frame()` returns them in
#' long form, one row per observation and predictor (and class), ready for
#' ggplot2.
#'
#' @param x,object A `feature_contributions` result.
#' @param n Number of predictors to list.
#' @param digits Significant digits.
#' @param class For classification: for `as.matrix()`, the class to return
#'   (a label or number), `NULL` for all classes side by side; for
#'   `summary()`, the classes to summarise (labels or numbers), `NULL` for
#'   all.
#' @param time For survival forests: for `as.matrix()`, the time to return
#'   (one of the result's times, or its label), `NULL` for all times; for
#'   `summary()`, the times to summarise, `NULL` for all. `class` and `time`
#'   apply only to results with classes or times.
#' @param row.names,optional Ignored; for compatibility with the generic.
#' @param ... For `summary()`: not used, and an unknown or misspelt argument
#'   is an error. Otherwise ignored.
#' @return `print()` returns `x` invisibly. `summary()` returns a
#'   `summary.feature_contributions` object, a data frame with columns
#'   `variable`, `class` (classification only), `mean_abs`, `mean`, `sd`,
#'   `min` and `max`. `as.matrix()` returns a numeric matrix; with all classes
#'   its columns are named `class:variable`. `as.data.frame()` returns a data
#'   frame with columns `row` (the row name, or the row number for automatic
#'   row names), `class` (classification only),
#'   `variable`, `value` (the predictor's value; for a factor its level code
#'   in the model's level order), `level` (the level label; only when some
#'   predictor is a factor, `NA` for numeric ones) and `contribution`.
#' @name feature_contributions-methods
#' @examplesIf requireNamespace("randomForest", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(Species ~ ., iris, ntree = 30,
#'                                  keep.inbag = TRUE)
#' fc <- feature_contributions(rf, iris)
#' print(fc)
#' summary(fc)
#' dim(as.matrix(fc, class = "setosa"))
#' head(as.data.frame(fc))
NULL

#' @rdname feature_contributions-methods
#' @export
print.feature_contributions <- function(x, n = 5L, digits = 3L, ...) {
  local_caller("print")
  contributions <- x$contributions
  n_rows <- dim(contributions)[1L]
  vars <- dimnames(contributions)[[2L]]
  mode <- if (x$oob) "out of bag" else "new data"
  # a quantile forest's outputs are its quantiles, kept as classes are
  quantiles <- identical(x$explains, "conditional quantiles")
  cat("<feature_contributions> ",
      if (quantiles) "quantile regression" else x$model_type,
      if (x$model_type == "survival") paste0(" (", output_name(x), ")"),
      if (!is.null(x$explains)) paste0(" (", x$explains, ")"),
      ", ", mode, "\n", sep = "")
  cat(n_rows, " rows x ", length(vars), " predictors", sep = "")
  if (has_outputs(x)) {
    classes <- dimnames(x)[[3L]]
    word <- if (x$model_type == "survival") "time" else
      if (quantiles) "quantile" else "class"
    if (!identical(classes, "mortality")) {
      cat(" x ", length(classes), " ", word,
          if (length(classes) != 1L) if (word == "class") "es" else "s",
          " (", value_list(classes, 10L), ")", sep = "")
    }
  }
  cat("\n")
  # Out of bag, NA rows are those in no tree's out-of-bag rows; on new data,
  # those that na.exclude left out.
  missing <- sum(!stats::complete.cases(x$baseline))
  if (missing > 0L) {
    cat(if (x$oob) "rows never out of bag (NA): " else
        "rows left out for missing values (NA, na.exclude): ", missing, "\n",
        sep = "")
  }
  fmt <- function(v) vapply(v, format, character(1), digits = digits)
  if (x$model_type == "regression" || identical(x$output, "mortality")) {
    cat("baseline: mean ", fmt(mean(x$baseline, na.rm = TRUE)),
        "; prediction: mean ", fmt(mean(x$prediction, na.rm = TRUE)), "\n",
        sep = "")
  } else {
    means <- colMeans(as.matrix(x$baseline), na.rm = TRUE)
    cat("baseline (mean per ", word, "): ",
        paste0(utils::head(classes, 10L), " ", fmt(utils::head(means, 10L)),
               collapse = ", "), if (length(classes) > 10L) ", ...", "\n",
        sep = "")
  }
  importance <- mean_abs_contribution(x)
  top <- utils::head(importance, n)
  cat("largest mean |contribution|",
      if (has_outputs(x) && dim(x)[3L] > 1L)
        paste0(" (summed over ", word, if (word == "class") "es" else "s", ")"),
      ": ",
      paste0(names(top), " ", fmt(top), collapse = ", "),
      if (length(importance) > n) ", ...", "\n", sep = "")
  invisible(x)
}

# Mean absolute contribution per predictor, summed over classes, largest
# first.
mean_abs_contribution <- function(x, class = NULL) {
  contributions <- if (is.null(class)) x$contributions else
    contribution_matrix(x, class)
  if (length(dim(contributions)) == 3L) {
    importance <- rowSums(apply(abs(contributions), c(2L, 3L), mean,
                                na.rm = TRUE))
  } else {
    importance <- mean_abs(contributions)
  }
  sort(importance, decreasing = TRUE)
}

#' @rdname feature_contributions-methods
#' @export
summary.feature_contributions <- function(object, ..., class = NULL,
                                          time = NULL) {
  local_caller("summary")
  # `class` and `time` come after `...`, so that a misspelt name is refused
  # rather than matched to one in part
  check_dots_empty(..., .topic = "summary.feature_contributions")
  one <- function(m) {
    stats_of <- function(f) apply(m, 2L, f, na.rm = TRUE)
    data.frame(variable = colnames(m), mean_abs = stats_of(function(v, ...)
      mean(abs(v), ...)), mean = stats_of(mean), sd = stats_of(stats::sd),
      min = stats_of(min), max = stats_of(max), row.names = NULL,
      stringsAsFactors = FALSE)
  }
  if (object$model_type == "regression") {
    table <- one(contribution_matrix(object, class, time))
    table <- table[order(-table$mean_abs), ]
  } else {
    survival <- object$model_type == "survival"
    outputs <- summary_outputs(object, class, time)
    column <- if (survival) "time" else "class"
    table <- do.call(rbind, lapply(outputs, function(k) {
      m <- if (survival) contribution_matrix(object, NULL, k) else
        contribution_matrix(object, k)
      cbind(one(m), output = k, stringsAsFactors = FALSE)
    }))
    table <- table[order(match(table$output, outputs), -table$mean_abs),
                   c("variable", "output", "mean_abs", "mean", "sd", "min",
                     "max")]
    names(table)[2L] <- column
  }
  row.names(table) <- NULL
  attr(table, "n_rows") <- dim(object$contributions)[1L]
  attr(table, "oob") <- object$oob
  attr(table, "model_type") <- object$model_type
  class(table) <- c("summary.feature_contributions", "data.frame")
  table
}

#' @rdname feature_contributions-methods
#' @export
print.summary.feature_contributions <- function(x, digits = 3L, ...) {
  mode <- if (isTRUE(attr(x, "oob"))) "out of bag" else "new data"
  cat("Feature contributions (", attr(x, "model_type"), ", ", mode, ", ",
      attr(x, "n_rows"), " rows), most important first:\n", sep = "")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  print(table, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname feature_contributions-methods
#' @export
as.matrix.feature_contributions <- function(x, class = NULL, time = NULL,
                                            ...) {
  local_caller("as.matrix")
  if (x$model_type == "regression" || one_output(x) || !is.null(class) ||
      !is.null(time)) {
    return(contribution_matrix(x, class, time))
  }
  contributions <- x$contributions
  d <- dimnames(contributions)
  out <- matrix(contributions, nrow = nrow(x))
  colnames(out) <- paste(rep(d[[3L]], each = length(d[[2L]])),
                         rep(d[[2L]], times = length(d[[3L]])), sep = ":")
  rownames(out) <- d[[1L]]
  out
}

#' @rdname feature_contributions-methods
#' @export
as.data.frame.feature_contributions <- function(x, row.names = NULL,
                                                optional = FALSE, ...) {
  d <- dimnames(x)
  # Automatic row names: the row numbers, without character names.
  rows <- if (is.null(d[[1L]])) seq_len(nrow(x)) else d[[1L]]
  vars <- d[[2L]]
  classes <- if (length(d) == 3L) d[[3L]]
  # One block of rows x variables, variable by variable; repeated per class.
  block <- data.frame(
    row = rep(rows, times = length(vars)),
    variable = factor(rep(vars, each = length(rows)), levels = vars),
    value = unlist(lapply(x$x, as.double), use.names = FALSE),
    stringsAsFactors = FALSE
  )
  if (any(vapply(x$x, is.factor, logical(1)))) {
    block$level <- unlist(lapply(x$x, function(v) {
      if (is.factor(v)) as.character(v) else rep(NA_character_, length(v))
    }), use.names = FALSE)
  }
  if (!is.null(classes)) {
    size <- nrow(block)
    block <- block[rep(seq_len(size), times = length(classes)), , drop = FALSE]
    block <- data.frame(
      row = block$row,
      output = factor(rep(classes, each = size), levels = classes),
      block[-1L],
      stringsAsFactors = FALSE
    )
    names(block)[2L] <- if (x$model_type == "survival") "time" else "class"
  }
  block$contribution <- as.vector(x$contributions)
  row.names(block) <- NULL
  block
}

# What a survival result's outputs explain, in words.
output_name <- function(x) {
  switch(x$output, chf = "cumulative hazard", log_survival = "log survival",
         mortality = "mortality", survival = "survival probability")
}

# Mean |contribution| of each predictor.
mean_abs <- function(contributions) colMeans(abs(contributions), na.rm = TRUE)
