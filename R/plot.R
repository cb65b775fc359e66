#' Plot feature contributions
#'
#' Four pictures of a `feature_contributions` result, in base graphics
#' (`autoplot()` draws the same with ggplot2):
#' * `"dependence"` (the default for more than one row): one panel per
#'   predictor, most important (largest mean absolute contribution) first,
#'   with the observations' contributions of that predictor against its
#'   value: points for numeric predictors, one box per level for factors and
#'   logical predictors, their levels named under the boxes: side by side
#'   when they fit, else turned upright, shrunk and abbreviated with
#'   [abbreviate()]; when even upright names would overlap, every second
#'   (third, ...) level from the first is named, and a note under the
#'   panels says so ("city: every 2nd of 40 levels named"). The names
#'   shortened are given in full under the panels (up to 60 characters),
#'   and returned. All
#'   panels share the vertical axis, so their spreads can be compared; a
#'   dashed line marks zero. By default (`color_by = "auto"`) each panel's
#'   points are coloured by that predictor's partner, the predictor that
#'   best explains the spread of its contributions (see [interactions()]);
#'   the key by the panel names the partner and shows its values
#'   (quartiles of a number; the levels of a factor, at most 8 of them
#'   evenly spaced, "8 of 40 levels"). A predictor without values of its
#'   own (a group of several columns) is drawn as one box of its
#'   contributions.
#' * `"waterfall"` (the default for a one-row result): one observation, from
#'   the baseline to its prediction, one bar per predictor ordered by size,
#'   the smallest folded into one bar, each bar labelled with its value
#'   (values longer than 30 characters cut, ending in "..."). The title
#'   names the row: "Row 166" for a row asked for by its name, "Row 160
#'   (named 166)" for one asked for by a number that is not its name.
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
#'   has room for the name; the baseline's value is written under the bar,
#'   below the names there where it would run into one.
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
#' left out of every picture. The dependence, beeswarm and interaction
#' pictures draw at most `max_points` rows (2000 by default), evenly spaced
#' in the order of the result, the same rows in every panel, and say so
#' ("2,000 of 100,000 rows drawn, evenly spaced"); `max_points = Inf` draws
#' every row. The partners that colour the panels, and the interaction
#' picture's lines, are found from every row.
#'
#' Each picture takes only the arguments that apply to it: `row` the
#' waterfall and force pictures; `vars` the dependence, importance,
#' beeswarm and interaction pictures; `max_vars` all but the interaction
#' picture; `color_by` and `ncol` the dependence picture; `digits` the
#' waterfall, importance and force pictures; `max_points` the dependence,
#' beeswarm and interaction pictures. Giving another is an error, rather
#' than an argument dropped without a word.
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
#' @param time For survival forests: the time whose output (cumulative
#'   hazard or log S(t)) is explained, one of the result's times or its
#'   label; by default the middle one of the result's times, for every
#'   picture of the result.
#' @param max_vars The most predictors to show when `vars` is not given: 12
#'   panels or rows by default; for the waterfall 10 bars and for the
#'   importance chart 30, the smallest predictors folded into the last one.
#' @param color_by For `"dependence"`: `"auto"` (the default) to colour each
#'   panel by its predictor's partner from [interactions()], the name of a
#'   predictor whose value colours every panel, or `NULL` for no colour.
#'   With fewer than 10 rows `"auto"` colours nothing.
#' @param ncol For `"dependence"`: number of panel columns; by default about
#'   the square root of the number of panels.
#' @param digits Significant digits of the values printed on the bars, a
#'   whole number from 1 to 15.
#' @param max_points For `"dependence"`, `"beeswarm"` and `"interaction"`:
#'   the most rows drawn in a panel (2000 by default), evenly spaced; `Inf`
#'   draws every row.
#' @param ... Graphical parameters passed to the plotting calls (for example
#'   `col`, `pch`, `cex` for the dependence panels, `main` for the others).
#'   The arguments after `...` must be given by their full names.
#' @return Invisibly, what was drawn: for `"dependence"` and `"beeswarm"` the
#'   names of the predictors shown, in order (for `"dependence"` with
#'   attributes `colour_by`, the predictor colouring each panel or `NA`, and
#'   `abbreviations`, per factor panel whose level names were shortened the
#'   names drawn, named by the full ones, with attributes `step` and
#'   `levels` when every step-th of the levels is named, and `rows`, the
#'   rows drawn); for `"importance"` the bar
#'   heights (a named vector, or a predictors x classes matrix); for
#'   `"waterfall"` a data frame with one row per bar (`label`,
#'   `contribution`, `start`, `end`); for `"force"` a data frame with one
#'   row per segment (`row`, `predictor`, `contribution`, `start`, `end`),
#'   with attribute `texts` holding the texts written and their boxes in
#'   the picture's units;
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
                                       ncol = NULL, digits = 3L,
                                       time = NULL, max_points = 2000L) {
  local_caller("plot")
  type <- plot_type(x, type)
  check_picture_arguments(type, given_arguments(environment(), c(
    "row", "vars", "max_vars", "color_by", "ncol", "digits", "max_points")))
  check_digits(digits)
  check_max_points(max_points)
  class <- picture_output(x, class, time)
  # the first row by its name, for the title
  if (missing(row) && !is.null(dimnames(x)[[1L]])) {
    row <- dimnames(x)[[1L]][1L]
  }
  # Graphical parameters go on as a list, so that none is taken
  # (partially matched) for an argument of the pictures' functions.
  dots <- list(...)
  switch(type,
    dependence = plot_dependence(x, vars, class, max_vars, color_by, ncol,
                                 max_points, dots),
    waterfall = plot_waterfall(x, row, class, max_vars, digits, dots),
    importance = plot_importance(x, vars, class, max_vars, digits, dots),
    beeswarm = plot_beeswarm(x, vars, class, max_vars, max_points, dots),
    force = plot_force(x, row, class, max_vars, digits, dots),
    interaction = plot_interaction(x, vars, class, max_points, dots)
  )
}

plot_types <- c("dependence", "waterfall", "importance", "beeswarm", "force",
                "interaction")

# The picture asked for, or the default for the result's number of rows.
plot_type <- function(x, type) {
  if (is.null(type)) return(if (nrow(x) == 1L) "waterfall" else "dependence")
  if (!is.character(type) || length(type) != 1L || !type %in% plot_types) {
    kestrune_stop("`type` must be one of ",
                  paste0("\"", plot_types, "\"", collapse = ", "), ".")
  }
  type
}

# The arguments each picture takes, besides `class` and `time` (all do).
picture_arguments <- list(
  dependence = c("vars", "max_vars", "color_by", "ncol", "max_points"),
  waterfall = c("row", "max_vars", "digits"),
  importance = c("vars", "max_vars", "digits"),
  beeswarm = c("vars", "max_vars", "max_points"),
  force = c("row", "max_vars", "digits"),
  interaction = c("vars", "max_points")
)

# The names among `names` that the call of the function running in `env`
# gave.
given_arguments <- function(env, names) {
  names[vapply(names, function(n) {
    !eval(call("missing", as.name(n)), env)
  }, logical(1))]
}

# An argument given for a picture that does not use it is refused, so that
# it is not dropped without a word.
check_picture_arguments <- function(type, given) {
  unused <- setdiff(given, picture_arguments[[type]])
  if (length(unused) == 0L) return(invisible())
  users <- names(picture_arguments)[vapply(picture_arguments, function(a) {
    unused[1L] %in% a
  }, logical(1))]
  kestrune_stop(name_list(unused), if (length(unused) == 1L) " does"
                else " do", " not apply to the \"", type, "\" picture (",
                name_list(unused[1L]), " is used by ",
                paste0("\"", users, "\"", collapse = ", "), "); leave ",
                if (length(unused) == 1L) "it" else "them", " out.")
}

# `digits`: significant digits of printed values, as format() takes them.
check_digits <- function(digits) {
  if (!is.numeric(digits) || length(digits) != 1L || is.na(digits) ||
      digits < 1 || digits > 15 || digits != floor(digits)) {
    kestrune_stop("`digits` must be one whole number from 1 to 15.")
  }
}

# `max_points`: the most rows drawn in a panel, a whole number >= 1 or Inf.
check_max_points <- function(max_points) {
  if (!is.numeric(max_points) || length(max_points) != 1L ||
      is.na(max_points) || max_points < 1 ||
      (is.finite(max_points) && max_points != floor(max_points))) {
    kestrune_stop("`max_points` must be one whole number >= 1, or Inf ",
                  "to draw every row.")
  }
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
  if (isTRUE(scale$levels > nrow(key))) {
    graphics::text(x0, usr[3L], paste(nrow(key), "of", scale$levels,
                                      "levels"), adj = c(0, 1.5), cex = cex,
                   xpd = NA)
  }
}

# Labels for the left margin, cut (see cut_text()) until the widest at
# `cex` takes at most a third of the device's width.
margin_labels <- function(labels, cex) {
  room <- graphics::par("din")[1L] / 3
  most <- max(nchar(labels))
  while (most > 8L &&
         max(graphics::strwidth(labels, "inches", cex = cex)) > room) {
    most <- most - max(1L, most %/% 10L)
    labels <- cut_text(labels, most)
  }
  labels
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
    # abbreviate() keeps a letter of every word: cut what is still long
    short[nchar(short) > width] <- substr(short[nchar(short) > width], 1L,
                                          width)
  }
  short
}
# The pictures, one function each.

# Dependence panels: contributions of each predictor against its value.
plot_dependence <- function(x, vars, class, max_vars, color_by, ncol,
                            max_points, dots) {
  setup <- picture_setup(x, vars, class, max_vars, max_points)
  colouring <- dependence_colouring(x, setup, color_by)
  rows <- setup$drawn
  vars <- setup$shown
  n <- length(vars)
  if (is.null(ncol)) ncol <- ceiling(sqrt(n))
  check_count(ncol, "ncol")
  old <- graphics::par(mfrow = c(ceiling(n / ncol), ncol),
                       mar = c(4.5, 4, 1.5, if (is.null(colouring)) 0.5 else 6),
                       oma = c(footnote_lines(x$x[vars]), 0, 3, 0))
  on.exit(graphics::par(old), add = TRUE)
  ylim <- range(setup$contributions[rows, vars], finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- c(-1, 1)
  # a single colouring predictor gets one key, by the first panel
  single <- length(unique(lapply(colouring, `[[`, "name"))) == 1L
  abbreviations <- list()
  for (var in vars) {
    scale <- colouring[[var]]
    shortened <- dependence_panel(x$x[[var]][rows],
                                  setup$contributions[rows, var], var, ylim,
                                  scale$colours[rows], dots)
    if (!is.null(shortened)) abbreviations[[var]] <- shortened
    if (!is.null(scale) && (!single || var == vars[1L])) colour_key(scale)
  }
  graphics::mtext(dependence_title(setup, colouring, color_by), outer = TRUE,
                  line = 1.4)
  note <- rows_note(length(rows), setup$known)
  if (!is.null(note)) graphics::mtext(note, outer = TRUE, line = 0.3, cex = 0.8)
  level_footnote(abbreviations)
  invisible(structure(vars, colour_by = vapply(vars, function(v) {
    if (is.null(colouring[[v]])) NA_character_ else colouring[[v]]$name
  }, character(1)), abbreviations = abbreviations,
  rows = rows))
}

# Lines of the outer bottom margin of the dependence panels: none without
# factor panels, one for short level names, four for names that may be
# shortened or left out.
footnote_lines <- function(values) {
  levels <- lapply(values, function(v) levels(level_groups(v)))
  valueless <- vapply(values, function(v) all(is.na(v)), logical(1))
  levels <- unlist(levels[!valueless])
  if (length(levels) == 0L) return(0)
  if (max(nchar(levels)) > 8L || length(levels) > 10L) 3.4 else 1.2
}

# Under the panels, which level names are left out or shortened, wrapped
# to the device's width in at most four lines.
level_footnote <- function(abbreviations) {
  thinned <- Filter(function(a) attr(a, "step") > 1L, abbreviations)
  named <- vapply(names(thinned), function(v) {
    a <- thinned[[v]]
    paste0(v, ": every ", ordinal(attr(a, "step")), " of ", attr(a, "levels"),
           " levels named")
  }, character(1))
  full <- unlist(lapply(abbreviations, names), use.names = FALSE)
  short <- unlist(abbreviations, use.names = FALSE)
  changed <- short != full & !duplicated(full)
  items <- c(if (length(named) > 0L) paste0(named, ";"),
             if (any(changed)) c("Levels shortened:",
                                 paste0(short[changed], " = ",
                                        cut_text(full[changed], 60L), ";")))
  if (length(items) == 0L) return(invisible())
  items[length(items)] <- sub(";$", "", items[length(items)])
  lines <- wrap_words(items, 0.85 * graphics::par("din")[1L], 0.7, 4L)
  graphics::mtext(paste(lines, collapse = "\n"), side = 1, outer = TRUE,
                  cex = 0.7, line = 0.2, padj = 1)
}

# "2nd", "3rd", "11th".
ordinal <- function(n) {
  suffix <- if (n %% 100 %in% 11:13) "th" else
    switch(as.character(n %% 10), "1" = "st", "2" = "nd", "3" = "rd", "th")
  paste0(n, suffix)
}

# `items` joined by spaces into lines at most `width` inches wide at
# `cex` as mtext() takes it (not relative to par("cex")), at most `most`
# lines: the last then ends in "(and more)".
wrap_words <- function(items, width, cex, most) {
  cex <- cex / graphics::par("cex")
  widths <- graphics::strwidth(items, "inches", cex = cex)
  space <- graphics::strwidth(" ", "inches", cex = cex)
  line <- integer(length(items))
  used <- 0
  for (k in seq_along(items)) {
    fits <- k == 1L || used + space + widths[k] <= width
    line[k] <- if (k == 1L) 1L else line[k - 1L] + !fits
    used <- if (fits && k > 1L) used + space + widths[k] else widths[k]
  }
  lines <- vapply(split(items, line), paste, character(1), collapse = " ")
  if (length(lines) <= most) return(unname(lines))
  kept <- unname(lines[seq_len(most)])
  kept[most] <- paste0(cut_text(kept[most], max(10L, nchar(kept[most]) - 18L)),
                       " (and more)")
  kept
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
# Upright names take at most `margin` inches below the axis. Returns the
# names drawn, named by the full ones, when any was shortened or left out,
# with attributes `step` (every step-th level is named, from
# the first) and `levels` (how many there are).
level_labels <- function(levels, margin = graphics::par("mai")[1L] - 0.1) {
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
  short <- fitted_labels(levels, margin, cex)
  graphics::mtext(short[shown], side = 1, at = shown, line = 0.3, las = 2,
                  cex = cex * scale)
  if (identical(unname(short), levels) && step == 1L) return(invisible(NULL))
  structure(short[shown], step = step, levels = length(levels))
}

# One observation from the baseline to its prediction.
plot_waterfall <- function(x, row, class, max_vars, digits, dots) {
  waterfall <- waterfall_of(x, row, class, max_vars, digits)
  draw_waterfall(waterfall, dots)
  invisible(waterfall$bars[c("label", "contribution", "start", "end")])
}

draw_waterfall <- function(waterfall, dots) {
  bars <- waterfall$bars
  n <- nrow(bars)
  y <- rev(seq_len(n))
  baseline <- waterfall$baseline
  prediction <- waterfall$prediction
  labels <- margin_labels(bars$label, 0.9)
  left <- max(graphics::strwidth(labels, units = "inches", cex = 0.9))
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
  graphics::axis(2, at = y, labels = labels, las = 1, tick = FALSE,
                 cex.axis = 0.9)
  graphics::mtext(paste0(c("baseline ", "prediction "), waterfall$ends),
                  side = 1, line = c(2.2, 3.2),
                  at = c(baseline, prediction), cex = 0.8)
}

# Mean |contribution| per predictor, stacked by class for classification.
plot_importance <- function(x, vars, class, max_vars, digits, dots) {
  chart <- importance_of(x, vars, class, max_vars)
  heights <- chart$heights
  total <- rowSums(heights)
  names <- margin_labels(rownames(heights), 0.9)
  left <- max(graphics::strwidth(names, units = "inches", cex = 0.9))
  old <- graphics::par(mai = c(1, left + 0.3, 0.9, 0.6))
  on.exit(graphics::par(old), add = TRUE)
  colours <- if (chart$stacked) grDevices::hcl.colors(ncol(heights), "Dark 3")
    else "#7C52C8"
  args <- utils::modifyList(list(main = chart$title, xlab = ""), dots)
  at <- do.call(graphics::barplot, c(list(t(heights[rev(seq_len(nrow(heights))),
    , drop = FALSE]), names.arg = rev(names), horiz = TRUE, las = 1, col = colours, border = NA,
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
plot_beeswarm <- function(x, vars, class, max_vars, max_points, dots) {
  setup <- picture_setup(x, vars, class, max_vars, max_points)
  swarm <- swarm_points(x, setup)
  vars <- setup$shown
  n <- length(vars)
  labels <- margin_labels(vars, 0.9)
  left <- max(graphics::strwidth(labels, units = "inches", cex = 0.9))
  old <- graphics::par(mai = c(1, left + 0.3, 0.9, 1.3))
  on.exit(graphics::par(old), add = TRUE)
  main <- paste0("Contributions to ", setup$explained)
  args <- utils::modifyList(list(main = main, xlab = "contribution", ylab = ""),
                            dots)
  do.call(graphics::plot.default, c(list(NA, xlim = attr(swarm, "xlim"),
    ylim = c(0.5, n + 0.5), yaxt = "n"), args))
  graphics::abline(v = 0, lty = 2, col = "grey50")
  graphics::points(swarm$contribution, swarm$y, pch = 20, cex = 0.7,
                   col = position_colours(swarm$colour))
  graphics::axis(2, at = rev(seq_len(n)), labels = labels, las = 1,
                 tick = FALSE, cex.axis = 0.9)
  colour_key(list(name = "predictor value", discrete = FALSE,
                  key = data.frame(at = c(0, 1), label = c("low", "high"))))
  note <- paste(c(shown_note(n, setup$total),
                  rows_note(length(setup$drawn), setup$known)),
                collapse = "; ")
  if (nzchar(note)) graphics::mtext(note, side = 3, line = 0.2, cex = 0.8)
  invisible(vars)
}

# One to ten rows as force bars: positive contributions (red) from the
# left and negative ones (blue) from the right meet at the prediction;
# the largest are named above (positive) or below (negative) the bar, the
# baseline below them where its name would run into one. The texts drawn
# are returned in attribute "texts" with their boxes in user units.
plot_force <- function(x, row, class, max_vars, digits, dots) {
  force <- force_of(x, row, class, max_vars, digits)
  segments <- force$segments
  rows <- force$rows
  n <- nrow(rows)
  names <- margin_labels(rows$row, 0.9)
  left <- max(graphics::strwidth(names, units = "inches", cex = 0.9))
  old <- graphics::par(mai = c(0.9, left + 0.3, 0.9, 0.4))
  on.exit(graphics::par(old), add = TRUE)
  span <- range(c(segments$start, segments$end, rows$baseline))
  pad <- max(diff(span), abs(span) * 1e-3, 1e-9) * 0.05
  args <- utils::modifyList(list(main = force$title, xlab = "", ylab = ""),
                            dots)
  do.call(graphics::plot.default, c(list(NA, xlim = span + c(-pad, pad),
    ylim = c(0.2, n + 0.8), yaxt = "n", bty = "n"), args))
  up <- segments$contribution > 0
  graphics::rect(segments$start, segments$y - 0.18, segments$end,
                 segments$y + 0.18, col = ifelse(up, "#FF0D57", "#1E88E5"),
                 border = "white")
  named <- apart(segments[segments$labelled, , drop = FALSE], 0.6)
  texts <- force_texts(named, rows)
  graphics::segments(rows$baseline, rows$y - 0.18, rows$baseline,
                     texts$top[texts$kind == "baseline"], lty = 2,
                     col = "grey30")
  graphics::segments(rows$prediction, rows$y - 0.3, rows$prediction,
                     rows$y + 0.3, lwd = 2)
  for (k in seq_len(nrow(texts))) {
    graphics::text(texts$x[k], (texts$bottom[k] + texts$top[k]) / 2,
                   texts$label[k], cex = texts$cex[k], font = texts$font[k],
                   col = texts$colour[k], xpd = NA)
  }
  if (n > 1L) {
    graphics::axis(2, at = rows$y, labels = names, las = 1, tick = FALSE,
                   cex.axis = 0.9)
  }
  invisible(structure(segments[c("row", "predictor", "contribution", "start",
                                 "end")], texts = texts))
}

# The texts of a force picture with their boxes (`left`, `right`, `bottom`,
# `top`, in user units): each row's prediction above its bar, the named
# segments above (positive) or below (negative) it, and the baseline
# under the bar, moved below the segments' names where it would run into
# one.
force_texts <- function(named, rows) {
  box <- function(kind, x, y, label, cex, font, colour, below) {
    w <- graphics::strwidth(label, cex = cex) / 2 * 1.05
    h <- graphics::strheight(label, cex = cex) * 1.15
    data.frame(kind = rep(kind, length(x)), x = x, left = x - w,
               right = x + w, bottom = ifelse(below, y - h, y),
               top = ifelse(below, y, y + h), label = label,
               cex = rep(cex, length(x)), font = rep(font, length(x)),
               colour = rep(colour, length(x)), stringsAsFactors = FALSE)
  }
  gap <- graphics::strheight("M", cex = 0.6) * 0.4
  up <- named$contribution > 0
  texts <- box("segment", (named$start + named$end) / 2,
               named$y + ifelse(up, 0.18 + gap, -0.18 - gap),
               paste0(named$label, "\n", named$text), 0.6, 1, "black", !up)
  # clear of the names on its side of the bar: a box above them, or below
  clear <- function(b, y, side) {
    near <- texts[texts$kind == "segment" & (if (side > 0)
      texts$bottom > y & texts$bottom < y + 0.5 else
      texts$top < y & texts$top > y - 0.5), , drop = FALSE]
    hit <- near$left < b$right & near$right > b$left
    if (!any(hit)) return(b)
    shift <- if (side > 0) max(near$top[hit]) + gap - b$bottom else
      min(near$bottom[hit]) - gap - b$top
    b$bottom <- b$bottom + shift
    b$top <- b$top + shift
    b
  }
  for (r in seq_len(nrow(rows))) {
    y <- rows$y[r]
    texts <- rbind(texts, clear(box("prediction", rows$prediction[r],
      y + 0.3 + gap, rows$prediction_text[r], 0.75, 2, "black", FALSE), y, 1),
      clear(box("baseline", rows$baseline[r], y - 0.18 - gap,
                rows$baseline_text[r], 0.7, 1, "grey30", TRUE), y, -1))
  }
  texts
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
plot_interaction <- function(x, vars, class, max_points, dots) {
  picture <- interaction_of(x, vars, class, max_points)
  points <- picture$points
  levels <- picture$own_levels
  old <- graphics::par(mar = c(if (is.null(levels)) 4.5 else 7, 4.5, 3, 7))
  on.exit(graphics::par(old), add = TRUE)
  map <- picture$style == "map"
  args <- utils::modifyList(list(main = picture$title, xlab = picture$own,
    ylab = if (map) picture$partner else "contribution", pch = 20,
    col = points$colour, xaxt = if (is.null(levels)) "s" else "n",
    cex.main = 1, mgp = c(if (is.null(levels)) 3 else 5.8, 1, 0)), dots)
  do.call(graphics::plot.default, c(list(points$x, points$y), args))
  # the names take the margin above the axis title
  named <- if (!is.null(levels)) {
    level_labels(levels, graphics::par("mai")[1L] - 2.2 * graphics::par("csi"))
  }
  step <- attr(named, "step")
  note <- c(if (isTRUE(step > 1L)) paste0("every ", ordinal(step), " of ",
                                          length(levels), " levels named"),
            picture$note)
  if (length(note) > 0L) {
    graphics::mtext(paste(note, collapse = "; "), side = 3, line = 0.3,
                    cex = 0.8)
  }
  if (!map) {
    graphics::abline(h = 0, lty = 2, col = "grey50")
    colours <- picture$scale$level_colours
    for (level in unique(as.character(picture$lines$level))) {
      line <- picture$lines[picture$lines$level == level, ]
      graphics::lines(line$x, line$y, lwd = 2, col = colours[[level]])
    }
  }
  colour_key(picture$scale)
  invisible(picture$points)
}
