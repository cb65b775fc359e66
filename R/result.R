# The result of feature_contributions(): built from the engine's averaged sums
# and the baselines, with no knowledge of the model class it came from.

#' Build a feature_contributions result
#'
#' @param contributions double array explained rows x variables x outputs.
#' @param baseline double matrix explained rows x outputs.
#' @param x data frame of the explained rows' predictor values; its row names
#'   and column names name the result.
#' @param oob whether the rows were explained out of bag.
#' @param classes `NULL` for regression, else the class labels (outputs).
#' @noRd
new_feature_contributions <- function(contributions, baseline, x, oob,
                                      classes = NULL) {
  rows <- row.names(x)
  vars <- names(x)
  if (is.null(classes)) {
    contributions <- matrix(contributions, nrow = length(rows),
                            dimnames = list(rows, vars))
    baseline <- stats::setNames(as.vector(baseline), rows)
    prediction <- baseline + rowSums(contributions)
    type <- "regression"
  } else {
    dim(contributions) <- c(length(rows), length(vars), length(classes))
    dimnames(contributions) <- list(rows, vars, classes)
    baseline <- matrix(baseline, nrow = length(rows),
                       dimnames = list(rows, classes))
    prediction <- baseline + apply(contributions, c(1L, 3L), sum)
    type <- "classification"
  }
  structure(
    list(contributions = contributions, baseline = baseline,
         prediction = prediction, x = x, oob = oob, model_type = type),
    class = "feature_contributions"
  )
}

# Contributions of one class (or the regression output) as a rows x
# variables matrix.
contribution_matrix <- function(object, class = NULL) {
  if (object$model_type == "regression") {
    if (!is.null(class)) {
      kestrune_stop("feature_contributions", "`class` applies only to classification.")
    }
    return(object$contributions)
  }
  classes <- dimnames(object$contributions)[[3L]]
  if (is.null(class)) class <- classes[1L]
  if (is.numeric(class) && length(class) == 1L && class >= 1 &&
      class <= length(classes)) {
    class <- classes[class]
  }
  if (!is.character(class) || length(class) != 1L || !class %in% classes) {
    kestrune_stop("feature_contributions", "`class` must be one of ",
         paste(classes, collapse = ", "), ".")
  }
  m <- object$contributions[, , class, drop = FALSE]
  dim(m) <- dim(m)[1:2]
  dimnames(m) <- dimnames(object$contributions)[1:2]
  m
}

#' Print, summarise and convert feature contributions
#'
#' `print()` gives a short overview: mode, size, baseline and the predictors
#' with the largest mean absolute contribution. `summary()` gives, for every
#' predictor (and class), the mean absolute contribution and the spread of
#' the contributions, most important first. `as.matrix()` returns the
#' contributions as a rows x predictors matrix (for classification, one
#' class or all classes side by side). `as.data.frame()` returns them in
#' long form, one row per observation and predictor (and class), ready for
#' ggplot2.
#'
#' @param x,object A `feature_contributions` result.
#' @param n Number of predictors to list.
#' @param digits Significant digits.
#' @param class For classification: the class to return (a label or number);
#'   `NULL` returns all classes.
#' @param row.names,optional Ignored; for compatibility with the generic.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly. `summary()` returns a
#'   `summary.feature_contributions` object, a data frame with columns
#'   `variable`, `class` (classification only), `mean_abs`, `mean`, `sd`,
#'   `min` and `max`. `as.matrix()` returns a numeric matrix; with all classes
#'   its columns are named `class:variable`. `as.data.frame()` returns a data
#'   frame with columns `row` (the row name), `class` (classification only),
#'   `variable`, `value` (the predictor's value; for a factor its level code
#'   in the model's level order), `level` (the level label; only when some
#'   predictor is a factor, `NA` for numeric ones) and `contribution`.
#' @name feature_contributions-methods
#' @examples
#' if (requireNamespace("randomForest", quietly = TRUE)) {
#'   set.seed(1)
#'   rf <- randomForest::randomForest(Species ~ ., iris, ntree = 30,
#'                                    keep.inbag = TRUE)
#'   fc <- feature_contributions(rf, iris)
#'   print(fc)
#'   summary(fc)
#'   dim(as.matrix(fc, class = "setosa"))
#'   head(as.data.frame(fc))
#' }
NULL

#' @rdname feature_contributions-methods
#' @export
print.feature_contributions <- function(x, n = 5L, digits = 3L, ...) {
  contributions <- x$contributions
  n_rows <- dim(contributions)[1L]
  vars <- dimnames(contributions)[[2L]]
  mode <- if (x$oob) "out of bag" else "new data"
  cat("<feature_contributions> ", x$model_type, ", ", mode, "\n", sep = "")
  cat(n_rows, " rows x ", length(vars), " predictors", sep = "")
  if (x$model_type == "classification") {
    classes <- dimnames(contributions)[[3L]]
    cat(" x ", length(classes), " classes (", paste(classes, collapse = ", "),
        ")", sep = "")
  }
  cat("\n")
  missing <- sum(!stats::complete.cases(x$baseline))
  if (missing > 0L) cat("rows never out of bag (NA): ", missing, "\n", sep = "")
  fmt <- function(v) vapply(v, format, character(1), digits = digits)
  if (x$model_type == "regression") {
    cat("baseline: mean ", fmt(mean(x$baseline, na.rm = TRUE)),
        "; prediction: mean ", fmt(mean(x$prediction, na.rm = TRUE)), "\n",
        sep = "")
  } else {
    cat("baseline (mean per class): ",
        paste0(classes, " ", fmt(colMeans(x$baseline, na.rm = TRUE)),
               collapse = ", "), "\n", sep = "")
  }
  importance <- mean_abs_contribution(x)
  top <- utils::head(importance, n)
  cat("largest mean |contribution|",
      if (x$model_type == "classification") " (summed over classes)", ": ",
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
    importance <- colMeans(abs(contributions), na.rm = TRUE)
  }
  sort(importance, decreasing = TRUE)
}

#' @rdname feature_contributions-methods
#' @export
summary.feature_contributions <- function(object, ...) {
  one <- function(m) {
    stats_of <- function(f) apply(m, 2L, f, na.rm = TRUE)
    data.frame(variable = colnames(m), mean_abs = stats_of(function(v, ...)
      mean(abs(v), ...)), mean = stats_of(mean), sd = stats_of(stats::sd),
      min = stats_of(min), max = stats_of(max), row.names = NULL,
      stringsAsFactors = FALSE)
  }
  if (object$model_type == "regression") {
    table <- one(object$contributions)
    table <- table[order(-table$mean_abs), ]
  } else {
    classes <- dimnames(object$contributions)[[3L]]
    table <- do.call(rbind, lapply(classes, function(k) {
      cbind(one(contribution_matrix(object, k)), class = k,
            stringsAsFactors = FALSE)
    }))
    table <- table[order(match(table$class, classes), -table$mean_abs),
                   c("variable", "class", "mean_abs", "mean", "sd", "min",
                     "max")]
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
as.matrix.feature_contributions <- function(x, class = NULL, ...) {
  if (x$model_type == "regression" || !is.null(class)) {
    return(contribution_matrix(x, class))
  }
  contributions <- x$contributions
  d <- dimnames(contributions)
  out <- matrix(contributions, nrow = length(d[[1L]]))
  colnames(out) <- paste(rep(d[[3L]], each = length(d[[2L]])),
                         rep(d[[2L]], times = length(d[[3L]])), sep = ":")
  rownames(out) <- d[[1L]]
  out
}

#' @rdname feature_contributions-methods
#' @export
as.data.frame.feature_contributions <- function(x, row.names = NULL,
                                                optional = FALSE, ...) {
  d <- dimnames(x$contributions)
  rows <- d[[1L]]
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
      class = factor(rep(classes, each = size), levels = classes),
      block[-1L],
      stringsAsFactors = FALSE
    )
  }
  block$contribution <- as.vector(x$contributions)
  row.names(block) <- NULL
  block
}
