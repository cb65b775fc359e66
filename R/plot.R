#' Plot feature contributions against predictor values
#'
#' Draws a grid of panels, one per predictor, most important (largest mean
#' absolute contribution) first. Each panel shows the observations'
#' contributions of that predictor against its value: points for numeric
#' predictors, one box per level for factors. All panels share the vertical
#' axis, so their spreads can be compared; a dashed line marks zero.
#'
#' @param x A `feature_contributions` result.
#' @param vars Predictors to show, by name or number. By default all of them,
#'   or the twelve most important when there are more.
#' @param class For classification: the class whose probability is explained
#'   (a label or number); the first class by default.
#' @param ncol Number of panel columns; by default about the square root of
#'   the number of panels.
#' @param ... Graphical parameters passed to the panels' plotting calls (for
#'   example `col`, `pch`, `cex`).
#' @return The names of the predictors shown, invisibly, in panel order.
#' @export
#' @examples
#' if (requireNamespace("randomForest", quietly = TRUE) &&
#'     requireNamespace("MASS", quietly = TRUE)) {
#'   set.seed(1)
#'   rf <- randomForest::randomForest(medv ~ ., MASS::Boston, ntree = 50,
#'                                    keep.inbag = TRUE)
#'   fc <- feature_contributions(rf, MASS::Boston)
#'   plot(fc, vars = c("lstat", "rm", "chas", "crim"))
#'
#'   rf_iris <- randomForest::randomForest(Species ~ ., iris, ntree = 50,
#'                                         keep.inbag = TRUE)
#'   plot(feature_contributions(rf_iris, iris), class = "versicolor")
#' }
plot.feature_contributions <- function(x, vars = NULL, class = NULL,
                                       ncol = NULL, ...) {
  contributions <- contribution_matrix(x, class)
  all_vars <- colnames(contributions)
  ranked <- names(sort(colMeans(abs(contributions), na.rm = TRUE),
                       decreasing = TRUE))
  if (is.null(vars)) {
    vars <- utils::head(ranked, 12L)
  } else {
    if (is.numeric(vars)) {
      if (any(is.na(vars) | vars < 1 | vars > length(all_vars))) {
        kestrune_stop("plot", "`vars` numbers must lie in 1..", length(all_vars), ".")
      }
      vars <- all_vars[vars]
    }
    unknown <- setdiff(vars, all_vars)
    if (!is.character(vars) || length(unknown) > 0L) {
      kestrune_stop("plot", "`vars` names no predictors of the result: ",
           paste(unknown, collapse = ", "), ".")
    }
    vars <- intersect(ranked, vars)
  }
  if (length(vars) == 0L) {
    kestrune_stop("plot", "`vars` selects no predictor.")
  }

  n <- length(vars)
  if (is.null(ncol)) ncol <- ceiling(sqrt(n))
  nrow <- ceiling(n / ncol)
  title <- if (x$model_type == "classification") {
    if (is.null(class)) class <- dimnames(x$contributions)[[3L]][1L]
    if (is.numeric(class)) class <- dimnames(x$contributions)[[3L]][class]
    paste0("Contributions to the probability of ", class)
  }
  old <- graphics::par(mfrow = c(nrow, ncol), mar = c(4, 4, 1.5, 0.5),
                       oma = c(0, 0, if (is.null(title)) 0 else 2, 0))
  on.exit(graphics::par(old), add = TRUE)
  ylim <- range(contributions[, vars], finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- c(-1, 1)
  dots <- list(...)
  for (var in vars) {
    value <- x$x[[var]]
    contribution <- contributions[, var]
    labels <- list(ylim = ylim, xlab = var, ylab = "contribution", main = var)
    if (is.factor(value)) {
      args <- c(list(split(contribution, value, drop = FALSE)),
                utils::modifyList(labels, dots))
      do.call(graphics::boxplot, args)
    } else {
      points <- list(pch = 20,
                     col = grDevices::adjustcolor("black", alpha.f = 0.4))
      args <- c(list(value, contribution),
                utils::modifyList(c(labels, points), dots))
      do.call(graphics::plot, args)
    }
    graphics::abline(h = 0, lty = 2, col = "grey50")
  }
  if (!is.null(title)) graphics::mtext(title, outer = TRUE, line = 0.5)
  invisible(vars)
}
