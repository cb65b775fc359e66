# grf forests: checks and the one converter into the forest arrays, with
# the node statistics and combine rule of each family.
#
# Conventions of grf (checked against version 2.6.1 by walking the stored
# trees in plain R and comparing with predict(), out of bag and on new
# rows, with and without honesty, sample.weights, clusters and missing
# values):
# * A forest keeps its trees in fields named "_root_nodes", "_child_nodes",
#   "_split_vars", "_split_values", "_send_missing_left", "_leaf_samples"
#   and "_drawn_samples", one list entry per tree, every index 0-based. The
#   root is node 0. "_child_nodes"[[t]] is a list of the left and right
#   child vectors; a node is a leaf when both are 0.
# * "_split_vars" are 0-based columns of X.orig, a numeric matrix (grf takes
#   no factors). A row goes left when x <= the split value, or x is missing
#   and "_send_missing_left" is TRUE, or both x and the split value are
#   missing (a split on missingness alone).
# * "_leaf_samples"[[t]][[node]] holds the 0-based training rows a leaf
#   estimates with (the honest half when honesty is on), empty at splits
#   and at empty leaves (kept with honesty.prune.leaves = FALSE).
# * "_drawn_samples"[[t]] holds every row the tree was grown and estimated
#   with: a row is out of bag in the trees that did not draw it, and
#   predict() without newdata averages those trees (clusters and
#   ci.group.size change the draws, nothing else).
# * Each family's leaf keeps the mean over its samples of a vector of
#   weighted statistics G_i (w_i the sample weight, 1 without
#   sample.weights), grf's own prediction values, and a tree without
#   samples in a row's leaf is left out of that row's sums:
#   - regression (and each forest of a boosted forest, on its own Y.orig,
#     the residual of the forests before it): G = (w y, w), prediction
#     sum(w y) / sum(w) of the tree sums;
#   - probability: G = (w 1{Y.relabeled = k} for each class, w), classes
#     named by class.names;
#   - causal and instrumental: y = Y.orig - Y.hat, t = W.orig - W.hat and
#     z = Z.orig - Z.hat (z = t for a causal forest),
#     G = w (y, t, z, y z, t z, 1), prediction
#     (YZ S - Y Z) / (TZ S - T Z) of the tree sums.
#   - survival: on the grid `failure.times` (K times; Y.relabeled is the
#     number of grid times at or before a row's time, 0 before the first),
#     the events c_m = w 1{Y.relabeled = m, D.orig = 1} and those at risk
#     r_m = w (1{Y.relabeled >= m} or (Y.relabeled = 0 and D.orig = 1)):
#     predict() is Kaplan-Meier, prod over m <= k with R_m > 0 of
#     (1 - C_m / R_m) of the tree sums C_m, R_m, and with prediction.type
#     = "Nelson-Aalen" exp(-sum of C_m / R_m); with failure.times = t, the
#     value at the last grid time at or before t.
#   So a node's value is the sum of G over the leaf samples below it
#   divided by their number (0 when there are none), and each family's
#   prediction is a function of the statistics' tree sums (a ratio, a ratio
#   of products' differences, sums or products of ratios): the combine
#   rules of combine.R split it exactly. A boosted forest predicts the sum
#   of its forests' predictions, each out of bag in its own trees.
# * grf stores a split on missingness alone (missing values left, every
#   value right) with a missing split value.
#   - quantile: G = (1{Y.orig <= u} for each distinct outcome u but the
#     largest, 1) (quantile_forest takes no sample weights); predict() is
#     the first outcome, in order of outcome and then of sample, at which
#     the running sum of the forest weights (each tree with samples in the
#     row's leaf gives them 1 / their number, divided by the number of such
#     trees) reaches the level, at quantiles.orig by default. Where that
#     sum equals a level exactly in real numbers, which small forests often
#     give, grf's rounding decides, in an order of summation that cannot be
#     reproduced from outside (written out in doubles, the rule misses
#     predict() at such rows): quantile.R settles them by predict().
# * ll_regression_forest predicts by a local linear regression on the
#   forest weights, which is no ratio of tree sums.

#' Feature contributions of a grf forest
#'
#' The [feature_contributions()] method for forests of the grf package:
#' [grf::regression_forest()], [grf::probability_forest()],
#' [grf::causal_forest()], [grf::instrumental_forest()],
#' [grf::boosted_regression_forest()], [grf::survival_forest()] and
#' [grf::quantile_forest()].
#'
#' A grf forest predicts a ratio of sums over its trees rather than a mean
#' of tree values: each leaf keeps the mean of weighted statistics of its
#' training samples (for a regression forest the weighted outcome and the
#' weight; for a causal forest the centred outcome and treatment, their
#' products and the weight), and the prediction combines their sums over
#' the trees (for a causal forest a ratio of two products' differences).
#' Every node's statistics are found from the leaf samples below it, the
#' engine adds up each statistic's changes along the paths, and the ratio
#' and product rules split the prediction exactly: baseline plus
#' contributions equals `predict(model)$predictions` out of bag and
#' `predict(model, newdata)$predictions` on new rows. A plain mean of
#' per-tree predictions would not: it misses weighted and causal forests'
#' predictions.
#'
#' The forest keeps its training rows (`X.orig`), so out of bag needs no
#' `data`: `feature_contributions(model)` explains them, each in the trees
#' that did not draw it (its baseline is its own, from those trees). A
#' `data` given must be those rows. Missing values go where grf sends
#' them, in `newdata` as in the training rows, so `na.action` does not
#' apply.
#'
#' * **Regression** and **boosted regression** forests: the prediction (for
#'   a boosted forest the sum of its forests' predictions, each split by its
#'   own ratio).
#' * **Probability** forests: each class's probability (`model_type`
#'   "classification", classes named as grf names them).
#' * **Causal** forests: the conditional average treatment effect, named so
#'   in the result (`explains`), its print and its pictures;
#'   **instrumental** forests the conditional local average treatment
#'   effect.
#' * **Survival** forests: the Kaplan-Meier survival S(t) (`output =
#'   "survival"`, grf's default prediction) or the Nelson-Aalen cumulative
#'   hazard (`output = "chf"`, minus the log of `predict(model,
#'   prediction.type = "Nelson-Aalen")`) at `times` (`model_type`
#'   "survival", one output per time, as for ranger survival forests).
#'   Each event time's hazard (events over those at risk) is split by the
#'   ratio rule, and the survival by the product rule in time order. A
#'   prepared forest keeps every event time: each call takes any `times`
#'   and either output.
#'
#' * **Quantile** forests: the quantile at each level of `quantiles` (by
#'   default the forest's own), one output each, named "quantile 0.1" and
#'   so on (`model_type` "classification", the outputs taking the place of
#'   classes). The forest's distribution function F(x)(u) at each distinct
#'   training outcome u is a ratio of tree sums, split by the ratio rule
#'   into F_j(u); the baseline q0 is the forest's rule on the root (the
#'   training samples of the row's trees), and q(x) - q0 is shared over the
#'   gaps between consecutive outcomes from q0 to q(x), each gap's width
#'   by the shares F_j(u) / (F(x)(u) - F_0(u)) there. Where F(x)(u) equals
#'   a level to rounding (within 1e-10, which small forests give at some
#'   rows), grf's own arithmetic decides the quantile: the call takes
#'   `predict(model, quantiles = )` on the rows to settle it, and a
#'   prepared forest, which has no `predict()`, refuses such rows. Where
#'   the root's F_0 also ties the level the baseline of that row moves to
#'   the other position rounding allows, so that on new rows such a row's
#'   baseline can differ from the others'. Limits: one statistic per
#'   distinct outcome, so forests whose statistics (distinct outcomes x
#'   nodes x trees) or whose rows' sums (rows x predictors x distinct
#'   outcomes) would pass 5e7 numbers (400 MB) are refused: round the
#'   outcome, grow fewer or larger trees, or explain fewer rows at a time.
#'
#' `ll_regression_forest` is refused: it predicts by a local linear
#' regression on the forest weights, which is no ratio of tree sums.
#' [mdi_oob()] does not take grf forests.
#'
#' @param model A grf forest (see above).
#' @param data `NULL` (the forest keeps its training rows), or those rows.
#' @param newdata Rows to explain with every tree (a matrix or data frame
#'   with the columns of `X.orig`), or `NULL` to explain the training rows
#'   out of bag.
#' @param y Not used: grf forests keep their outcomes.
#' @param na.action Kept for the generic: grf forests route missing values
#'   themselves, so no row of `newdata` is left out for them.
#' @param times For survival forests: the times at which the output is
#'   explained, one output each: `NULL` (the default) five of the grid's
#'   event times (`failure.times`), 10%, 25%, 50%, 75% and 90% of the way
#'   through them (for a prepared forest, the times it was prepared with);
#'   `"all"` every grid time; numbers those times, each taking the value at
#'   the last grid time at or before it, as `predict(model, failure.times
#'   = )` does. Leave it out for other forests.
#' @param output For survival forests: `"survival"` (the default,
#'   Kaplan-Meier) or `"chf"` (the Nelson-Aalen cumulative hazard). Leave
#'   it out for other forests.
#' @param quantiles For quantile forests: the quantile levels to explain,
#'   numbers strictly between 0 and 1, one output each; by default the
#'   forest's own (`quantiles` of [grf::quantile_forest()]). Leave it out
#'   for other forests.
#' @inheritParams feature_contributions
#' @param ... Not used: an unknown or misspelt argument is an error.
#' @return A `feature_contributions` object, as described in
#'   [feature_contributions()]; for causal and instrumental forests it
#'   names what it explains in `explains`.
#' @seealso [feature_contributions()] for the result and its methods.
#' @export
#' @examplesIf requireNamespace("grf", quietly = TRUE)
#' set.seed(1)
#' n <- 500
#' X <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
#' W <- rbinom(n, 1, 0.5)
#' Y <- pmax(X[, 1], 0) * W + X[, 2] + rnorm(n)
#' cf <- grf::causal_forest(X, Y, W, num.trees = 200, num.threads = 1)
#' fc <- feature_contributions(cf)
#' fc
#' all.equal(unname(fc$prediction), predict(cf)$predictions)
#' fc_new <- feature_contributions(cf, newdata = X[1:5, ])
#' all.equal(unname(fc_new$prediction), predict(cf, X[1:5, ])$predictions)
#'
#' # survival: S(t) at three times
#' time <- ceiling(rexp(n, exp(X[, 1])) * 10)
#' sf <- grf::survival_forest(X, time, rbinom(n, 1, 0.8), num.trees = 100,
#'                            num.threads = 1)
#' fc_surv <- feature_contributions(sf, newdata = X[1:5, ], times = c(2, 5, 10))
#' all.equal(unname(fc_surv$prediction),
#'           predict(sf, X[1:5, ], failure.times = c(2, 5, 10))$predictions)
feature_contributions.grf <- function(model, data = NULL, newdata = NULL,
                                      y = NULL, na.action = stats::na.fail,
                                      progress = TRUE, group = NULL,
                                      times = NULL, output = NULL,
                                      quantiles = NULL, ...,
                                      num.threads = NULL) {
  fun <- "feature_contributions"
  if (inherits(model, "quantile_forest")) {
    return(with_threads(num.threads, fun, explain_quantile_forest(
      model, data, newdata, y, na.action, progress, group, times, output,
      quantiles, ...)))
  }
  refuse_quantiles(quantiles, fun)
  with_threads(num.threads, fun, explain_model(
    model, data, newdata, y, na.action, progress, group, times, output, ...))
}

# grf's boosted forests are of class "boosted_regression_forest" alone.
#' @rdname feature_contributions.grf
#' @export
feature_contributions.boosted_regression_forest <- feature_contributions.grf

grf_families <- c("regression_forest", "probability_forest", "causal_forest",
                  "instrumental_forest", "boosted_regression_forest",
                  "survival_forest", "quantile_forest")

grf_tree_fields <- c("_root_nodes", "_child_nodes", "_split_vars",
                     "_split_values", "_send_missing_left", "_leaf_samples",
                     "_drawn_samples")

# The family of a grf forest, or an error saying why it is not supported.
grf_family <- function(model, fun) {
  family <- class(model)[1L]
  if (family %in% grf_families) return(family)
  why <- switch(family,
    ll_regression_forest = paste0(
      "predicts by a local linear regression on the forest's weights, ",
      "which is no ratio of tree sums, so its prediction has no exact ",
      "split into path contributions; explain a regression_forest instead"),
    "is not supported")
  kestrune_stop(fun, "`model` is a grf ", family, ", which ", why,
                "; supported grf forests: ",
                paste(grf_families, collapse = ", "), ".")
}

# Describes a grf forest for prepare_model().
#' @noRd
#' @export
describe_model.grf <- function(model, fun) {
  family <- grf_family(model, fun)
  forests <- if (family == "boosted_regression_forest") model$forests else
    list(model)
  if (!is.list(forests) || length(forests) == 0L) {
    kestrune_stop(fun, "`model` is a boosted_regression_forest without ",
                  "forests; refit it with grf.")
  }
  x <- grf_training_matrix(model, fun)
  n <- nrow(x)
  parts <- lapply(forests, function(f) grf_trees(f, n, ncol(x), fun))
  stats <- grf_statistics(family, forests, parts, n, fun)
  trees <- grf_node_tables(parts)
  names <- grf_predictor_names(x)
  p <- length(names)
  values <- grf_node_values(parts, stats$G, trees)
  values <- drop_constant_statistics(values$values, stats$combine,
                                     values$reached)
  list(
    model_class = "grf",
    type = switch(family, probability_forest = "classification",
                  survival_forest = "survival"),
    survival = stats$survival,
    classes = stats$classes,
    explains = stats$explains,
    trees = trees[c("left_child", "right_child", "node_kind", "split_point",
                    "split_var")],
    tree_sizes = trees$sizes,
    values = values$values,
    combine = values$combine,
    category_counts = rep(1L, p),
    predictors = new_predictors(names = names, kind = rep("numeric", p),
                                levels = vector("list", p),
                                zero_based = rep(FALSE, p), na_routed = TRUE),
    bag = grf_bag(parts, n),
    fit = list(n = n),
    missing_values = TRUE,
    missing_child = trees$missing_child
  )
}

#' @noRd
#' @export
describe_model.boosted_regression_forest <- describe_model.grf

#' @noRd
#' @export
model_predictors.grf <- function(model, fun) {
  grf_predictor_names(grf_training_matrix(model, fun))
}

#' @noRd
#' @export
model_predictors.boosted_regression_forest <- model_predictors.grf

# grf forests keep their training rows (X.orig): they are the rows
# out-of-bag calls explain, and `data`, when given, must be them.
#' @noRd
#' @export
model_training_rows.grf <- function(model, data, y, fun) {
  if (!is.null(y)) {
    kestrune_stop(fun, "`y` is not used for grf forests, which keep their ",
                  "training outcomes; leave it out.")
  }
  x <- grf_training_matrix(model, fun)
  rows <- as.data.frame(x)
  names(rows) <- grf_predictor_names(x)
  if (is.null(data)) return(rows)
  if (!grf_same_rows(data, x)) {
    kestrune_stop(fun, "`data` is not the forest's training rows ",
                  "(`model$X.orig`): leave `data` out to explain them out ",
                  "of bag, or pass other rows as `newdata =`.")
  }
  rows
}

#' @noRd
#' @export
model_training_rows.boosted_regression_forest <- model_training_rows.grf

# Whether `data` holds the values of the training matrix `x`, column by
# column (by name when both have names), missing where it is missing.
grf_same_rows <- function(data, x) {
  if (is.null(dim(data)) || length(dim(data)) != 2L ||
      nrow(data) != nrow(x) || ncol(data) < ncol(x)) {
    return(FALSE)
  }
  data <- as.data.frame(data, optional = TRUE)
  names <- colnames(x)
  cols <- if (!is.null(names) && all(names %in% names(data))) names else
    if (ncol(data) == ncol(x)) seq_len(ncol(x))
  if (is.null(cols)) return(FALSE)
  all(vapply(seq_along(cols), function(j) {
    v <- data[[cols[j]]]
    is.numeric(v) && identical(is.na(v), is.na(x[, j])) &&
      all(v[!is.na(v)] == x[!is.na(v), j])
  }, logical(1)))
}

# The training matrix of a forest (of the first forest of a boosted one,
# whose forests share it).
grf_training_matrix <- function(model, fun) {
  if (inherits(model, "boosted_regression_forest") && is.list(model$forests)) {
    model <- model$forests[[1L]]
  }
  x <- model$X.orig
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) == 0L) {
    kestrune_stop(fun, "`model` keeps no numeric training matrix ",
                  "(`X.orig`); refit it with grf (version 2.6 or later).")
  }
  x
}

grf_predictor_names <- function(x) {
  names <- colnames(x)
  if (is.null(names)) paste0("X", seq_len(ncol(x))) else names
}

# One forest's trees as flat vectors over its nodes (tree after tree),
# checked: every index within its tree and the training rows.
grf_trees <- function(forest, n, p, fun) {
  damaged <- function(what) {
    kestrune_stop(fun, "`model` has trees that grf ", "2.6 does not make (",
                  what, "); refit it with grf 2.6, or report the forest ",
                  "if it was fitted so.")
  }
  forest <- grf_tree_lists(forest, damaged)
  children <- forest[["_child_nodes"]]
  sizes <- lengths(lapply(children, `[[`, 1L))
  node <- sequence(sizes) - 1
  size <- rep.int(sizes, sizes)
  left <- as.double(unlist(lapply(children, `[[`, 1L)))
  right <- as.double(unlist(lapply(children, `[[`, 2L)))
  split <- left != 0 | right != 0
  if (anyNA(split) || any(split & (left <= node | right <= node |
                                   left >= size | right >= size |
                                   left != floor(left) | right != floor(right)))) {
    damaged("a child index out of range")
  }
  var <- as.double(unlist(forest[["_split_vars"]]))
  if (anyNA(var[split]) || any(var[split] < 0 | var[split] >= p |
                               var[split] != floor(var[split]))) {
    damaged("a split on a column X.orig does not have")
  }
  samples <- lapply(forest[["_leaf_samples"]], unlist, use.names = FALSE)
  drawn <- forest[["_drawn_samples"]]
  for (s in list(unlist(samples), unlist(drawn))) {
    if (!is.numeric(s) || anyNA(s) || any(s < 0 | s >= n | s != floor(s))) {
      damaged("a sample index naming a row X.orig does not have")
    }
  }
  leaf_sizes <- unlist(lapply(forest[["_leaf_samples"]], lengths))
  if (any(leaf_sizes[split] > 0L)) damaged("samples kept at a split node")
  list(n_trees = length(sizes), sizes = sizes, left = as.integer(left),
       right = as.integer(right), split = split, var = as.integer(var),
       value = as.double(unlist(forest[["_split_values"]])),
       missing_left = unlist(forest[["_send_missing_left"]]),
       samples = as.integer(unlist(samples)) + 1L, leaf_sizes = leaf_sizes,
       drawn = drawn)
}

# The tree fields of a forest, checked for their kinds and lengths, with
# every root at node 0 (see grf_rooted_at_0()); `damaged` stops.
grf_tree_lists <- function(forest, damaged) {
  if (!all(grf_tree_fields %in% names(forest))) damaged("fields missing")
  fields <- unclass(forest)[grf_tree_fields]
  n_trees <- length(fields[["_child_nodes"]])
  if (!all(vapply(fields, is.list, logical(1))) ||
      any(lengths(fields) != n_trees)) {
    damaged("fields of different kinds or lengths")
  }
  children <- fields[["_child_nodes"]]
  if (!all(vapply(children, function(v) is.list(v) && length(v) == 2L,
                  logical(1)))) {
    damaged("child nodes that are not two vectors per tree")
  }
  sizes <- lengths(lapply(children, `[[`, 1L))
  kinds <- list(`_split_vars` = c("numeric", is.numeric),
                `_split_values` = c("numeric", is.numeric),
                `_send_missing_left` = c("logical", is.logical))
  for (field in names(kinds)) {
    if (!all(vapply(fields[[field]], kinds[[field]][[2L]], logical(1)))) {
      damaged(paste("a", field, "vector that is not", kinds[[field]][[1L]]))
    }
  }
  if (any(sizes == 0L) ||
      any(lengths(lapply(children, `[[`, 2L)) != sizes) ||
      any(vapply(fields[names(kinds)], function(f) any(lengths(f) != sizes),
                 logical(1))) ||
      any(lengths(fields[["_leaf_samples"]]) != sizes)) {
    damaged("node vectors of different lengths")
  }
  if (anyNA(unlist(fields[["_send_missing_left"]]))) {
    damaged("a split that does not say where missing values go")
  }
  roots <- unlist(fields[["_root_nodes"]])
  if (!is.numeric(roots) || length(roots) != n_trees || anyNA(roots) ||
      any(roots < 0 | roots >= sizes | roots != floor(roots))) {
    damaged("a root node out of range")
  }
  grf_rooted_at_0(forest, as.integer(roots))
}

# The trees of `forest` with every root at node 0, as the engine walks
# them. grf numbers a node's children after it, and when honest pruning
# drops the root's first nodes it keeps them and moves the root: those
# nodes, before the root, are unreachable and go, and the others move up.
grf_rooted_at_0 <- function(forest, roots) {
  moved <- which(roots > 0L)
  for (t in moved) {
    r <- roots[t]
    drop <- seq_len(r)
    forest[["_child_nodes"]][[t]] <- lapply(
      forest[["_child_nodes"]][[t]], function(v) {
        v <- v[-drop]
        ifelse(v == 0, 0, v - r)
      })
    for (field in c("_split_vars", "_split_values", "_send_missing_left",
                    "_leaf_samples")) {
      forest[[field]][[t]] <- forest[[field]][[t]][-drop]
    }
  }
  forest
}

# The node statistics of each forest (a rows x statistics matrix G each,
# see the conventions above), the combine rule over all of them (the
# statistics of the forests one after another), and the outputs' names.
grf_statistics <- function(family, forests, parts, n, fun) {
  if (family == "probability_forest") return(grf_probability(forests[[1L]], n, fun))
  if (family == "survival_forest") return(grf_survival(forests[[1L]], n, fun))
  if (family == "quantile_forest") {
    return(grf_quantile(forests[[1L]], parts[[1L]], n, fun))
  }
  if (family %in% c("causal_forest", "instrumental_forest")) {
    return(grf_instrumental(forests[[1L]], family, n, fun))
  }
  # regression, and each forest of a boosted forest: (w y, w)
  G <- lapply(forests, function(f) {
    w <- grf_weights(f, n, fun)
    cbind(w * grf_vector(f, "Y.orig", n, fun), w)
  })
  terms <- lapply(seq_along(G), function(f) {
    ratio_term(stat_term(2L * f - 1L), stat_term(2L * f))
  })
  list(G = G, combine = list(outputs = list(do.call(plus_term, terms))))
}

grf_probability <- function(forest, n, fun) {
  classes <- as.character(forest$class.names)
  y <- grf_vector(forest, "Y.relabeled", n, fun)
  k <- length(classes)
  if (k == 0L || any(y < 0 | y >= k | y != floor(y))) {
    kestrune_stop(fun, "`model$Y.relabeled` does not code the classes of ",
                  "`model$class.names`; refit the forest with grf.")
  }
  w <- grf_weights(forest, n, fun)
  G <- cbind(w * outer(y, seq_len(k) - 1, "=="), w)
  list(G = list(G), classes = classes, combine = ratio_rule(seq_len(k), k + 1L))
}

# Survival forests, on the grid of event times `failure.times` (K times):
# with Y.relabeled (the number of grid times at or before a row's time) and
# D.orig, the events c_m = w 1{Y.relabeled = m, D = 1} and those at risk
# r_m = w (1{Y.relabeled >= m} or (Y.relabeled = 0 and D = 1)) at each
# time m: 2K statistics, combined by the hazard rule (combine.R), whose
# outputs each call chooses (hazard_outputs()).
grf_survival <- function(forest, n, fun) {
  times <- forest$failure.times
  k <- length(times)
  if (!is.numeric(times) || k == 0L || anyNA(times) || is.unsorted(times)) {
    kestrune_stop(fun, "`model$failure.times` is not a sorted grid of ",
                  "times; refit the forest with grf.")
  }
  y <- grf_vector(forest, "Y.relabeled", n, fun)
  d <- grf_vector(forest, "D.orig", n, fun)
  if (any(y < 0 | y > k | y != floor(y)) || !all(d %in% c(0, 1))) {
    kestrune_stop(fun, "`model$Y.relabeled` or `model$D.orig` do not code ",
                  "times on `model$failure.times` and 0/1 events; refit the ",
                  "forest with grf.")
  }
  w <- grf_weights(forest, n, fun)
  m <- seq_len(k)
  events <- w * outer(y, m, "==") * d
  risk <- w * (outer(y, m, ">=") | (y == 0 & d == 1))
  list(G = list(cbind(events, risk)),
       survival = list(death_times = as.double(times)),
       combine = list(hazard = list(events = lapply(m, stat_term),
                                    risk = lapply(k + m, stat_term))))
}

# Quantile forests: G = (1{y <= u} for each distinct outcome u but the
# largest, 1), combined by the quantile rule (combine.R) at the forest's
# quantiles (quantile.R: each call chooses its own). The statistics are
# refused beyond the budget (check_quantile_budget()).
grf_quantile <- function(forest, part, n, fun) {
  y <- grf_vector(forest, "Y.orig", n, fun)
  values <- sort(unique(y))
  k <- length(values)
  check_quantile_budget(k, as.double(k) * max(part$sizes) * part$n_trees,
                        "its node statistics", fun)
  levels <- forest$quantiles.orig
  if (!is.numeric(levels) || length(levels) == 0L || anyNA(levels) ||
      any(levels <= 0 | levels >= 1)) {
    kestrune_stop(fun, "`model$quantiles.orig` is not a set of quantile ",
                  "levels; refit the forest with grf.")
  }
  G <- cbind(outer(y, values[-k], "<=") + 0, 1)
  list(G = list(G), classes = quantile_labels(levels),
       explains = "conditional quantiles",
       combine = list(quantile = list(cdf = lapply(seq_len(k - 1L), stat_term),
                                      one = stat_term(k), values = values,
                                      default = as.double(levels),
                                      levels = as.double(levels))))
}

# Causal and instrumental forests: G = w (y, t, z, y z, t z, 1) on the
# centred outcome, treatment and instrument; a causal forest's instrument is
# its treatment, so it keeps the five distinct ones (y, t, y t, t t, 1).
grf_instrumental <- function(forest, family, n, fun) {
  w <- grf_weights(forest, n, fun)
  centred <- function(name) {
    grf_vector(forest, paste0(name, ".orig"), n, fun) -
      grf_vector(forest, paste0(name, ".hat"), n, fun)
  }
  y <- centred("Y")
  t <- centred("W")
  s <- stat_term
  if (family == "causal_forest") {
    G <- cbind(w * y, w * t, w * y * t, w * t * t, w)
    at <- list(y = s(1), t = s(2), z = s(2), yz = s(3), tz = s(4), one = s(5))
    explains <- "conditional average treatment effect"
  } else {
    z <- centred("Z")
    G <- cbind(w * y, w * t, w * z, w * y * z, w * t * z, w)
    at <- list(y = s(1), t = s(2), z = s(3), yz = s(4), tz = s(5), one = s(6))
    explains <- "conditional local average treatment effect"
  }
  num <- minus_term(product_term(at$yz, at$one), product_term(at$y, at$z))
  den <- minus_term(product_term(at$tz, at$one), product_term(at$t, at$z))
  list(G = list(G), explains = explains,
       combine = list(outputs = list(ratio_term(num, den))))
}

# A numeric vector field of a forest with one finite value per training row.
grf_vector <- function(forest, name, n, fun) {
  v <- forest[[name]]
  if (is.factor(v) || !is.numeric(v) && !is.logical(v) || length(v) != n) {
    kestrune_stop(fun, "`model$", name, "` does not hold one number per ",
                  "training row (", n, "); refit the forest with grf.")
  }
  v <- as.double(v)
  if (!all(is.finite(v))) {
    kestrune_stop(fun, "`model$", name, "` has values that are missing or ",
                  "not finite, from which no node statistic can be made; ",
                  "refit the forest with grf on complete outcomes.")
  }
  v
}

grf_weights <- function(forest, n, fun) {
  if (is.null(forest$sample.weights)) return(rep(1, n))
  w <- grf_vector(forest, "sample.weights", n, fun)
  if (any(w < 0)) {
    kestrune_stop(fun, "`model$sample.weights` has negative weights; refit ",
                  "the forest with grf.")
  }
  w
}

# The node tables of all trees (of every forest, one after another), padded
# to the largest tree, 0-based, with the child that missing values go to.
grf_node_tables <- function(parts) {
  sizes <- unlist(lapply(parts, `[[`, "sizes"))
  n_nodes <- max(sizes, 1L)
  n_trees <- length(sizes)
  flat <- function(field) unlist(lapply(parts, `[[`, field))
  split <- flat("split")
  at <- (sequence(sizes) + n_nodes * rep.int(seq_len(n_trees) - 1L, sizes))[split]
  node_table <- function(values, fill) {
    m <- matrix(fill, n_nodes, n_trees)
    m[at] <- values
    m
  }
  left <- flat("left")[split]
  right <- flat("right")[split]
  value <- flat("value")[split]
  # a split on missingness alone (a missing split value) sends missing
  # values left and every value right: -Inf as the threshold, with missing
  # values coded as -Inf on the columns that send them left
  missing_left <- flat("missing_left")[split] | is.na(value)
  value[is.na(value)] <- -Inf
  list(left_child = node_table(left, -1L), right_child = node_table(right, -1L),
       node_kind = node_table(-3L, -1L), split_point = node_table(value, 0),
       split_var = node_table(flat("var")[split], -1L),
       missing_child = node_table(ifelse(missing_left, left, right), 0L),
       sizes = sizes)
}

# Every node's value for every statistic: the sum of G over the leaf
# samples below it divided by their number (0 without samples), one
# nodes x trees table per statistic (`values`); a forest's statistics are 0
# in the trees of the other forests. `reached`: the cells of the nodes that
# rows reach from the roots.
grf_node_values <- function(parts, G, trees) {
  n_nodes <- nrow(trees$node_kind)
  n_trees <- ncol(trees$node_kind)
  values <- list()
  reached <- matrix(FALSE, n_nodes, n_trees)
  first <- 0L
  for (f in seq_along(parts)) {
    part <- parts[[f]]
    at <- sequence(part$sizes) + n_nodes *
      rep.int(first + seq_len(part$n_trees) - 1L, part$sizes)
    means <- grf_node_means(part, G[[f]])
    reached[at[attr(means, "reached")]] <- TRUE
    for (k in seq_len(ncol(G[[f]]))) {
      m <- matrix(0, n_nodes, n_trees)
      m[at] <- means[, k]
      values[[length(values) + 1L]] <- m
    }
    first <- first + part$n_trees
  }
  list(values = values, reached = reached)
}

# Node means of G (nodes of all trees x statistics) of one forest: sums at
# the leaves in grf's order of samples, added up the trees level by level;
# attribute "reached": the nodes reached from the roots.
grf_node_means <- function(part, G) {
  sizes <- part$sizes
  n_total <- sum(sizes)
  offset <- rep.int(cumsum(c(0L, sizes[-length(sizes)])), sizes)
  left <- offset + part$left + 1L
  right <- offset + part$right + 1L
  sums <- matrix(0, n_total, ncol(G))
  counts <- as.double(part$leaf_sizes)
  filled <- which(part$leaf_sizes > 0L)
  if (length(filled)) {
    owner <- rep.int(seq_len(n_total), part$leaf_sizes)
    for (k in seq_len(ncol(G))) {
      sums[filled, k] <- rowsum(G[part$samples, k], owner, reorder = FALSE)
    }
  }
  levels <- list()
  frontier <- cumsum(c(0L, sizes[-length(sizes)])) + 1L
  reached <- frontier
  while (length(frontier)) {
    frontier <- frontier[part$split[frontier]]
    levels[[length(levels) + 1L]] <- frontier
    frontier <- c(left[frontier], right[frontier])
    reached <- c(reached, frontier)
  }
  for (nodes in rev(levels)) {
    if (!length(nodes)) next
    sums[nodes, ] <- sums[left[nodes], , drop = FALSE] +
      sums[right[nodes], , drop = FALSE]
    counts[nodes] <- counts[left[nodes]] + counts[right[nodes]]
  }
  means <- sums / counts
  means[counts == 0, ] <- 0
  attr(means, "reached") <- reached
  means
}

# In-bag marks (1 where a tree drew the row, 0 out of bag), training rows x
# trees of every forest.
grf_bag <- function(parts, n) {
  n_trees <- vapply(parts, `[[`, integer(1), "n_trees")
  bag <- matrix(0L, n, sum(n_trees))
  first <- 0L
  for (part in parts) {
    drawn <- part$drawn
    rows <- as.integer(unlist(drawn)) + 1L
    bag[cbind(rows, rep.int(first + seq_len(part$n_trees), lengths(drawn)))] <- 1L
    first <- first + part$n_trees
  }
  bag
}
