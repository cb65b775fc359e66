# partykit::cforest fits: checks and the one converter into the forest
# arrays.
#
# Conventions of partykit (checked against version 1.3.1 by walking the
# trees in plain R and comparing with predict(), on new data and with
# OOB = TRUE, for regression and probability forests, with case weights and
# numeric, ordered and unordered factor predictors):
# * model$data is the model frame: the response first, then the
#   predictors, then columns such as "(weights)" that are not predictors. A
#   split's varid counts the frame's columns, so predictor j has varid j + 1.
# * model$nodes[[b]] is tree b, a partynode: a node with a split has its
#   kids, a leaf has neither. Nodes are numbered 1, 2, ... depth first.
# * A split (partysplit) on a numeric or ordered predictor has `breaks`: x
#   goes to kids[[index[k]]] with k = .bincode(x, c(-Inf, breaks, Inf),
#   right), `index` defaulting to 1, 2, ...; ordered factors are split on
#   their 1-based codes. On an unordered factor `breaks` is NULL and `index`
#   gives each level's kid, NA for a level that no in-bag row of the node
#   had. predict() sends such a level at random (by split$prob), as it does
#   a missing value where the split has no surrogates; cforest() grows none
#   by default (maxsurrogate = 0).
# * model$weights[[b]]: each training row's in-bag weight in tree b,
#   integer counts (case weights change the draws, with replacement counts
#   above 1); out of bag means weight 0.
# * predict() is a weighted mean of the training response with forest
#   weights w_i(x) = sum over trees of rw_b[i] 1{x shares row i's leaf} /
#   (that leaf's weight sum when scale = TRUE, its default). With scale =
#   TRUE that is the mean over trees of rw-weighted leaf means of the
#   response (of class indicators for type = "prob"); with OOB = TRUE the
#   same over the trees in which the row has weight 0, NA for rows in bag
#   in every tree. The leaves' weighted means are found anew from the
#   training frame on every call: they are stored nowhere.
# * model$fitted[["(response)"]] is the response.
# * With honesty (perturb = list(fraction = c(f1, f2))), model$weights are
#   the draws a tree was grown on and model$honest_weights those of a
#   second sample, whose weights predict() takes instead (and OOB = TRUE
#   is then ignored).
# * Survival forests (a Surv() response): predict(type = "prob") is, per
#   row, survfit(y ~ 1, weights = w, subset = w > 0) with w the forest
#   weights above, a Kaplan-Meier curve whose n.event and n.risk at each
#   event time are the w-weighted sums of the rows' events at and risk
#   (time >= t) at that time, and type = "response" its median survival
#   time. With OOB = TRUE a row in bag in every tree makes predict() fail.

# The fit to explain for predict()'s `scale`: the fit itself for TRUE (its
# default, and the only one other fits take), else the fit marked for
# describe_model() to explain predict(scale = FALSE).
cforest_scaled <- function(model, scale, fun) {
  check_flag(scale, "scale", fun)
  if (scale) return(model)
  if (!inherits(model, "cforest")) {
    kestrune_stop(fun, "`scale = FALSE` applies only to cforest fits of ",
                  "partykit, whose predict() takes it; leave it out for ",
                  "this model.")
  }
  attr(model, "kestrune_scale") <- FALSE
  model
}

# Describes a partykit cforest fit for prepare_model().
#' @noRd
#' @export
describe_model.cforest <- function(model, fun) {
  frame <- model$data
  if (!is.data.frame(frame) || ncol(frame) < 2L || !is.list(model$nodes) ||
      !is.list(model$weights)) {
    kestrune_stop(fun, "`model` is not a cforest fit of partykit: it keeps ",
                  "no model frame, trees or in-bag weights.")
  }
  if (!is.null(model$honest_weights)) {
    kestrune_stop(fun, "`model` was grown with honesty (two fractions in ",
                  "`perturb`): its predict() weighs the rows of a second ",
                  "sample (`honest_weights`) in trees grown on the first, ",
                  "which is not supported; refit it with one fraction.")
  }
  if ("(offset)" %in% names(frame)) {
    kestrune_stop(fun, "`model` was fitted with an offset, which is not ",
                  "supported; refit without it.")
  }
  response <- pk_response(frame[[1L]], fun)
  survival <- !is.null(response$survival)
  predictors <- pk_predictors(model, frame, fun)
  bag <- pk_bag(model$weights, length(model$nodes), nrow(frame), fun)
  scaled <- !identical(attr(model, "kestrune_scale"), FALSE)
  trees <- pk_node_tables(model$nodes, predictors, frame, bag,
                          response$indicators, fun, scaled,
                          weight = !scaled && !survival)
  list(
    model_class = "cforest",
    type = if (survival) "survival",
    survival = response$survival,
    classes = response$classes,
    trees = trees[c("left_child", "right_child", "node_kind", "split_point",
                    "split_var")],
    tree_sizes = trees$sizes,
    values = trees$values,
    # predict(scale = FALSE): each output's weighted sum over the weight sum;
    # a survival forest's hazards are ratios of either
    combine = if (survival) response$combine else if (!scaled) {
      ratio_rule(seq_along(trees$values)[-1L] - 1L, length(trees$values))
    },
    values_from_rows = "",
    category_counts = set_split_counts(predictors),
    predictors = predictors,
    bag = bag,
    fit = pk_fit_rows(model, frame, survival),
    class_response = if (!is.null(response$classes)) response$indicators,
    random_routes = anyNA(trees$values[[1L]])
  )
}

#' @noRd
#' @export
model_predictors.cforest <- function(model, fun) {
  pk_predictors(model, model$data, fun)$names
}

# The response as the forest averages it: a regression response, or one 0/1
# column per class of a factor response (the columns of
# predict(type = "prob")).
pk_response <- function(y, fun) {
  if (inherits(y, "Surv")) return(pk_survival_response(y, fun))
  if (is.factor(y)) {
    classes <- levels(y)
    return(list(classes = classes,
                indicators = 1 * outer(as.integer(y), seq_along(classes),
                                       "==")))
  }
  if (!is.numeric(y) || !is.null(dim(y))) {
    kestrune_stop(fun, "`model` is a cforest of partykit with a response of ",
                  "class ", class(y)[1L], "; only regression forests (a ",
                  "numeric response), probability forests (a factor ",
                  "response) and survival forests (a Surv() response) are ",
                  "supported.")
  }
  if (!all(is.finite(y))) {
    kestrune_stop(fun, "`model` was fitted on a response with values that ",
                  "are not finite.")
  }
  list(classes = NULL, indicators = matrix(as.double(y)))
}

# A right-censored Surv() response on the grid of its event times t_1 <
# ... < t_K: per row the events 1{time = t_m, status = 1} and the risk
# 1{time >= t_m} at each t_m, 2K statistics whose forest-weighted sums are
# the n.event and n.risk of the weighted survfit() that predict() returns,
# combined by the hazard rule (combine.R). survfit() merges times closer
# than its tolerance for ties (survival::aeqSurv(), relative to the mean
# time of the rows a call weighs), so such times, which could be merged in
# one row's curve and not in another's, are refused.
pk_survival_response <- function(y, fun) {
  refuse <- function(...) {
    kestrune_stop(fun, "`model` is a survival cforest of partykit ", ...)
  }
  if (!identical(attr(y, "type"), "right") || ncol(y) != 2L) {
    refuse("with a response of type \"", attr(y, "type"), "\"; only ",
           "right-censored responses (Surv(time, status)) are supported.")
  }
  time <- as.double(y[, 1L])
  status <- as.double(y[, 2L])
  if (!all(is.finite(time)) || !all(status %in% c(0, 1))) {
    refuse("whose response has missing or infinite times, or a status ",
           "that is not 0 or 1; refit it on complete survival times.")
  }
  grid <- sort(unique(time[status == 1]))
  if (length(grid) == 0L) {
    refuse("whose response has no events: its predicted survival is 1 ",
           "everywhere.")
  }
  gaps <- diff(sort(unique(time)))
  if (any(gaps <= sqrt(.Machine$double.eps) * max(1, abs(time)))) {
    refuse("whose response has times that differ by less than survfit()'s ",
           "tolerance for ties, which it may or may not merge in a row's ",
           "curve; round the times and refit.")
  }
  m <- seq_along(grid)
  k <- length(grid)
  list(classes = NULL,
       indicators = cbind(outer(time, grid, "==") * status,
                          1 * outer(time, grid, ">=")),
       survival = list(death_times = grid),
       combine = list(hazard = list(events = lapply(m, stat_term),
                                    risk = lapply(k + m, stat_term))))
}

# The predictors: the frame's columns after the response, up to the first
# of partykit's own columns such as "(weights)".
pk_predictors <- function(model, frame, fun) {
  names <- names(frame)[-1L]
  names <- names[!grepl("^\\(.*\\)$", names)]
  columns <- frame[names]
  kind <- vapply(columns, function(v) {
    if (is.ordered(v)) "ordered" else if (is.factor(v)) "factor" else
      if (is.numeric(v) || is.logical(v)) "numeric" else NA_character_
  }, character(1))
  if (anyNA(kind)) {
    bad <- names[is.na(kind)][1L]
    kestrune_stop(fun, "predictor `", bad, "` of `model` is of class ",
                  class(columns[[bad]])[1L], ", which is not supported.")
  }
  new_predictors(
    names = names, kind = unname(kind),
    levels = lapply(columns, function(v) if (is.factor(v)) levels(v)),
    zero_based = kind == "factor", terms = model$terms,
    na_hint = paste0(" partykit's predict() sends a missing value at ",
                     "random where a split has no surrogates, so such ",
                     "rows cannot be explained exactly.")
  )
}

# The in-bag weights as a rows x trees integer matrix.
pk_bag <- function(weights, n_trees, n_rows, fun) {
  if (length(weights) != n_trees || any(lengths(weights) != n_rows)) {
    kestrune_stop(fun, "`model` is damaged: it has ", n_trees, " trees and ",
                  n_rows, " training rows, but in-bag weights of another ",
                  "length.")
  }
  bag <- unlist(weights, use.names = FALSE)
  if (!is.numeric(bag) || anyNA(bag) || any(bag < 0) ||
      any(bag != round(bag)) || any(bag >= 2^31)) {
    kestrune_stop(fun, "`model` is damaged: its in-bag weights are not ",
                  "counts.")
  }
  matrix(as.integer(bag), n_rows, n_trees)
}

# What the fit kept of its training rows, for check_training_rows(). Of a
# survival response, the times: those of `data` are found by the Surv()
# call's first argument.
pk_fit_rows <- function(model, frame, survival = FALSE) {
  response <- model$fitted[["(response)"]]
  name <- names(frame)[1L]
  rows <- list(n = nrow(frame), dropped = stats::na.action(frame),
               row_names = if (.row_names_info(frame) > 0L) row.names(frame))
  if (survival) {
    time <- pk_time_term(model$terms)
    return(c(rows, if (!is.null(time)) list(
      response = as.double(response[, 1L]),
      response_name = if (is.name(time)) as.character(time),
      response_expr = if (is.call(time)) time,
      response_env = environment(model$terms))))
  }
  c(rows, list(
    response = if (is.factor(response)) response else unname(response),
    response_name = if (make.names(name) == name) name))
}

# The time of a formula's Surv(time, event) response (its first argument,
# for a right-censored response), or NULL when the response is no such
# call.
pk_time_term <- function(terms) {
  lhs <- if (inherits(terms, "formula") && length(terms) == 3L) terms[[2L]]
  if (!is.call(lhs) || !deparse1(lhs[[1L]]) %in% c("Surv", "survival::Surv")) {
    return(NULL)
  }
  call <- tryCatch(match.call(survival::Surv, lhs), error = function(e) NULL)
  if (is.null(call)) NULL else call$time
}

# The node tables of all trees, 0-based, padded to the largest tree, with
# every node's value per output: the in-bag-weighted mean of the response
# (or of each class indicator) over the training rows in the node, found as
# for every forest whose values come from its in-bag draws (the weights
# are draw counts), by routing the training frame's rows with the engine.
# Unless `scaled` (predict()'s scale = TRUE), the statistics are instead
# each output's weighted sum and, last when `weight`, the node's weight
# sum. The leaves that stand for random routes get NaN.
pk_node_tables <- function(nodes, predictors, frame, bag, response, fun,
                           scaled = TRUE, weight = !scaled) {
  trees <- lapply(nodes, pk_tree, predictors = predictors, fun = fun)
  sizes <- vapply(trees, function(t) length(t$kind), integer(1))
  n_nodes <- max(sizes, 1L)
  table <- function(field, fill) {
    m <- matrix(fill, n_nodes, length(trees))
    for (b in seq_along(trees)) m[seq_len(sizes[b]), b] <- trees[[b]][[field]]
    m
  }
  tables <- list(left_child = table("left", -1L),
                 right_child = table("right", -1L),
                 node_kind = table("kind", -1L),
                 split_point = table("point", 0),
                 split_var = table("var", -1L))
  random <- which(table("random", FALSE))
  features <- pk_training_features(frame, predictors, tables, bag, fun)
  counts <- set_split_counts(predictors)
  tables$node_value <- matrix(0, n_nodes, length(trees))
  reshaped <- reshape_forest(tables, counts, predictors$names)
  features <- reshape_features(features, reshaped$layout)
  leaves <- draw_leaves(reshaped$tables, features, bag,
                        reshaped$layout$category_counts)
  values <- forest_node_values(reshaped, features, bag, response,
                               leaves = leaves)
  if (!scaled) {
    sums <- pk_node_weights(reshaped, leaves, bag)
    values <- c(lapply(values, `*`, sums), if (weight) list(sums))
  }
  values <- lapply(values, pk_fit_rows_values, origin = reshaped$origin,
                   shape = dim(tables$node_kind))
  reached <- unlist(Map(function(rows, leaf, t) {
    reshaped$origin[leaf + 1L, t] + 1L + n_nodes * (t - 1L)
  }, leaves$rows, leaves$leaves, seq_along(leaves$rows)))
  if (any(random %in% reached)) {
    kestrune_stop(fun, "`model` is damaged: an in-bag row reaches a split ",
                  "that does not place its level.")
  }
  for (k in seq_along(values)) values[[k]][random] <- NaN
  c(tables[c("left_child", "right_child", "node_kind", "split_point",
             "split_var")], list(values = values, sizes = sizes))
}

# Each node's in-bag weight sum (its draws), in the rows of the reshaped
# tables: a tree's leaf sums added up its splits.
pk_node_weights <- function(reshaped, leaves, bag) {
  weights <- reshaped_value_tables(reshaped, 1L)[[1L]]
  none <- matrix(0, nrow(bag), 0L)
  for (t in seq_len(ncol(weights))) {
    sums <- tree_leaf_sums(reshaped, t, leaves$rows[[t]], leaves$leaves[[t]],
                           bag, none, NULL, logical(0))[[1L]]
    for (level in rev(split_levels(tree_links(reshaped, t)))) {
      sums[level$at] <- sums[level$left] + sums[level$right]
    }
    weights[, t] <- tree_to_reshaped_rows(list(sums), reshaped, t)[[1L]]
  }
  weights
}

# Node values in the rows of the reshaped tables back in the fit's own rows
# (a chain's links carry their split's value; the first stands in its
# place).
pk_fit_rows_values <- function(values, origin, shape) {
  if (identical(dim(values), shape)) return(values)
  out <- matrix(0, shape[1L], shape[2L])
  at <- which(origin >= 0L & !duplicated(cbind(as.vector(origin),
                                               as.vector(col(origin)))))
  out[cbind(origin[at] + 1L, col(origin)[at])] <- values[at]
  out
}

# The engine features of the training frame: numbers, 0-based codes of
# unordered factors, 1-based codes of ordered ones. A forest whose in-bag
# rows have missing values in a predictor it splits on was grown on rows
# that partykit routes at random.
pk_training_features <- function(frame, predictors, tables, bag, fun) {
  features <- vapply(frame[predictors$names], function(v) {
    as.double(unclass(v)) - is.factor(v) * !is.ordered(v)
  }, numeric(nrow(frame)))
  if (nrow(frame) == 1L) features <- matrix(features, 1L)
  split_on <- unique(tables$split_var[tables$node_kind == -3L]) + 1L
  for (j in split_on) {
    if (any(is.na(features[, j]) & rowSums(bag) > 0L)) {
      kestrune_stop(fun, "`model` was grown on rows that partykit sends at ",
                    "random at a split on `", predictors$names[j], "` (",
                    "missing values); its predictions cannot be explained ",
                    "exactly.")
    }
  }
  features
}

# One tree's node tables, depth first from its root, so that children come
# after their parent. A split on an unordered factor that has levels
# without a kid (sent at random by predict()) becomes two: the levels of
# the first kid go left, the others to a second split that sends those of
# the second kid left and the rest to a leaf marked `random`, so that a row
# sent there is known.
pk_tree <- function(root, predictors, fun) {
  damaged <- function(...) {
    kestrune_stop(fun, "`model` is damaged: ", ..., ".")
  }
  factor <- predictors$kind == "factor"
  n_levels <- lengths(predictors$levels)
  n_vars <- length(factor)
  # Nodes are numbered depth first, so the last one's id is their number;
  # a split into two adds two nodes. The tables live in this function's
  # frame and are set with <<- (far cheaper than fields of an environment).
  last <- root
  while (length(last$kids)) last <- last$kids[[length(last$kids)]]
  cap <- 3L * max(as.integer(last$id), 1L)
  n <- 0L
  left <- right <- kind <- var <- rep(-1L, cap)
  point <- numeric(cap)
  random <- logical(cap)
  add <- function() {
    n <<- n + 1L
    if (n > cap) damaged("its nodes are not numbered depth first")
    n
  }
  visit <- function(node) {
    r <- add()
    split <- node$split
    if (is.null(split)) {
      if (length(node$kids)) damaged("a node of a tree has kids but no split")
      return(r)
    }
    if (length(node$kids) != 2L) {
      kestrune_stop(fun, "`model` has a split into ", length(node$kids),
                    " kids; only binary splits are supported.")
    }
    j <- split$varid - 1L
    if (!is.numeric(j) || length(j) != 1L || is.na(j) || j < 1L ||
        j > n_vars) {
      damaged("a split is on a variable that is not one of its predictors")
    }
    route <- if (factor[j]) pk_factor_route(split, n_levels[j], damaged) else
      pk_threshold_route(split, damaged)
    kind[r] <<- -3L
    var[r] <<- j - 1L
    point[r] <<- route$point
    if (is.null(route$random)) {
      # the engine's left side is the kid of x <= the threshold
      first <- route$index[1L]
      left[r] <<- visit(node$kids[[first]]) - 1L
      right[r] <<- visit(node$kids[[3L - first]]) - 1L
      return(r)
    }
    # the second split of the levels that do not go left
    second <- add()
    kind[second] <<- -3L
    var[second] <<- j - 1L
    point[second] <<- route$random
    right[r] <<- second - 1L
    right[second] <<- add() - 1L
    random[n] <<- TRUE
    left[r] <<- visit(node$kids[[1L]]) - 1L
    left[second] <<- visit(node$kids[[2L]]) - 1L
    r
  }
  visit(root)
  at <- seq_len(n)
  list(left = left[at], right = right[at], kind = kind[at], var = var[at],
       point = point[at], random = random[at])
}

# How a split on an unordered factor routes its 1-based level codes:
# `index`, each level's kid (NA where predict() sends it at random);
# `point`, the bit set of the levels of kid 1 (the engine's left side);
# `random`, when some levels have no kid, the bit set of those of kid 2.
pk_factor_route <- function(split, n_levels, damaged) {
  index <- split$index
  if (!is.null(split$breaks) || length(index) != n_levels ||
      !all(index %in% c(1L, 2L, NA))) {
    damaged("a split on a factor does not give each level a kid")
  }
  bits <- function(kid) sum(2^(which(index == kid) - 1))
  list(index = as.integer(index), point = bits(1L),
       random = if (anyNA(index)) bits(2L))
}

# How a split on a number (or an ordered factor's codes) routes: `index`,
# the kids of x <= `point` and of x > `point`.
pk_threshold_route <- function(split, damaged) {
  breaks <- split$breaks
  index <- split$index
  if (is.null(index)) index <- 1:2
  if (!is.numeric(breaks) || length(breaks) != 1L || !is.finite(breaks) ||
      length(index) != 2L || anyNA(index) || index[1L] + index[2L] != 3 ||
      index[1L] * index[2L] != 2) {
    damaged("a split on a number does not have one threshold and two kids")
  }
  if (!isTRUE(split$right)) {
    damaged("a split sends its threshold right (`right = FALSE`), which ",
            "cforest() does not do")
  }
  list(index = as.integer(index), point = as.double(breaks))
}
