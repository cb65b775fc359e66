#' ggplot2 pictures of feature contributions
#'
#' The pictures of [plot()][plot.feature_contributions()] as ggplot2 objects,
#' to be printed, themed or extended with more layers. `type`, `row`,
#' `vars`, `class`, `max_vars` and `color_by` work as for `plot()`. In the
#' dependence picture, predictors are facets with their own horizontal
#' scales; factor and logical predictors are drawn as boxes at their level
#' positions, each level named inside the panel.
#'
#' @param object A `feature_contributions` result.
#' @inheritParams plot.feature_contributions
#' @param ... Not used.
#' @return A ggplot object.
#' @seealso [plot.feature_contributions()] for base graphics.
#' @exportS3Method ggplot2::autoplot
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE) && requireNamespace("randomForest", quietly = TRUE) && requireNamespace("MASS", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(medv ~ ., MASS::Boston, ntree = 50,
#'                                  keep.inbag = TRUE)
#' fc <- feature_contributions(rf, MASS::Boston)
#' library(ggplot2)
#' autoplot(fc, type = "waterfall", row = 1)
#' autoplot(fc, type = "importance") + theme_minimal()
#' autoplot(fc, type = "beeswarm", max_vars = 6)
#' autoplot(fc, vars = c("lstat", "rm", "chas"), color_by = "rm")
autoplot.feature_contributions <- function(object, type = NULL, ...,
                                           row = 1L, vars = NULL,
                                           class = NULL, max_vars = NULL,
                                           color_by = NULL, digits = 3L) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    kestrune_stop("autoplot", "the ggplot2 package is needed; install it ",
                  "or use plot().")
  }
  type <- plot_type(object, type, "autoplot")
  switch(type,
    dependence = gg_dependence(object, vars, class, max_vars, color_by),
    waterfall = gg_waterfall(object, row, class, max_vars, digits),
    importance = gg_importance(object, vars, class, max_vars, digits),
    beeswarm = gg_beeswarm(object, vars, class, max_vars)
  )
}

gg_value_colours <- function(name) {
  ggplot2::scale_colour_gradientn(
    name = name, colours = value_palette,
    limits = c(0, 1), breaks = c(0, 1), labels = c("low", "high"))
}

gg_dependence <- function(x, vars, class, max_vars, color_by) {
  setup <- picture_setup(x, vars, class, max_vars, "autoplot")
  check_color_by(x, color_by, "autoplot")
  contributions <- setup$contributions
  panels <- lapply(setup$shown, function(var) {
    value <- x$x[[var]]
    grouped <- is.factor(value) || is.logical(value)
    groups <- if (is.logical(value)) factor(value, c(FALSE, TRUE)) else value
    contribution <- contributions[, var]
    position <- as.double(if (grouped) as.integer(groups) else value)
    data.frame(variable = var, grouped = grouped, value = position,
               spread = position + if (grouped)
                 swarm_offsets(contribution, range(contribution, finite = TRUE))
               else 0,
               contribution = contribution,
               colour = if (is.null(color_by)) NA_real_ else
                 value_positions(x$x[[color_by]]))
  })
  long <- do.call(rbind, panels)
  long$variable <- factor(long$variable, levels = setup$shown)
  levels_at <- do.call(rbind, lapply(setup$shown, function(var) {
    value <- x$x[[var]]
    if (!is.factor(value) && !is.logical(value)) return(NULL)
    labels <- if (is.logical(value)) c("FALSE", "TRUE") else levels(value)
    data.frame(variable = var, value = seq_along(labels), label = labels)
  }))
  # Every layer's facets in the order of importance.
  if (!is.null(levels_at)) {
    levels_at$variable <- factor(levels_at$variable, levels = setup$shown)
  }
  gg_dependence_layers(long, levels_at, setup, color_by)
}

gg_dependence_layers <- function(long, levels_at, setup, color_by) {
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  points <- long[!long$grouped, , drop = FALSE]
  boxes <- long[long$grouped, , drop = FALSE]
  p <- ggplot2::ggplot(long, aes(.data$value, .data$contribution)) +
    ggplot2::geom_hline(yintercept = 0, linetype = 2, colour = "grey50") +
    ggplot2::facet_wrap(~variable, scales = "free_x") +
    ggplot2::labs(x = NULL, y = "contribution", title = paste0(
      "Contributions to ", explained_label(setup$class)),
      subtitle = shown_note(length(setup$shown), setup$total))
  if (nrow(boxes) > 0L) {
    p <- p + ggplot2::geom_boxplot(
      data = boxes, aes(group = interaction(.data$variable, .data$value)),
      outlier.shape = NA, fill = "grey90") +
      gg_level_labels(levels_at)
  }
  if (is.null(color_by)) {
    p + ggplot2::geom_point(data = points, alpha = 0.4) +
      (if (nrow(boxes) > 0L) ggplot2::geom_point(
        data = boxes, aes(.data$spread), alpha = 0.4, size = 0.8))
  } else {
    p + ggplot2::geom_point(data = rbind(points, transform(boxes,
      value = boxes$spread)), aes(colour = .data$colour), alpha = 0.7) +
      gg_value_colours(color_by)
  }
}

# The level names along the bottom of their panels: side by side for a few
# levels, upright for many.
gg_level_labels <- function(levels_at) {
  upright <- max(table(levels_at$variable)) > 6L
  .data <- ggplot2::.data
  ggplot2::geom_text(data = levels_at, ggplot2::aes(
    .data$value, -Inf, label = .data$label), inherit.aes = FALSE,
    angle = if (upright) 90 else 0, hjust = if (upright) -0.1 else 0.5,
    vjust = if (upright) 0.5 else -0.6, size = 3, colour = "grey20")
}

gg_waterfall <- function(x, row, class, max_vars, digits) {
  waterfall <- waterfall_of(x, row, class, max_vars, digits, "autoplot")
  bars <- waterfall$bars
  bars$y <- rev(seq_len(nrow(bars)))
  bars$direction <- ifelse(bars$contribution >= 0, "up", "down")
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  ggplot2::ggplot(bars) +
    ggplot2::geom_vline(xintercept = c(waterfall$baseline, waterfall$prediction),
                        linetype = c(2, 1), colour = "grey40") +
    ggplot2::geom_rect(aes(xmin = .data$start, xmax = .data$end,
                           ymin = .data$y - 0.4, ymax = .data$y + 0.4,
                           fill = .data$direction)) +
    ggplot2::geom_text(aes(x = pmax(.data$start, .data$end), y = .data$y,
                           label = .data$text), hjust = -0.15, size = 3) +
    ggplot2::scale_fill_manual(values = c(up = "#FF0D57", down = "#1E88E5"),
                               guide = "none") +
    ggplot2::scale_y_continuous(breaks = bars$y, labels = bars$label) +
    ggplot2::scale_x_continuous(expand = ggplot2::expansion(mult = 0.12)) +
    ggplot2::labs(x = NULL, y = NULL, title = waterfall$title,
                  subtitle = paste0("baseline ", waterfall$ends[1L],
                                    ", prediction ", waterfall$ends[2L]))
}

gg_importance <- function(x, vars, class, max_vars, digits) {
  chart <- importance_of(x, vars, class, max_vars, "autoplot")
  heights <- chart$heights
  shown <- rownames(heights)
  long <- data.frame(
    variable = factor(rep(shown, ncol(heights)), levels = rev(shown)),
    class = factor(rep(colnames(heights), each = nrow(heights)),
                   levels = colnames(heights)),
    importance = as.vector(heights))
  totals <- data.frame(variable = factor(shown, rev(shown)),
                       total = rowSums(heights))
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  p <- ggplot2::ggplot(long, aes(.data$importance, .data$variable)) +
    ggplot2::geom_col(aes(fill = .data$class),
                      position = ggplot2::position_stack(reverse = TRUE)) +
    ggplot2::geom_text(data = totals, aes(.data$total, .data$variable,
      label = format(.data$total, digits = digits)), hjust = -0.15, size = 3) +
    ggplot2::scale_x_continuous(expand = ggplot2::expansion(c(0, 0.12))) +
    ggplot2::labs(x = "mean |contribution|", y = NULL, fill = NULL,
                  title = chart$title, subtitle = chart$note)
  if (chart$stacked) p else
    p + ggplot2::scale_fill_manual(values = "#7C52C8", guide = "none")
}

gg_beeswarm <- function(x, vars, class, max_vars) {
  setup <- picture_setup(x, vars, class, max_vars, "autoplot")
  n <- length(setup$shown)
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  ggplot2::ggplot(swarm_points(x, setup),
                  aes(.data$contribution, .data$y, colour = .data$colour)) +
    ggplot2::geom_vline(xintercept = 0, linetype = 2, colour = "grey50") +
    ggplot2::geom_point(size = 1, alpha = 0.8) +
    gg_value_colours("predictor value") +
    ggplot2::scale_y_continuous(breaks = rev(seq_len(n)),
                                labels = setup$shown) +
    ggplot2::labs(x = "contribution", y = NULL,
                  title = paste0("Contributions to ",
                                 explained_label(setup$class)),
                  subtitle = shown_note(n, setup$total))
}
