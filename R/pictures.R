# What the pictures draw: the numbers of every picture (bars, points,
# colours), apart from how plot.R and autoplot.R draw them. The output and
# the predictors a picture shows are chosen in outputs.R.

# What the dependence and beeswarm pictures need: the class explained, its
# contributions, the predictors to show and the rows drawn (`drawn`: at
# most `max_points` of the rows with contributions, evenly spaced).
picture_setup <- function(x, vars, class, max_vars, max_points = Inf) {
  class <- picture_class(x, class)
  contributions <- picture_contributions(x, class)
  picked <- picture_vars(mean_abs(contributions), vars,
                         if (is.null(max_vars)) 12L else max_vars)
  known <- which(rowSums(!is.na(contributions[, picked$shown,
                                              drop = FALSE])) > 0L)
  list(class = class, contributions = contributions, shown = picked$shown,
       total = picked$total, explained = explained_label(class, x),
       drawn = thin_rows(known, max_points), known = length(known))
}

# At most `max_points` of the positions `rows`, evenly spaced from the
# first to the last.
thin_rows <- function(rows, max_points) {
  if (length(rows) <= max_points) return(rows)
  rows[unique(round(seq(1, length(rows), length.out = max_points)))]
}

# "2,000 of 100,000 rows drawn, ...", or NULL when every row is drawn.
rows_note <- function(drawn, known) {
  if (drawn >= known) return(NULL)
  count <- function(n) format(n, big.mark = ",", scientific = FALSE)
  paste0(count(drawn), " of ", count(known), " rows drawn, evenly spaced ",
         "(max_points = Inf draws all)")
}

check_color_by <- function(x, color_by) {
  if (!is.null(color_by) && (!is.character(color_by) ||
      length(color_by) != 1L || !color_by %in% names(x$x))) {
    kestrune_stop("`color_by` must be \"auto\", NULL or the name of one ",
                  "predictor of the result.")
  }
}

# The bars of one row's waterfall, checked, with what the picture says of
# them.
waterfall_of <- function(x, row, class, max_vars, digits) {
  i <- picture_rows(x, row, most = 1L)
  class <- picture_class(x, class)
  contributions <- picture_contributions(x, class)[i, ]
  baseline <- output_baselines(x, class)[i]
  if (is.null(max_vars)) max_vars <- 10L
  check_count(max_vars, "max_vars")
  bars <- waterfall_bars(x$x[i, , drop = FALSE], contributions, baseline,
                         max_vars, digits, valueless(x))
  bars$text <- signed_text(bars$contribution, digits)
  prediction <- bars$end[nrow(bars)]
  list(bars = bars, baseline = unname(baseline), prediction = prediction,
       ends = end_text(c(baseline, prediction), c(bars$start, bars$end),
                       digits),
       title = paste0(row_title(x, row, i), ": contributions to ",
                      explained_label(class, x)))
}

# The positions of the rows `row` names (at most `most` of them), checked:
# each must exist and have contributions.
picture_rows <- function(x, row, most) {
  if (length(row) == 0L || length(row) > most) {
    kestrune_stop("`row` must be ", if (most == 1L) "one row." else
      paste0("one to ", most, " rows."))
  }
  if (is.numeric(row) && !anyNA(row) && any(row < 1 | row != round(row))) {
    kestrune_stop("`row` must be a row number in 1..", nrow(x),
                  " or a row name.")
  }
  i <- row_positions(x, row, "`row`")
  known <- stats::complete.cases(x$baseline) &
    rowSums(is.na(matrix(x$contributions, nrow(x)))) == 0
  missing <- !known[i]
  if (any(missing)) {
    # Out of bag, a row without contributions was in no tree's out-of-bag
    # rows; on new data, na.exclude left it out for its missing values.
    kestrune_stop("row ", row[missing][1L], " has no contributions ",
                  if (x$oob) "(it was never out of bag)." else
                    paste0("(it has missing values, and `na.action = ",
                           "na.exclude` kept it as NA); pick another row."))
  }
  i
}

# Contributions as text with their sign, to `digits` significant digits.
signed_text <- function(v, digits) {
  trimws(formatC(signif(v, digits), format = "fg", digits = digits,
                 flag = "+"))
}

# The segments of a force picture: for each of the rows `i`, the positive
# contributions stacked leftwards from the prediction and the negative ones
# rightwards from it, largest next to the prediction, so that the two
# meet at the prediction and span the baseline. One row per segment, with
# the picture's lane (`y`, the first row on top), its predictor's label,
# the contribution, its start and end, and whether it is labelled: among
# the `n_labels` largest of its row, and at least 8% as wide as the span
# of all rows, so that its name has room.
force_segments <- function(x, i, class, n_labels, digits) {
  contributions <- picture_contributions(x, class)
  baselines <- output_baselines(x, class)
  parts <- lapply(seq_along(i), function(k) {
    r <- i[k]
    values <- contributions[r, ]
    labels <- waterfall_bars(x$x[r, , drop = FALSE], values, 0,
                             length(values), digits, valueless(x))$label
    names(labels) <- names(values)[order(abs(values), decreasing = TRUE)]
    prediction <- baselines[r] + sum(values)
    up <- force_side(values[values > 0], prediction, -1)
    down <- force_side(values[values < 0], prediction, 1)
    segments <- rbind(up, down)
    biggest <- order(abs(segments$contribution), decreasing = TRUE)
    n <- nrow(segments)
    data.frame(row = rep(as.character(row_label(x, r)), n),
               y = rep(length(i) + 1L - k, n),
               predictor = segments$predictor,
               label = unname(labels[segments$predictor]),
               text = signed_text(segments$contribution, digits),
               segments[c("contribution", "start", "end")],
               labelled = seq_len(n) %in% utils::head(biggest, n_labels),
               baseline = rep(baselines[r], n),
               prediction = rep(prediction, n),
               stringsAsFactors = FALSE)
  })
  segments <- do.call(rbind, parts)
  span <- diff(range(c(segments$start, segments$end)))
  segments$labelled <- segments$labelled &
    segments$end - segments$start >= 0.08 * span
  segments
}

# One side of a force bar: contributions of one sign laid end to end from
# `from`, the largest first, in direction `towards` (-1 left, +1 right).
force_side <- function(values, from, towards) {
  values <- values[order(abs(values), decreasing = TRUE)]
  far <- from + towards * cumsum(abs(values))
  near <- far - towards * abs(values)
  data.frame(predictor = names(values), contribution = unname(values),
             start = pmin(near, far), end = pmax(near, far),
             stringsAsFactors = FALSE)
}

# "12 of 13 predictors shown", or NULL when all are.
shown_note <- function(shown, total) {
  if (shown >= total) return(NULL)
  paste(shown, "of", total, "predictors shown")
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
# `max_vars` the smallest are folded into one. Each bar is labelled by its
# predictor's value, or by its name alone for the `valueless` ones.
waterfall_bars <- function(values, contributions, baseline, max_vars,
                           digits, valueless = character(0)) {
  order <- order(abs(contributions), decreasing = TRUE)
  vars <- names(contributions)[order]
  labels <- vapply(vars, function(v) {
    if (v %in% valueless) return(v)
    value <- values[[v]]
    shown <- if (is.factor(value) || is.logical(value)) as.character(value)
      else format(value, digits = digits)
    paste(v, "=", cut_text(shown, 30L))
  }, character(1))
  amounts <- unname(contributions[order])
  if (length(amounts) > max_vars) {
    keep <- seq_len(max_vars - 1L)
    folded <- length(amounts) - length(keep)
    labels <- c(labels[keep], other_label(folded))
    amounts <- c(amounts[keep], sum(amounts[-keep]))
  }
  end <- baseline + cumsum(amounts)
  data.frame(label = unname(labels), contribution = amounts,
             start = end - amounts, end = end, stringsAsFactors = FALSE)
}

# "Row 166", or "Row 160 (named 166)" when the row asked for by number
# has a name of its own.
row_title <- function(x, row, i) {
  label <- as.character(row_label(x, i))
  if (is.numeric(row) && label != as.character(i)) {
    return(paste0("Row ", i, " (named ", label, ")"))
  }
  paste("Row", label)
}

# Texts cut to at most `most` characters, the cut ones ending in "...".
cut_text <- function(text, most) {
  long <- !is.na(text) & nchar(text) > most
  text[long] <- paste0(substr(text[long], 1L, most - 3L), "...")
  text
}

# The row's name, or its number for automatic row names.
row_label <- function(x, i) {
  names <- dimnames(x)[[1L]]
  if (is.null(names)) i else names[i]
}

# The bars of an importance chart (predictors x classes, or one column)
# with what the chart says of them.
importance_of <- function(x, vars, class, max_vars) {
  importance <- importance_table(x, class)
  stacked <- x$model_type == "classification" && is.null(class) &&
    !one_output(x)
  title <- paste0("Mean |contribution| to ", if (stacked)
    "each class's probability" else
      explained_label(picture_class(x, class), x))
  if (!is.null(vars)) {
    picked <- picture_vars(rowSums(importance), vars, NULL)
    return(list(heights = importance[picked$shown, , drop = FALSE],
                stacked = stacked, title = title,
                note = shown_note(length(picked$shown), picked$total)))
  }
  if (is.null(max_vars)) max_vars <- 30L
  check_count(max_vars, "max_vars")
  ranked <- order(rowSums(importance), decreasing = TRUE)
  list(heights = folded_rows(importance[ranked, , drop = FALSE], max_vars),
       stacked = stacked, title = title, note = NULL)
}

# The rows of a table of bars, largest first: past `max_bars` the
# smallest are added up into one last row, "n other predictors".
folded_rows <- function(heights, max_bars) {
  if (nrow(heights) <= max_bars) return(heights)
  keep <- seq_len(max_bars - 1L)
  folded <- nrow(heights) - length(keep)
  other <- matrix(colSums(heights[-keep, , drop = FALSE]), 1L,
                  dimnames = list(other_label(folded), colnames(heights)))
  rbind(heights[keep, , drop = FALSE], other)
}

# "1 other predictor", "12 other predictors".
other_label <- function(n) {
  paste(n, if (n == 1L) "other predictor" else "other predictors")
}
# Mean |contribution|: predictors x classes, or one column for regression
# or for the one class asked for (or the one a result keeps).
importance_table <- function(x, class) {
  if (x$model_type == "classification" && is.null(class) && !one_output(x)) {
    return(apply(abs(x$contributions), c(2L, 3L), mean, na.rm = TRUE))
  }
  class <- picture_class(x, class)
  matrix(mean_abs(picture_contributions(x, class)), ncol = 1L,
         dimnames = list(dimnames(x)[[2L]], if (is.null(class)) "" else class))
}

# The points of a beeswarm: one row of points per predictor shown (the
# first at the top), spread apart where they crowd, with the 0..1 position
# of the predictor's value that colours them and, for factor and logical
# predictors, the level (`level`, "predictor: level"; NA for numbers).
# Only the rows `setup$drawn` are drawn, and of them those with
# contributions. The colour of each level is in attribute "levels".
swarm_points <- function(x, setup) {
  n <- length(setup$shown)
  rows <- setup$drawn
  xlim <- range(setup$contributions[rows, setup$shown], finite = TRUE)
  if (!all(is.finite(xlim))) xlim <- c(-1, 1)
  level_colours <- character(0)
  points <- do.call(rbind, lapply(seq_len(n), function(r) {
    var <- setup$shown[r]
    value <- setup$contributions[rows, var]
    known <- !is.na(value)
    groups <- level_groups(x$x[[var]][rows])
    level <- NA_character_
    if (!is.null(groups) && !all(is.na(x$x[[var]]))) {
      level <- paste0(var, ": ", as.character(groups))[known]
      level[is.na(groups[known])] <- NA_character_
    }
    data.frame(contribution = value[known],
               y = n + 1 - r + swarm_offsets(value[known], xlim),
               colour = value_positions(x$x[[var]])[rows][known],
               level = level, stringsAsFactors = FALSE)
  }))
  attr(points, "xlim") <- xlim
  attr(points, "levels") <- swarm_level_colours(x, setup$shown)
  points
}

# The colours of the levels of the factor and logical predictors among
# `shown`, named "predictor: level"; attribute "key" names at most 8
# levels of each, evenly spaced, for a key.
swarm_level_colours <- function(x, shown) {
  colours <- character(0)
  key <- character(0)
  for (var in shown) {
    groups <- level_groups(x$x[[var]])
    if (is.null(groups) || all(is.na(x$x[[var]]))) next
    names <- paste0(var, ": ", levels(groups))
    colours <- c(colours, stats::setNames(level_palette(length(names)), names))
    key <- c(key, names[key_levels(length(names))])
  }
  structure(colours, key = key)
}

# The positions of at most `most` of `n` levels named in a colour key:
# all, or evenly spaced from the first to the last.
key_levels <- function(n, most = 8L) {
  if (n <= most) return(seq_len(n))
  unique(round(seq(1, n, length.out = most)))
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

value_palette <- c("#1E88E5", "#7C52C8", "#FF0D57")

# Colours from low (blue) to high (red) for a predictor's values; grey for
# missing ones.
value_colours <- function(v, alpha = 0.7) {
  position_colours(value_positions(v), alpha)
}

position_colours <- function(at, alpha = 0.7) {
  palette <- grDevices::colorRampPalette(value_palette)(64)
  out <- ifelse(is.na(at), "grey60", palette[1L + round(at * 63)])
  grDevices::adjustcolor(out, alpha.f = alpha)
}

# How a predictor's values colour the points of a picture: each row's
# colour and a key of real values. Numbers run from blue (low) to red
# (high) by rank, their key labelled with the values at the quartiles;
# factor and logical values get a colour per level, their key the levels
# (at most 8 of them, evenly spaced; `levels` says how many there are).
# Missing values are grey. NULL for a predictor without values (a group of
# several columns).
colour_scale <- function(v, name) {
  known <- !is.na(v)
  if (!any(known)) return(NULL)
  if (is.factor(v) || is.logical(v)) {
    groups <- if (is.logical(v)) factor(v, c(FALSE, TRUE)) else droplevels(v)
    palette <- level_palette(nlevels(groups))
    colours <- ifelse(is.na(groups), "grey60", palette[as.integer(groups)])
    n <- nlevels(groups)
    named <- key_levels(n)
    key <- data.frame(at = (seq_along(named) - 0.5) / length(named),
                      label = levels(groups)[named], colour = palette[named],
                      stringsAsFactors = FALSE)
    return(list(name = name, colours = grDevices::adjustcolor(colours, 0.8),
                key = key, discrete = TRUE, levels = n,
                level_colours = stats::setNames(palette, levels(groups))))
  }
  sorted <- sort(v)
  at <- c(0, 0.25, 0.5, 0.75, 1)
  quartiles <- sorted[1L + round(at * (length(sorted) - 1L))]
  labels <- vapply(seq_along(quartiles), function(i) {
    format(quartiles[i], digits = 3L)
  }, character(1))
  keep <- !duplicated(labels)
  key <- data.frame(at = at[keep], label = labels[keep],
                    colour = position_colours(at[keep], 1),
                    stringsAsFactors = FALSE)
  list(name = name, colours = value_colours(v), key = key, discrete = FALSE)
}

# Distinct colours for the levels of a factor.
level_palette <- function(n) {
  if (n <= 2L) return(value_palette[c(1L, 3L)][seq_len(n)])
  grDevices::hcl.colors(n, "Dark 3")
}

# The colouring of each dependence panel, named by the predictors shown:
# by `color_by` in every panel, by each predictor's partner (see
# interactions()) for "auto", or none (NULL for the panel, or for all when
# `color_by` is NULL). "auto" colours nothing with fewer than 10 rows.
dependence_colouring <- function(x, setup, color_by) {
  shown <- setup$shown
  if (is.null(color_by)) return(NULL)
  if (identical(color_by, "auto")) {
    by <- auto_partners(x, setup)
    if (is.null(by)) return(NULL)
  } else {
    check_color_by(x, color_by)
    by <- stats::setNames(rep(color_by, length(shown)), shown)
  }
  scales <- lapply(unique(by[!is.na(by)]), function(v) colour_scale(x$x[[v]], v))
  names(scales) <- unique(by[!is.na(by)])
  out <- lapply(shown, function(v) if (is.na(by[[v]])) NULL else scales[[by[[v]]]])
  names(out) <- shown
  if (all(vapply(out, is.null, logical(1)))) NULL else out
}

# Each shown predictor's partner, or NULL when there are too few rows.
auto_partners <- function(x, setup) {
  rows <- interaction_rows(setup$contributions)
  if (length(rows) < 10L) return(NULL)
  shares <- partner_shares(x$x[rows, , drop = FALSE],
                           setup$contributions[rows, , drop = FALSE],
                           setup$shown)
  vapply(setup$shown, function(v) best_partner(shares$partners[[v]])$partner,
         character(1))
}

# The title of a dependence picture.
dependence_title <- function(setup, colouring, color_by) {
  coloured <- if (!is.null(colouring)) {
    if (identical(color_by, "auto")) "coloured by each panel's partner" else
      paste0("coloured by ", color_by)
  }
  paste(c(paste0("Contributions to ", setup$explained), coloured,
          shown_note(length(setup$shown), setup$total)), collapse = "; ")
}

# The predictors of a result without values of their own (groups of
# several columns).
valueless <- function(x) {
  names(x$x)[vapply(x$x, function(v) all(is.na(v)), logical(1))]
}

# A predictor's values as the groups its dependence panel is drawn by: the
# levels of a factor, FALSE and TRUE, or one group of all rows for a
# predictor without values; NULL for numbers, drawn as points.
level_groups <- function(value) {
  if (all(is.na(value))) return(factor(rep("all rows", length(value))))
  if (is.logical(value)) return(factor(value, c(FALSE, TRUE)))
  if (is.factor(value)) return(value)
  NULL
}

# The points of the dependence panels, one row per drawn row
# (`setup$drawn`) and predictor shown (rows without contributions left
# out): the panel (`variable`, a factor in the order shown), whether it is
# drawn by `grouped` levels, the `value` (a level's number for grouped
# panels), the position `spread` sideways within a level, the
# `contribution` and the `colour` from `colouring` (NA in panels without
# colour).
dependence_points <- function(x, setup, colouring) {
  rows <- setup$drawn
  panels <- lapply(setup$shown, function(var) {
    value <- x$x[[var]][rows]
    contribution <- setup$contributions[rows, var]
    groups <- level_groups(value)
    grouped <- !is.null(groups)
    position <- as.double(if (grouped) as.integer(groups) else value)
    spread <- if (grouped) swarm_offsets(contribution, range(contribution,
                                                             finite = TRUE))
    data.frame(variable = var, grouped = grouped, value = position,
               spread = position + if (grouped) spread else 0,
               contribution = contribution,
               colour = if (is.null(colouring[[var]])) NA_character_ else
                 colouring[[var]]$colours[rows], stringsAsFactors = FALSE)
  })
  points <- do.call(rbind, panels)
  points$variable <- factor(points$variable, levels = setup$shown)
  points[!is.na(points$contribution), , drop = FALSE]
}

# What a force picture draws: the segments of the rows `row` (at most 10)
# and its title.
force_of <- function(x, row, class, max_vars, digits) {
  i <- picture_rows(x, row, most = 10L)
  class <- picture_class(x, class)
  if (is.null(max_vars)) max_vars <- 6L
  check_count(max_vars, "max_vars")
  segments <- force_segments(x, i, class, max_vars, digits)
  ends <- unique(segments[c("y", "row", "baseline", "prediction")])
  span <- c(segments$start, segments$end)
  ends$baseline_text <- paste("baseline", end_text(ends$baseline, span, digits))
  ends$prediction_text <- paste("prediction", end_text(ends$prediction, span,
                                                       digits))
  list(segments = segments, rows = ends,
       title = paste0(if (length(i) == 1L) row_title(x, row, i)
                      else paste(length(i), "rows"),
                      ": from the baseline to ", explained_label(class, x)))
}

# What an interaction picture draws: the contributions of one predictor
# (`own`) over its value and its partner's. `vars` names the predictor
# (by default the most important) and optionally its partner (by default
# the one interactions() finds). For a factor or logical partner the
# points are coloured by the partner's level, with the mean contribution
# over bins of the own value per level (`lines`); for a numeric partner
# they lie at the two values, coloured by the contribution from blue
# (negative) through grey (zero) to red (positive).
interaction_of <- function(x, vars, class, max_points = Inf) {
  class <- picture_class(x, class)
  contributions <- picture_contributions(x, class)
  pair <- interaction_pair(x, contributions, vars)
  own <- x$x[[pair[1L]]]
  partner <- x$x[[pair[2L]]]
  known <- which(!is.na(contributions[, pair[1L]]))
  keep <- thin_rows(known, max_points)
  own_groups <- level_groups(own)
  at <- as.double(if (is.null(own_groups)) own else as.integer(own_groups))
  contribution <- contributions[keep, pair[1L]]
  at <- at[keep]
  if (!is.null(own_groups)) {
    at <- at + swarm_offsets(contribution, range(contribution, finite = TRUE))
  }
  levels_of <- function(g) if (is.null(g)) NULL else levels(g)
  out <- list(own = pair[1L], partner = pair[2L], class = class,
              own_levels = levels_of(own_groups),
              note = rows_note(length(keep), length(known)),
              title = paste0("Contributions of ", pair[1L], " to ",
                             explained_label(class, x), ", by ", pair[1L],
                             " and ", pair[2L]))
  partner_groups <- level_groups(partner)
  if (!is.null(partner_groups)) {
    scale <- colour_scale(partner, pair[2L])
    return(c(out, list(style = "levels", scale = scale,
      points = data.frame(x = at, y = contribution,
                          colour = scale$colours[keep],
                          level = partner_groups[keep]),
      # the lines through the means of every row, drawn or not
      lines = level_means(own[known], partner_groups[known],
                          contributions[known, pair[1L]]))))
  }
  scale <- contribution_scale(contributions[known, pair[1L]])
  c(out, list(style = "map", scale = scale,
    points = data.frame(x = at, y = as.double(partner[keep]),
                        colour = scale$colours[match(keep, known)],
                        contribution = contribution)))
}

# The two predictors of an interaction picture, checked: both with values
# of their own, and different.
interaction_pair <- function(x, contributions, vars) {
  importance <- mean_abs(contributions)
  if (!is.null(vars) && (length(vars) == 0L || length(vars) > 2L)) {
    kestrune_stop("`vars` must name one predictor, or two: the ",
                  "predictor and its partner.")
  }
  with_values <- importance[setdiff(names(importance), valueless(x))]
  named <- if (is.null(vars)) picture_vars(with_values, NULL, 1L)$shown
    else vapply(vars, function(v) picture_vars(importance, v, NULL)$shown,
                character(1))
  if (length(named) == 2L && named[1L] == named[2L]) {
    kestrune_stop("`vars` names ", named[1L], " twice; name two ",
                  "different predictors.")
  }
  without <- intersect(named, valueless(x))
  if (length(without) > 0L) {
    kestrune_stop(without[1L], " has no values of its own (a group of ",
                  "several columns), so it cannot be drawn over its value; ",
                  "pick another predictor in `vars`.")
  }
  if (length(named) == 2L) return(unname(named))
  partner <- auto_partners(x, list(contributions = contributions,
                                   shown = named))
  if (is.null(partner) || is.na(partner)) {
    kestrune_stop("no partner of ", named, " can be found (too few ",
                  "rows, or no other predictor with values); name it as ",
                  "the second of `vars`.")
  }
  c(named, unname(partner))
}

# The mean contribution per level of `groups` over about 10 bins of the
# own value `own` (its levels for a factor), for lines through them.
level_means <- function(own, groups, contribution) {
  bins <- value_bins(own, 10L)
  at <- as.double(if (is.null(level_groups(own))) own else as.integer(own))
  known <- !is.na(groups) & !is.na(at)
  cells <- interaction(groups[known], bins[known], drop = TRUE)
  means <- data.frame(
    level = factor(tapply(as.character(groups[known]), cells, `[`, 1L),
                   levels = levels(groups)),
    x = as.vector(tapply(at[known], cells, mean)),
    y = as.vector(tapply(contribution[known], cells, mean)))
  means[order(means$level, means$x), , drop = FALSE]
}

# Colours of contributions from blue (negative) through grey (zero) to red
# (positive), symmetric about zero, with a key of five values.
contribution_scale <- function(contribution) {
  top <- max(abs(contribution), 1e-12, na.rm = TRUE)
  palette <- grDevices::colorRampPalette(c(value_palette[1L], "#DDDDDD",
                                           value_palette[3L]))(65)
  at <- (contribution / top + 1) / 2
  colours <- grDevices::adjustcolor(palette[1L + round(at * 64)], 0.85)
  ticks <- c(-1, -0.5, 0, 0.5, 1)
  list(name = "contribution", colours = colours, discrete = FALSE,
       palette = palette, limits = c(-top, top),
       key = data.frame(at = (ticks + 1) / 2, label = vapply(ticks * top,
         format, character(1), digits = 2L), colour = palette[1L + 16 *
         (ticks + 1)], stringsAsFactors = FALSE))
}

# Baselines and predictions as text, each on its own; a value that is zero
# up to rounding, next to the values `around`, is written as 0.
end_text <- function(v, around, digits) {
  scale <- max(abs(around))
  vapply(ifelse(abs(v) < 1e-12 * scale, 0, v), format, character(1),
         digits = digits)
}
