#' Plot feature contributions
#'
#' Four pictures of a `feature_contributions` result, in base graphics
#' (`autoplot()` draws the same with ggplot2):
#' * `"dependence"` (the default for more than one row): one panel per
#'   predictor, most important (largest mean absolute contribution) first,
#'   with the observations' contributions of that predictor against its
#'   value: points for numeric predictors, one box per level for factors and
#'   logical predictors (every level named under its box: turned upright,
#'   shrunk and abbreviated with [abbreviate()] when they crowd; the names
#'   drawn are returned, named by the full ones). All panels share the
#'   vertical axis, so their spreads can be compared; a dashed line marks
#'   zero. By default (`color_by = "auto"`) each panel's points are
#'   coloured by that predictor's partner, the predictor that best explains
#'   the spread of its contributions (see [interactions()]); the key by the
#'   panel names the partner and shows its values (quartiles of a number,
#'   the levels of a factor). A predictor without values of its own (a
#'   group of several columns) is drawn as one box of its contributions.
#' * `"waterfall"` (the default for a one-row result): one observation, from
#'   the baseline to its prediction, one bar per predictor ordered by size,
#'   the smallest folded into one bar, each bar labelled with its value.
#' * `"importance"`: a bar chart of the mean absolute contribution of each
#'   predictor; for classification stacked by class, or one class with
#'   `class`. Every predictor has its bar when there are no more than
#'   `max_vars` (30 by default); otherwise the smallest are added up into
#'   one last bar, "n other predictors", as in the waterfall.
#' * `"beeswarm"`: every observation's contribution of each predictor, one
#'   row per predictor, coloured from low (blue) to high (red) by the
#'   predictor's value (its level order for factors).
#' * `"force"`: one to ten rows (`row`), each as one bar from the baseline
#'   to its prediction: the positive contributions (red) laid end to end
#'   leftwards from the prediction and the negative ones (blue) rightwards
#'   from it, the largest next to it, so that the two meet at the
#'   prediction; a dashed line marks the baseline. The `max_vars` largest
#'   contributions of each row (6 by default) are named when their segment
#'   has room for the name.
#' * `"interaction"`: one predictor's contributions over its own value and
#'   its partner's: the first of `vars` (by default the most important
#'   predictor) with the second (by default its partner from
#'   [interactions()]). For a numeric partner each row is a point at the
#'   two values, coloured by the contribution from blue (negative) through
#'   grey to red (positive); for a factor or logical partner the
#'   contributions are drawn over the own value, coloured by the partner's
#'   level, with a line per level through the mean contribution in about
#'   ten bins of the own value.
#'
#' When predictors are left out, the picture says how many are shown ("12 of
#' 13 predictors shown"). Rows without contributions (never out of bag) are
#' left out of every picture.
#'
#' For classification, `class` names the class whose probability is
#' explained. By default it is the class predicted for the most rows of the
#' result, the same in every picture of a result and in [interactions()]
#' (importance charts show every class stacked).
#'
#' @param x A `feature_contributions` result.
#' @param type One of `"dependence"`, `"waterfall"`, `"importance"`,
#'   `"beeswarm"`, `"force"` and `"interaction"`; by default `"waterfall"` for a one-row result and
#'   `"dependence"` otherwise.
#' @param row For `"waterfall"`: the row to show, by number or name; for
#'   `"force"`, one to ten rows.
#' @param vars Predictors to show, by name or number. By default the
#'   `max_vars` most important. For `"interaction"`, the predictor and
#'   optionally its partner.
#' @param class For classification: the class whose probability is explained
#'   (a label or number); see Details for the default.
#' @param max_vars The most predictors to show when `vars` is not given: 12
#'   panels or rows by default; for the waterfall 10 bars and for the
#'   importance chart 30, the smallest predictors folded into the last one.
#' @param color_by For `"dependence"`: `"auto"` (the default) to colour each
#'   panel by its predictor's partner from [interactions()], the name of a
#'   predictor whose value colours every panel, or `NULL` for no colour.
#'   With fewer than 10 rows `"auto"` colours nothing.
#' @param ncol For `"dependence"`: number of panel columns; by default about
#'   the square root of the number of panels.
#' @param digits Significant digits of the values printed on the bars.
#' @param ... Graphical parameters passed to the plotting calls (for example
#'   `col`, `pch`, `cex` for the dependence panels, `main` for the others).
#'   The arguments after `...` must be given by their full names.
#' @return Invisibly, what was drawn: for `"dependence"` and `"beeswarm"` the
#'   names of the predictors shown, in order (for `"dependence"` with
#'   attributes `colour_by`, the predictor colouring each panel or `NA`, and
#'   `abbreviations`, per factor panel whose level names were shortened the
#'   names drawn, named by the full ones); for `"importance"` the bar
#'   heights (a named vector, or a predictors x classes matrix); for
#'   `"waterfall"` a data frame with one row per bar (`label`,
#'   `contribution`, `start`, `end`); for `"force"` a data frame with one
#'   row per segment (`row`, `predictor`, `contribution`, `start`, `end`);
#'   for `"interaction"` the points (`x`, `y`, `colour`, and `level` or
#'   `contribution`).
#' @seealso [autoplot.feature_contributions()] for ggplot2 versions.
#' @export
#' @examplesIf requireNamespace("randomForest", quietly = TRUE) && requireNamespace("MASS", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(medv ~ ., MASS::Boston, ntree = 50,
#'                                  keep.inbag = TRUE)
#' fc <- feature_contributions(rf, MASS::Boston)
#' plot(fc, vars = c("lstat", "rm", "chas", "crim"))
#' plot(fc, vars = c("lstat", "rm", "dis"), color_by = "rm")
#' # one house, from the baseline to its prediction
#' plot(fc, type = "waterfall", row = 1)
#' plot(fc, type = "importance")
#' plot(fc, type = "beeswarm", max_vars = 6)
#' plot(fc, type = "force", row = 1:3)
#' plot(fc, type = "interaction", vars = c("rm", "lstat"))
#'
#' rf_iris <- randomForest::randomForest(Species ~ ., iris, ntree = 50,
#'                                       keep.inbag = TRUE)
#' fc_iris <- feature_contributions(rf_iris, iris)
#' plot(fc_iris, class = "versicolor")
#' plot(fc_iris, type = "importance")
plot.feature_contributions <- function(x, type = NULL, ..., row = 1L,
                                       vars = NULL, class = NULL,
                                       max_vars = NULL, color_by = "auto",
                                       ncol = NULL, digits = 3L) {
  type <- plot_type(x, type, "plot")
  # Graphical parameters go on as a list, so that none is taken
  # (partially matched) for an argument of the pictures' functions.
  dots <- list(...)
  switch(type,
    dependence = plot_dependence(x, vars, class, max_vars, color_by, ncol,
                                 dots),
    waterfall = plot_waterfall(x, row, class, max_vars, digits, dots),
    importance = plot_importance(x, vars, class, max_vars, digits, dots),
    beeswarm = plot_beeswarm(x, vars, class, max_vars, dots),
    force = plot_force(x, row, class, max_vars, digits, dots),
    interaction = plot_interaction(x, vars, class, dots)
  )
}

plot_types <- c("dependence", "waterfall", "importance", "beeswarm", "force",
                "interaction")

# The picture asked for, or the default for the result's number of rows.
plot_type <- function(x, type, fun) {
  if (is.null(type)) return(if (nrow(x) == 1L) "waterfall" else "dependence")
  if (!is.character(type) || length(type) != 1L || !type %in% plot_types) {
    kestrune_stop(fun, "`type` must be one of ",
                  paste0("\"", plot_types, "\"", collapse = ", "), ".")
  }
  type
}

# The key of a colour scale (see colour_scale()) in the right margin of the
# current panel: a bar from low to high with the values at its ticks, or a
# swatch per level, and the name of the predictor that colours.
colour_key <- function(scale, cex = 0.7) {
  usr <- graphics::par("usr")
  width <- graphics::grconvertX(0.12, "inches", "user") -
    graphics::grconvertX(0, "inches", "user")
  x0 <- usr[2L] + width * 0.6
  key <- scale$key
  y <- usr[3L] + key$at * diff(usr[3:4])
  if (scale$discrete) {
    half <- diff(usr[3:4]) / nrow(key) * 0.35
    graphics::rect(x0, y - half, x0 + width, y + half, col = key$colour,
                   border = NA, xpd = NA)
  } else {
    palette <- grDevices::colorRampPalette(if (is.null(scale$palette))
      value_palette else scale$palette)(32)
    steps <- seq(usr[3L], usr[4L], length.out = 33)
    graphics::rect(x0, steps[-33], x0 + width, steps[-1L], col = palette,
                   border = NA, xpd = NA)
  }
  room <- graphics::par("mai")[4L] - 0.45
  labels <- fitted_labels(key$label, room, cex)
  graphics::text(x0 + width, y, labels, pos = 4, cex = cex, xpd = NA,
                 offset = 0.2)
  graphics::text(x0, usr[4L], scale$name, adj = c(0, -0.6), cex = cex + 0.1,
                 font = 2, xpd = NA)
}

# Labels shortened with abbreviate() until the widest fits `room` inches
# at `cex`; named by the full labels.
fitted_labels <- function(labels, room, cex) {
  fits <- function(l) max(graphics::strwidth(l, "inches", cex = cex)) <= room
  short <- stats::setNames(labels, labels)
  width <- max(nchar(labels))
  while (!fits(short) && width > 3L) {
    width <- width - 1L
    short <- abbreviate(labels, minlength = width, named = TRUE)
  }
  short
}
# The pictures, one function each.

# Dependence panels: contributions of each predictor against its value.
plot_dependence <- function(x, vars, class, max_vars, color_by, ncol, dots) {
  setup <- picture_setup(x, vars, class, max_vars, "plot")
  colouring <- dependence_colouring(x, setup, color_by, "plot")
  contributions <- setup$contributions
  vars <- setup$shown
  n <- length(vars)
  if (is.null(ncol)) ncol <- ceiling(sqrt(n))
  check_count(ncol, "ncol", "plot")
  # a line at the bottom for the full names of shortened levels
  by_level <- any(vapply(x$x[vars], function(v) is.factor(v) || is.logical(v),
                         logical(1)))
  old <- graphics::par(mfrow = c(ceiling(n / ncol), ncol),
                       mar = c(4.5, 4, 1.5, if (is.null(colouring)) 0.5 else 6),
                       oma = c(if (by_level) 1.2 else 0, 0, 2, 0))
  on.exit(graphics::par(old), add = TRUE)
  ylim <- range(contributions[, vars], finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- c(-1, 1)
  # a single colouring predictor gets one key, by the first panel
  single <- length(unique(lapply(colouring, `[[`, "name"))) == 1L
  abbreviations <- list()
  for (var in vars) {
    scale <- colouring[[var]]
    shortened <- dependence_panel(x$x[[var]], contributions[, var], var, ylim,
                                  scale$colours, dots)
    if (!is.null(shortened)) abbreviations[[var]] <- shortened
    if (!is.null(scale) && (!single || var == vars[1L])) colour_key(scale)
  }
  graphics::mtext(dependence_title(setup, colouring, color_by), outer = TRUE,
                  line = 0.5)
  full <- unlist(lapply(abbreviations, names), use.names = FALSE)
  short <- unlist(abbreviations, use.names = FALSE)
  changed <- short != full & !duplicated(full)
  if (any(changed)) {
    graphics::mtext(paste0("Levels shortened: ", paste(short[changed], "=",
                      full[changed], collapse = "; ")),
                    side = 1, outer = TRUE, line = 0.2, cex = 0.7)
  }
  invisible(structure(vars, colour_by = vapply(vars, function(v) {
    if (is.null(colouring[[v]])) NA_character_ else colouring[[v]]$name
  }, character(1)), abbreviations = abbreviations))
}

# One panel: points for numbers, one box per level for factors and
# logical values, one box of all contributions for a predictor without
# values (a group of several columns). Returns the level names drawn,
# named by the full ones, when they had to be shortened.
dependence_panel <- function(value, contribution, var, ylim, colours, dots) {
  valueless <- all(is.na(value))
  groups <- level_groups(value)
  grouped <- !is.null(groups)
  labels <- list(ylim = ylim, xlab = if (grouped) "" else var,
                 ylab = "contribution", main = var)
  if (!grouped) {
    points <- list(pch = 20, col = if (is.null(colours))
      grDevices::adjustcolor("black", alpha.f = 0.4) else colours)
    args <- c(list(value, contribution),
              utils::modifyList(c(labels, points), dots))
    do.call(graphics::plot, args)
    graphics::abline(h = 0, lty = 2, col = "grey50")
    return(invisible(NULL))
  }
  args <- c(list(split(contribution, groups, drop = FALSE), names = NA,
                 xaxt = "n"), utils::modifyList(labels, dots))
  do.call(graphics::boxplot, args)
  if (!is.null(colours) || valueless) {
    spread <- swarm_offsets(contribution, range(contribution, finite = TRUE))
    graphics::points(as.integer(groups) + spread, contribution, pch = 20,
                     col = if (is.null(colours))
                       grDevices::adjustcolor("black", alpha.f = 0.4) else colours)
  }
  graphics::abline(h = 0, lty = 2, col = "grey50")
  if (valueless) {
    graphics::mtext("a group: no value of its own", side = 1, line = 0.7,
                    cex = graphics::par("cex"))
    return(invisible(NULL))
  }
  level_labels(levels(groups))
}

# Every level under its box: side by side when they fit, else turned
# upright, shrunk and, when still too long for the margin, abbreviated;
# when even small upright names crowd, every second (third, ...) level is
# named. Sizes are relative to the panel's text size, as for text().
# Returns the names drawn, named by the full ones, when any was shortened
# or left out.
level_labels <- function(levels) {
  at <- seq_along(levels)
  room <- graphics::par("pin")[1L] / length(levels)
  scale <- graphics::par("cex")
  widths <- graphics::strwidth(levels, units = "inches", cex = 1.1)
  if (max(widths) <= room * 0.9) {
    graphics::mtext(levels, side = 1, at = at, line = 0.7, cex = 1.1 * scale)
    return(invisible(NULL))
  }
  line_height <- graphics::par("csi") * 1.1
  cex <- max(0.6, min(1.1, room / line_height))
  step <- ceiling(line_height * cex / room)
  shown <- at[(at - 1L) %% step == 0L]
  short <- fitted_labels(levels, graphics::par("mai")[1L] - 0.1, cex)
  graphics::mtext(short[shown], side = 1, at = shown, line = 0.3, las = 2,
                  cex = cex * scale)
  if (identical(unname(short), levels) && step == 1L) return(invisible(NULL))
  short[shown]
}

# One observation from the baseline to its prediction.
plot_waterfall <- function(x, row, class, max_vars, digits, dots) {
  waterfall <- waterfall_of(x, row, class, max_vars, digits, "plot")
  draw_waterfall(waterfall, dots)
  invisible(waterfall$bars[c("label", "contribution", "start", "end")])
}

draw_waterfall <- function(waterfall, dots) {
  bars <- waterfall$bars
  n <- nrow(bars)
  y <- rev(seq_len(n))
  baseline <- waterfall$baseline
  prediction <- waterfall$prediction
  left <- max(graphics::strwidth(bars$label, units = "inches", cex = 0.9))
  old <- graphics::par(mai = c(0.9, left + 0.3, 0.9, 0.4))
  on.exit(graphics::par(old), add = TRUE)
  span <- range(c(bars$start, bars$end))
  pad <- max(diff(span), abs(span) * 1e-3, 1e-9) * 0.15
  args <- utils::modifyList(list(main = waterfall$title, xlab = "", ylab = ""),
                            dots)
  do.call(graphics::plot.default, c(list(NA, xlim = span + c(-pad, pad),
    ylim = c(0.4, n + 0.6), yaxt = "n", bty = "n"), args))
  graphics::abline(v = c(baseline, prediction), lty = c(2, 1), col = "grey40")
  colour <- ifelse(bars$contribution >= 0, "#FF0D57", "#1E88E5")
  graphics::rect(bars$start, y - 0.35, bars$end, y + 0.35, col = colour,
                 border = NA)
  graphics::segments(bars$end[-n], y[-n] - 0.35, bars$end[-n], y[-1L] + 0.35,
                     col = "grey50")
  graphics::text(pmax(bars$start, bars$end), y, bars$text, pos = 4, cex = 0.8,
                 xpd = NA)
  graphics::axis(2, at = y, labels = bars$label, las = 1, tick = FALSE,
                 cex.axis = 0.9)
  graphics::mtext(paste0(c("baseline ", "prediction "), waterfall$ends),
                  side = 1, line = c(2.2, 3.2),
                  at = c(baseline, prediction), cex = 0.8)
}

# Mean |contribution| per predictor, stacked by class for classification.
plot_importance <- function(x, vars, class, max_vars, digits, dots) {
  chart <- importance_of(x, vars, class, max_vars, "plot")
  heights <- chart$heights
  total <- rowSums(heights)
  left <- max(graphics::strwidth(rownames(heights), units = "inches",
                                 cex = 0.9))
  old <- graphics::par(mai = c(1, left + 0.3, 0.9, 0.6))
  on.exit(graphics::par(old), add = TRUE)
  colours <- if (chart$stacked) grDevices::hcl.colors(ncol(heights), "Dark 3")
    else "#7C52C8"
  args <- utils::modifyList(list(main = chart$title, xlab = ""), dots)
  at <- do.call(graphics::barplot, c(list(t(heights[rev(seq_len(nrow(heights))),
    , drop = FALSE]), horiz = TRUE, las = 1, col = colours, border = NA,
    # room on the right for the values and, when stacked, the legend
    xlim = c(0, max(total, 1e-12) * if (chart$stacked) 1.45 else 1.15),
    cex.names = 0.9), args))
  graphics::text(rev(total), at, format(rev(total), digits = digits),
                 pos = 4, cex = 0.8, xpd = NA)
  if (chart$stacked) {
    graphics::legend("bottomright", legend = colnames(heights), fill = colours,
                     border = NA, bty = "n", cex = 0.8)
  }
  if (!is.null(chart$note)) {
    graphics::mtext(chart$note, side = 3, line = 0.2, cex = 0.8)
  }
  invisible(if (chart$stacked) heights else heights[, 1L])
}

# Every row's contribution of each predictor, coloured by its value.
plot_beeswarm <- function(x, vars, class, max_vars, dots) {
  setup <- picture_setup(x, vars, class, max_vars, "plot")
  swarm <- swarm_points(x, setup)
  vars <- setup$shown
  n <- length(vars)
  left <- max(graphics::strwidth(vars, units = "inches", cex = 0.9))
  old <- graphics::par(mai = c(1, left + 0.3, 0.9, 1.3))
  on.exit(graphics::par(old), add = TRUE)
  main <- paste0("Contributions to ", explained_label(setup$class))
  args <- utils::modifyList(list(main = main, xlab = "contribution", ylab = ""),
                            dots)
  do.call(graphics::plot.default, c(list(NA, xlim = attr(swarm, "xlim"),
    ylim = c(0.5, n + 0.5), yaxt = "n"), args))
  graphics::abline(v = 0, lty = 2, col = "grey50")
  graphics::points(swarm$contribution, swarm$y, pch = 20, cex = 0.7,
                   col = position_colours(swarm$colour))
  graphics::axis(2, at = rev(seq_len(n)), labels = vars, las = 1, tick = FALSE,
                 cex.axis = 0.9)
  colour_key(list(name = "predictor value", discrete = FALSE,
                  key = data.frame(at = c(0, 1), label = c("low", "high"))))
  note <- shown_note(n, setup$total)
  if (!is.null(note)) graphics::mtext(note, side = 3, line = 0.2, cex = 0.8)
  invisible(vars)
}

# One to ten rows as force bars: positive contributions (red) from the
# left and negative ones (blue) from the right meet at the prediction;
# the largest are named above (positive) or below (negative) the bar.
plot_force <- function(x, row, class, max_vars, digits, dots) {
  force <- force_of(x, row, class, max_vars, digits, "plot")
  segments <- force$segments
  rows <- force$rows
  n <- nrow(rows)
  left <- max(graphics::strwidth(rows$row, units = "inches", cex = 0.9))
  old <- graphics::par(mai = c(0.9, left + 0.3, 0.9, 0.4))
  on.exit(graphics::par(old), add = TRUE)
  span <- range(c(segments$start, segments$end, rows$baseline))
  pad <- max(diff(span), abs(span) * 1e-3, 1e-9) * 0.05
  args <- utils::modifyList(list(main = force$title, xlab = "", ylab = ""),
                            dots)
  do.call(graphics::plot.default, c(list(NA, xlim = span + c(-pad, pad),
    ylim = c(0.4, n + 0.8), yaxt = "n", bty = "n"), args))
  up <- segments$contribution > 0
  graphics::rect(segments$start, segments$y - 0.18, segments$end,
                 segments$y + 0.18, col = ifelse(up, "#FF0D57", "#1E88E5"),
                 border = "white")
  graphics::segments(rows$baseline, rows$y - 0.28, rows$baseline,
                     rows$y + 0.28, lty = 2, col = "grey30")
  graphics::segments(rows$prediction, rows$y - 0.3, rows$prediction,
                     rows$y + 0.3, lwd = 2)
  graphics::text(rows$prediction, rows$y + 0.42, rows$prediction_text,
                 pos = 3, cex = 0.75, font = 2, offset = 0.1, xpd = NA)
  graphics::text(rows$baseline, rows$y - 0.28, rows$baseline_text, pos = 1,
                 cex = 0.7, col = "grey30", offset = 0.2, xpd = NA)
  named <- apart(segments[segments$labelled, , drop = FALSE], 0.6)
  graphics::text((named$start + named$end) / 2, named$y +
                   ifelse(named$contribution > 0, 0.18, -0.18),
                 paste0(named$label, "\n", named$text),
                 pos = ifelse(named$contribution > 0, 3, 1), cex = 0.6,
                 offset = 0.15)
  if (n > 1L) {
    graphics::axis(2, at = rows$y, labels = rows$row, las = 1, tick = FALSE,
                   cex.axis = 0.9)
  }
  invisible(segments[c("row", "predictor", "contribution", "start", "end")])
}

# The labelled segments whose names do not run into a larger one's on the
# same side of the same bar, at `cex`.
apart <- function(named, cex) {
  text <- paste0(named$label, "\n", named$text)
  half <- graphics::strwidth(text, cex = cex) / 2 * 1.1
  middle <- (named$start + named$end) / 2
  side <- paste(named$y, named$contribution > 0)
  keep <- logical(nrow(named))
  for (k in order(abs(named$contribution), decreasing = TRUE)) {
    others <- keep & side == side[k]
    keep[k] <- !any(abs(middle[others] - middle[k]) < half[others] + half[k])
  }
  named[keep, , drop = FALSE]
}

# One predictor's contributions over its value and its partner's.
plot_interaction <- function(x, vars, class, dots) {
  picture <- interaction_of(x, vars, class, "plot")
  points <- picture$points
  old <- graphics::par(mar = c(4.5, 4.5, 3, 7))
  on.exit(graphics::par(old), add = TRUE)
  levels <- picture$own_levels
  map <- picture$style == "map"
  args <- utils::modifyList(list(main = picture$title, xlab = picture$own,
    ylab = if (map) picture$partner else "contribution", pch = 20,
    col = points$colour, xaxt = if (is.null(levels)) "s" else "n",
    cex.main = 1), dots)
  do.call(graphics::plot.default, c(list(points$x, points$y), args))
  if (!is.null(levels)) level_labels(levels)
  if (!map) {
    graphics::abline(h = 0, lty = 2, col = "grey50")
    key <- picture$scale$key
    for (level in unique(as.character(picture$lines$level))) {
      line <- picture$lines[picture$lines$level == level, ]
      graphics::lines(line$x, line$y, lwd = 2,
                      col = key$colour[match(level, key$label)])
    }
  }
  colour_key(picture$scale)
  invisible(picture$points)
}
