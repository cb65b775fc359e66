#' ggplot2 pictures of feature contributions
#'
#' The pictures of [plot()][plot.feature_contributions()] as ggplot2 objects,
#' to be printed, themed or extended with more layers. `type`, `row`,
#' `vars`, `class`, `max_vars`, `color_by`, `digits` and `max_points` work
#' as for `plot()`, and are refused by the pictures they do not apply to.
#'
#' In the dependence picture, predictors are facets with their own
#' horizontal scales. Numeric panels show at least three values inside
#' their data where its range allows. Factor and logical predictors are
#' drawn as boxes at their level positions, the levels named on the axis;
#' no label is turned. Names longer than 12 characters are abbreviated,
#' and the caption gives them in full. Where the names of a panel would
#' overlap in a picture 9 inches wide, every second (third, ...) level
#' from the first is named, and the caption says so ("city: every 2nd of
#' 40 levels named"); in a narrower picture, names that would still
#' overlap are left out as ggplot2 draws the axis (its `check.overlap`).
#' Each coloured panel has its own colour key in the room at the right of
#' its data, which names the predictor that colours it (abbreviated to 10
#' characters) and shows that predictor's values: quartiles of a number,
#' or at most 8 of its levels, evenly spaced ("8 of 40"). The interaction
#' picture names the levels of a factor in the same way.
#'
#' In the beeswarm, numeric predictors are coloured from low (blue) to
#' high (red) by rank, and the levels of factor and logical predictors
#' each by a colour of their own, under a key of at most 8 levels of each
#' (the caption says which keys leave levels out).
#'
#' @param object A `feature_contributions` result.
#' @inheritParams plot.feature_contributions
#' @param ... Not used; an argument given here is an error.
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
#' autoplot(fc, type = "force", row = 1:3)
#' autoplot(fc, type = "interaction", vars = c("rm", "lstat"))
autoplot.feature_contributions <- function(object, type = NULL, ...,
                                           row = 1L, vars = NULL,
                                           class = NULL, max_vars = NULL,
                                           color_by = "auto", digits = 3L,
                                           time = NULL, max_points = 2000L) {
  local_caller("autoplot")
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    kestrune_stop("the ggplot2 package is needed; install it ",
                  "or use plot().")
  }
  check_dots_empty(..., .topic = "autoplot.feature_contributions")
  type <- plot_type(object, type)
  check_picture_arguments(type, given_arguments(environment(), c(
    "row", "vars", "max_vars", "color_by", "digits", "max_points")))
  check_digits(digits)
  check_max_points(max_points)
  class <- picture_output(object, class, time)
  # the first row by its name, for the title
  if (missing(row) && !is.null(dimnames(object)[[1L]])) {
    row <- dimnames(object)[[1L]][1L]
  }
  switch(type,
    dependence = gg_dependence(object, vars, class, max_vars, color_by,
                               max_points),
    waterfall = gg_waterfall(object, row, class, max_vars, digits),
    importance = gg_importance(object, vars, class, max_vars, digits),
    beeswarm = gg_beeswarm(object, vars, class, max_vars, max_points),
    force = gg_force(object, row, class, max_vars, digits),
    interaction = gg_interaction(object, vars, class, max_points)
  )
}

gg_value_colours <- function(name) {
  ggplot2::scale_colour_gradientn(
    name = name, colours = value_palette,
    limits = c(0, 1), breaks = c(0, 1), labels = c("low", "high"))
}

gg_dependence <- function(x, vars, class, max_vars, color_by, max_points) {
  setup <- picture_setup(x, vars, class, max_vars, max_points)
  colouring <- dependence_colouring(x, setup, color_by)
  long <- dependence_points(x, setup, colouring)
  long$colour[is.na(long$colour)] <- "#00000066"
  extents <- panel_extents(x, setup$shown, long, colouring)
  axes <- gg_level_axes(x, extents)
  keys <- gg_colour_keys(extents, colouring,
                         range(long$contribution, finite = TRUE))
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  boxes <- long[long$grouped, , drop = FALSE]
  caption <- caption_lines(c(
    rows_note(length(setup$drawn), setup$known), axes$thinned,
    shortened_note(c(axes$shortened, keys$shortened))))
  p <- ggplot2::ggplot(long, aes(.data$value, .data$contribution)) +
    ggplot2::geom_hline(yintercept = 0, linetype = 2, colour = "grey50") +
    ggplot2::facet_wrap(~variable, scales = "free_x") +
    ggplot2::labs(x = NULL, y = "contribution",
                  title = dependence_title(setup, colouring, color_by),
                  caption = caption)
  if (nrow(boxes) > 0L) {
    p <- p + ggplot2::geom_boxplot(
      data = boxes, aes(group = interaction(.data$variable, .data$value)),
      outlier.shape = NA, fill = "grey90")
  }
  p + ggplot2::geom_point(data = transform(long, value = long$spread),
                          aes(colour = .data$colour), size = 1) +
    ggplot2::scale_colour_identity() + ggplot2::scale_fill_identity() +
    keys$layers +
    ggplot2::geom_blank(data = axes$blank, aes(.data$value, 0)) +
    # names that would still overlap on a small device are left out
    ggplot2::scale_x_continuous(breaks = axes$breaks, labels = axes$labels,
      guide = ggplot2::guide_axis(check.overlap = TRUE)) +
    ggplot2::theme(plot.caption = ggplot2::element_text(hjust = 0))
}

# "Levels shortened: a = b; ...", or NULL: `full` are the full names,
# named by their shortened ones.
shortened_note <- function(full) {
  full <- full[!duplicated(paste(names(full), full))]
  if (length(full) == 0L) return(NULL)
  paste0("Levels shortened: ", paste(names(full), "=", full, collapse = "; "))
}

# A level name as the ggplot pictures write it: at most 12 characters,
# longer ones abbreviated to 10.
short_level <- function(full) {
  ifelse(nchar(full) > 12L, abbreviate(full, 10L, named = FALSE), full)
}

# The notes of a caption, wrapped into lines of at most 90 characters,
# at most six lines in all (the last then ending in "(and more)"); NULL
# for no notes.
caption_lines <- function(notes, width = 90L, most = 6L) {
  if (length(notes) == 0L) return(NULL)
  lines <- unlist(lapply(notes, strwrap, width = width))
  if (length(lines) > most) {
    lines <- lines[seq_len(most)]
    lines[most] <- paste(cut_text(lines[most], width - 11L), "(and more)")
  }
  paste(lines, collapse = "\n")
}

# The horizontal extent of each dependence panel, one row per panel: its
# data (`from`, `to`: 0.5 to the number of levels + 0.5 for grouped
# panels) and its whole range (`lower`, `upper`), with room at the right
# for a colour key. A grouped panel's lower end is 0.5 less a tag of its
# own (k / 1024 for the k-th), so that no two panels share the middle of
# their range, by which gg_level_axes() tells them apart.
panel_extents <- function(x, shown, long, colouring) {
  groups <- lapply(shown, function(v) level_groups(x$x[[v]]))
  grouped <- !vapply(groups, is.null, logical(1))
  from <- to <- numeric(length(shown))
  for (i in seq_along(shown)) {
    values <- long$value[long$variable == shown[i]]
    ends <- if (grouped[i]) c(0.5, nlevels(groups[[i]]) + 0.5) else
      if (length(values) > 0L) range(values) else c(0, 1)
    from[i] <- ends[1L]
    to[i] <- ends[2L]
  }
  width <- pmax(to - from, 1e-9 * pmax(abs(to), abs(from)), 1e-12)
  keyed <- !vapply(shown, function(v) is.null(colouring[[v]]), logical(1))
  data.frame(variable = factor(shown, levels = shown), grouped = grouped,
             from = from, to = to, width = width,
             lower = from - ifelse(grouped, cumsum(grouped) / 1024, 0),
             upper = to + ifelse(keyed, 0.6 * width, 0), keyed = keyed,
             stringsAsFactors = FALSE)
}

# Axis breaks and labels for the dependence panels. The panels of
# facet_wrap() share one breaks function, which is given each panel's
# range (expanded or not: the middle stays), so it finds the panel by the
# middle of its range: numbers get at least three breaks within their
# data, grouped panels a break per level named, tagged by k / 2^30 (too
# small to see) so that the labels function can find their names. No
# label is turned. Level names longer than 12 characters are abbreviated;
# where the names of a panel of a picture 9 inches wide would overlap,
# every second (third, ...) level is named, from the first; `thinned`
# says so for the caption.
gg_level_axes <- function(x, extents) {
  middle <- (extents$lower + extents$upper) / 2
  names <- lapply(as.character(extents$variable), function(v) {
    groups <- level_groups(x$x[[v]])
    if (is.null(groups)) character(0) else levels(groups)
  })
  at <- lapply(seq_along(names), function(i) seq_along(names[[i]]) + i / 2^30)
  room <- panel_inches(extents)
  steps <- level_steps(names, room)
  full <- unlist(names)
  short <- short_level(full)
  breaks <- function(limits) {
    i <- which(abs(mean(limits) - middle) <= 1e-9 * max(1, abs(middle)))
    if (length(i) == 0L) return(scales::extended_breaks()(limits))
    i <- i[1L]
    if (extents$grouped[i]) {
      return(at[[i]][(seq_along(at[[i]]) - 1L) %% steps[i] == 0L])
    }
    inside_breaks(extents$from[i], extents$to[i], room[i])
  }
  labels <- function(breaks) {
    out <- format(breaks, trim = TRUE, justify = "left")
    named <- match(breaks, unlist(at))
    out[!is.na(named)] <- short[named[!is.na(named)]]
    out
  }
  thinned <- vapply(which(steps > 1L), function(i) {
    paste0(extents$variable[i], ": every ", ordinal(steps[i]), " of ",
           length(names[[i]]), " levels named")
  }, character(1))
  list(breaks = breaks, labels = labels,
       blank = data.frame(variable = rep(extents$variable, 2L),
                          value = c(extents$lower, extents$upper)),
       thinned = if (length(thinned) > 0L) paste(thinned, collapse = "; "),
       shortened = unlist(lapply(seq_along(names), function(i) {
         named <- names[[i]][(seq_along(names[[i]]) - 1L) %% steps[i] == 0L]
         named <- named[short_level(named) != named]
         stats::setNames(named, short_level(named))
       })))
}

# At least three breaks within `from`..`to` where the range allows: the
# fewest of scales' extended breaks that put three inside, else three
# evenly spaced values rounded to 3 significant digits; of many, every
# second (third, ...), so that they fit side by side in `room` inches
# where three do.
inside_breaks <- function(from, to, room) {
  if (!(to > from)) return(from)
  b <- unique(signif(seq(from, to, length.out = 3L), 3L))
  for (n in 3:8) {
    candidates <- unique(scales::extended_breaks(n = n)(c(from, to)))
    tol <- 1e-9 * (to - from)
    candidates <- candidates[candidates >= from - tol & candidates <= to + tol]
    if (length(candidates) >= 3L) {
      b <- candidates
      break
    }
  }
  width <- max(nchar(format(b, trim = TRUE))) * 0.07 + 0.15
  fit <- max(3L, floor(room / width))
  if (length(b) <= fit) return(b)
  step <- min(ceiling(length(b) / fit), length(b) %/% 3L)
  b[(seq_along(b) - 1L) %% step == 0L]
}

# The width in inches of each dependence panel's data, in a picture 9
# inches wide of about the square root of the number of panels columns,
# less the room of its colour key.
panel_inches <- function(extents) {
  ncol <- ceiling(sqrt(nrow(extents)))
  (8.3 / ncol - 0.1) / (1 + ifelse(extents$keyed, 0.6, 0)) / 1.1
}

# For each panel, every how many levels a name is written: so that the
# names (at most 12 characters, about 0.065 inches each, with a gap) fit
# side by side in the panel's data, `room` inches wide; 1 for numeric
# panels.
level_steps <- function(names, room) {
  vapply(seq_along(names), function(i) {
    n <- length(names[[i]])
    if (n == 0L) return(1L)
    width <- max(nchar(short_level(names[[i]]))) * 0.065 + 0.1
    max(1L, as.integer(ceiling(n * width / room[i])))
  }, integer(1))
}

# A colour key at the right of each coloured panel, drawn in the panel's
# own units in the room panel_extents() leaves right of the data: a bar
# from low to high with the values at its ticks, or a swatch per level
# named (at most 8, see colour_scale()), under the name of the predictor
# that colours, abbreviated to 10 characters; level names of more than 8
# characters are abbreviated (`shortened` gives them in full).
gg_colour_keys <- function(extents, colouring, ylim) {
  if (is.null(colouring)) return(list(layers = NULL, shortened = NULL))
  span <- max(diff(ylim), 1e-12)
  shortened <- character(0)
  parts <- lapply(which(extents$keyed), function(i) {
    scale <- colouring[[as.character(extents$variable[i])]]
    x0 <- extents$to[i] + 0.06 * extents$width[i]
    x1 <- x0 + 0.05 * extents$width[i]
    key <- scale$key
    y <- ylim[1L] + key$at * span
    label <- key$label
    if (scale$discrete) {
      half <- span / nrow(key) * 0.35
      rects <- data.frame(ymin = y - half, ymax = y + half, fill = key$colour)
      long <- nchar(label) > 8L
      label[long] <- abbreviate(label[long], 7L, named = FALSE)
      shortened <<- c(shortened, stats::setNames(key$label[long], label[long]))
    } else {
      steps <- seq(ylim[1L], ylim[2L], length.out = 33L)
      rects <- data.frame(ymin = steps[-33L], ymax = steps[-1L],
        fill = grDevices::colorRampPalette(value_palette)(32L))
    }
    title <- abbreviate(scale$name, 10L, named = FALSE)
    if (isTRUE(scale$levels > nrow(key))) {
      title <- paste0(title, "\n", nrow(key), " of ", scale$levels)
    }
    variable <- extents$variable[i]
    list(rects = data.frame(variable = variable, xmin = x0, xmax = x1, rects),
         text = data.frame(variable = variable, x = x1 + 0.02 *
                             extents$width[i], y = y, label = label,
                           stringsAsFactors = FALSE),
         title = data.frame(variable = variable, x = x0, y = ylim[2L] +
                              0.04 * span, label = title,
                            stringsAsFactors = FALSE))
  })
  if (length(parts) == 0L) return(list(layers = NULL, shortened = NULL))
  gather <- function(what) do.call(rbind, lapply(parts, `[[`, what))
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  layers <- list(
    ggplot2::geom_rect(data = gather("rects"), aes(
      xmin = .data$xmin, xmax = .data$xmax, ymin = .data$ymin,
      ymax = .data$ymax, fill = .data$fill), inherit.aes = FALSE),
    ggplot2::geom_text(data = gather("text"), aes(.data$x, .data$y,
      label = .data$label), hjust = 0, size = 2.3, inherit.aes = FALSE),
    ggplot2::geom_text(data = gather("title"), aes(.data$x, .data$y,
      label = .data$label), hjust = 0, vjust = 0, size = 2.6,
      fontface = "bold", lineheight = 0.9, inherit.aes = FALSE),
    # room above the data for the keys' titles
    ggplot2::geom_blank(data = data.frame(variable = extents$variable[1L],
      x = extents$from[1L], y = ylim[2L] + 0.16 * span),
      aes(.data$x, .data$y), inherit.aes = FALSE))
  list(layers = layers, shortened = shortened)
}

gg_waterfall <- function(x, row, class, max_vars, digits) {
  waterfall <- waterfall_of(x, row, class, max_vars, digits)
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
  chart <- importance_of(x, vars, class, max_vars)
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

# Numbers are coloured from low (blue) to high (red) by their rank, under
# one key; factor and logical predictors by level, each level its own
# colour, under a key of at most 8 levels of each.
gg_beeswarm <- function(x, vars, class, max_vars, max_points) {
  setup <- picture_setup(x, vars, class, max_vars, max_points)
  n <- length(setup$shown)
  points <- swarm_points(x, setup)
  levels <- attr(points, "levels")
  numbers <- points[is.na(points$level), , drop = FALSE]
  factors <- points[!is.na(points$level), , drop = FALSE]
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  p <- ggplot2::ggplot(points, aes(.data$contribution, .data$y)) +
    ggplot2::geom_vline(xintercept = 0, linetype = 2, colour = "grey50") +
    ggplot2::geom_point(data = numbers, aes(colour = .data$colour), size = 1,
                        alpha = 0.8) +
    gg_value_colours("predictor value")
  if (nrow(factors) > 0L) {
    key <- attr(levels, "key")
    p <- p + ggplot2::geom_point(data = factors, aes(fill = .data$level),
                                 shape = 21, stroke = 0, size = 1.4,
                                 alpha = 0.8) +
      ggplot2::scale_fill_manual(
        values = levels, breaks = key, name = "level",
        labels = cut_text(key, 24L),
        guide = ggplot2::guide_legend(override.aes = list(size = 3),
                                      ncol = ceiling(length(key) / 12)))
  }
  p + ggplot2::scale_y_continuous(breaks = rev(seq_len(n)),
                                  labels = cut_text(setup$shown, 40L)) +
    ggplot2::labs(x = "contribution", y = NULL,
                  title = paste0("Contributions to ", setup$explained),
                  subtitle = shown_note(n, setup$total),
                  caption = caption_lines(c(
                    rows_note(length(setup$drawn), setup$known),
                    swarm_key_note(levels))))
}

# Which levels the beeswarm's key names, when it leaves some out.
swarm_key_note <- function(levels) {
  key <- attr(levels, "key")
  var <- function(l) sub(": .*$", "", l)
  counts <- table(factor(var(names(levels)), unique(var(names(levels)))))
  named <- table(factor(var(key), names(counts)))
  few <- names(counts)[named < counts]
  if (length(few) == 0L) return(NULL)
  paste0("The key names ", paste0(named[few], " of the ", counts[few],
                                  " levels of ", few, collapse = ", "),
         ", evenly spaced")
}

gg_force <- function(x, row, class, max_vars, digits) {
  force <- force_of(x, row, class, max_vars, digits)
  segments <- force$segments
  segments$direction <- ifelse(segments$contribution > 0, "up", "down")
  rows <- force$rows
  named <- segments[segments$labelled, , drop = FALSE]
  named$at <- named$y + ifelse(named$contribution > 0, 0.2, -0.2)
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  ggplot2::ggplot(segments) +
    ggplot2::geom_rect(aes(xmin = .data$start, xmax = .data$end,
                           ymin = .data$y - 0.18, ymax = .data$y + 0.18,
                           fill = .data$direction), colour = "white") +
    ggplot2::geom_segment(data = rows, aes(x = .data$baseline,
      xend = .data$baseline, y = .data$y - 0.28, yend = .data$y + 0.28),
      linetype = 2, colour = "grey30") +
    ggplot2::geom_segment(data = rows, aes(x = .data$prediction,
      xend = .data$prediction, y = .data$y - 0.3, yend = .data$y + 0.3),
      linewidth = 0.8) +
    ggplot2::geom_text(data = named, aes((.data$start + .data$end) / 2,
      .data$at, label = paste0(.data$label, "\n", .data$text),
      vjust = ifelse(.data$contribution > 0, 0, 1)), size = 2.5) +
    ggplot2::geom_text(data = rows, aes(.data$prediction, .data$y + 0.45,
      label = .data$prediction_text), fontface = "bold", size = 3,
      vjust = 0) +
    ggplot2::geom_text(data = rows, aes(.data$baseline, .data$y - 0.3,
      label = .data$baseline_text), size = 2.6, vjust = 1.2,
      colour = "grey30") +
    ggplot2::scale_x_continuous(expand = ggplot2::expansion(mult = 0.1)) +
    ggplot2::scale_fill_manual(values = c(up = "#FF0D57", down = "#1E88E5"),
                               guide = "none") +
    ggplot2::scale_y_continuous(breaks = rows$y, labels = rows$row,
                                limits = c(0.4, nrow(rows) + 0.8)) +
    ggplot2::labs(x = NULL, y = NULL, title = force$title)
}

gg_interaction <- function(x, vars, class, max_points) {
  picture <- interaction_of(x, vars, class, max_points)
  points <- picture$points
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  map <- picture$style == "map"
  p <- ggplot2::ggplot(points, aes(.data$x, .data$y))
  if (map) {
    p <- p + ggplot2::geom_point(aes(colour = .data$contribution), size = 1.5) +
      ggplot2::scale_colour_gradientn(
        colours = picture$scale$palette, limits = picture$scale$limits,
        name = paste("contribution\nof", picture$own))
  } else {
    colours <- picture$scale$level_colours
    p <- p + ggplot2::geom_hline(yintercept = 0, linetype = 2,
                                 colour = "grey50") +
      ggplot2::geom_point(aes(colour = .data$level), size = 1.2, alpha = 0.7) +
      ggplot2::geom_line(data = picture$lines, aes(colour = .data$level,
                                                   group = .data$level),
                         linewidth = 0.9) +
      ggplot2::scale_colour_manual(values = colours,
                                   breaks = picture$scale$key$label,
                                   name = picture$partner)
  }
  levels <- picture$own_levels
  note <- picture$note
  shortened <- NULL
  if (!is.null(levels)) {
    step <- level_steps(list(levels), 7.5)
    named <- (seq_along(levels) - 1L) %% step == 0L
    p <- p + ggplot2::scale_x_continuous(
      breaks = which(named), labels = short_level(levels[named]),
      guide = ggplot2::guide_axis(check.overlap = TRUE))
    if (step > 1L) {
      note <- c(paste0("every ", ordinal(step), " of ", length(levels),
                       " levels named"), note)
    }
    full <- levels[named]
    shortened <- stats::setNames(full, short_level(full))[short_level(full) !=
                                                            full]
  }
  p + ggplot2::labs(x = picture$own, y = if (map) picture$partner else
    "contribution", title = picture$title,
    caption = caption_lines(c(note, shortened_note(shortened))))
}
