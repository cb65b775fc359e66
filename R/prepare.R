# The prepared forest (class "kestrune_forest"): the one meeting point of
# every model class. A converter describes its model (describe_model(): node
# tables, predictors, bag counts, what the fit kept of its rows) and reads
# its training response (training_response()); everything else, the row
# checks, node values, roots and validation, is done here once per forest.
#
# Fields (node tables are N x trees, 0-based, typed for the engine):
# * model_class, type ("regression" or "classification"), classes (NULL for
#   regression, else the class labels, one output each).
# * n_trees, n_vars (engine columns), n_nodes (nodes of all trees as the
#   fit has them), tree_sizes (nodes per tree), mean_nodes (per tree).
# * trees: left_child, right_child, node_kind (-3 split, other values end
#   the walk), split_point, split_var (-1 where a node does not split).
# * values: one N x trees matrix of node values per output (NULL only while
#   a forest whose node values come from the training rows has none yet).
# * category_counts: per engine column, 1 for a threshold column, its level
#   count else.
# * layout: NULL when the engine columns are the predictors; else how the
#   node tables were reshaped (see reshape_forest()): the engine columns
#   and the predictor each belongs to.
# * roots: trees x outputs, each tree's root value per output.
# * predictors: the row layer's description (new_predictors()).
# * bag: training rows x trees in-bag counts (NULL when the fit keeps none);
#   training: NULL, or the training rows (engine features, x, given_order)
#   for out-of-bag calls, and for a wrapped fit `original`, the training
#   columns as the user passed them that groups may be named like.
# * wrapper: NULL for a plain fit; for a fit through caret, parsnip,
#   workflows or mlr3, what later calls need of the wrapper (see
#   wrapper_part()): its row function, grouping and words for messages.
# * fingerprint: forest_fingerprint() of the forest, which results carry so
#   that those of one forest can be bound together.
# * digest: top_rows_digest() of the forest, checked on every call.

#' Prepare a fitted forest once for many calls
#'
#' `prepare_forest()` converts and checks a fitted forest once, with
#' whatever later calls need: the node tables in the engine's layout, each
#' node's value for every output, each tree's root value and, when `data` is
#' given, the training rows for out-of-bag calls. Pass the result to
#' [feature_contributions()] in place of the model: a call then costs time in
#' proportion to the rows it explains, not to the size of the forest.
#' `feature_contributions(model, ...)` on a fitted model prepares it anew on
#' every call.
#'
#' A prepared forest is a plain R object: it can be saved with [saveRDS()]
#' and read back in another session. It records the version of Kestrune
#' that prepared it and a checksum of all it holds (but the preprocessing of
#' a wrapped fit, which stays the framework's). At its first use in a
#' session, after `prepare_forest()` or after it was read back, the checksum
#' is verified, at a cost of about a second per 250 MB of forest; a forest
#' damaged since it was prepared, or prepared by another version of the
#' package, is refused. Later calls check only its shape and top rows.
#'
#' @param model A fitted forest: [randomForest::randomForest()] (regression
#'   or classification) or [ranger::ranger()] (see
#'   [feature_contributions.ranger()]), directly or through caret, parsnip,
#'   workflows or mlr3 (see [feature_contributions-wrappers]); the prepared
#'   forest then keeps the framework's preprocessing for later rows.
#' @param data The rows the model was fitted on, as for
#'   [feature_contributions()]. Needed for out-of-bag calls and for the
#'   forests whose node values come from the training rows (randomForest
#'   classification, every ranger forest).
#' @param y The training response, as for [feature_contributions()].
#' @param ... Not used; an unknown argument is an error.
#' @return An object of class `kestrune_forest`; `print()` shows its model
#'   class, trees, nodes, predictors and size in memory.
#' @export
#' @examplesIf requireNamespace("randomForest", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(Sepal.Length ~ ., iris, ntree = 50,
#'                                  keep.inbag = TRUE)
#' prepared <- prepare_forest(rf, iris)
#' prepared
#' fc <- feature_contributions(prepared, newdata = iris[1:5, ])
#' all.equal(fc$prediction, unname(predict(rf, iris[1:5, ])))
#' # out of bag: the training rows come from the prepared forest
#' fc_oob <- feature_contributions(prepared)
#' all.equal(fc_oob$prediction, unname(rf$predicted))
prepare_forest <- function(model, data = NULL, y = NULL, ...) {
  check_dots_empty("prepare_forest", ...)
  if (inherits(model, "kestrune_forest")) {
    if (is.null(data) && is.null(y)) return(model)
    kestrune_stop("prepare_forest", "`model` is already a prepared forest; ",
                  "prepare the fitted model itself with `data` and `y`.")
  }
  seal_forest(prepare_model(model, data, y, fun = "prepare_forest"))
}

#' The prepared forest of a fitted model
#'
#' A fit wrapped by a modelling framework is unwrapped first: the inner
#' forest is prepared on the training rows as the framework turned them
#' into the rows it saw, and the forest keeps what later calls need to do
#' the same to new rows (see wrapper_part()).
#' @param keep_training whether to code and keep the training rows of
#'   `data` (for out-of-bag calls) when the node values do not need them.
#' @param oob whether this call explains the training rows out of bag.
#' @noRd
prepare_model <- function(model, data, y, fun, keep_training = TRUE,
                          oob = FALSE) {
  unwrapped <- unwrap_fit(model, fun = fun)
  model <- unwrapped$fit
  model_class <- supported_class(model, fun)
  check_wrapped_inbag(unwrapped, oob, fun)
  given <- data
  if (!is.null(data)) {
    if (is.null(y)) y <- wrapped_response(unwrapped, data, fun)
    data <- unwrapped$rows(data, "data", fun)
  }
  forest <- with_model_errors(fun, model_class, {
    desc <- describe_model(model, fun)
    if (is.null(desc$values) && is.null(data)) {
      kestrune_stop(fun, "`data` is missing: pass the rows the model was ",
                    "fitted on (", desc$values_from_rows, ").")
    }
    reshaped <- reshape_model_trees(desc)
    forest <- new_kestrune_forest(desc, reshaped)
    validate_forest(forest, fun)
  })
  if (!is.null(data) && (is.null(forest$values) || keep_training)) {
    forest <- with_model_errors(fun, model_class,
                                add_training_rows(forest, desc, reshaped,
                                                  model, data, y, fun))
  }
  forest$roots <- root_values(forest)
  forest$wrapper <- wrapper_part(unwrapped)
  if (!is.null(forest$training) && !is.null(forest$wrapper)) {
    # the training rows' columns as the user passed them, for groups named
    # like them
    forest$training$original <- group_columns(
      given, c(unwrapped$groups, forest$predictors$names))
  }
  forest$fingerprint <- forest_fingerprint(forest)
  forest$digest <- top_rows_digest(forest)
  forest
}

# The converter's node tables as the engine can take them: a factor of more
# than 31 levels spread over several engine columns, and missing values
# routed as the fit routes them (see reshape_forest()).
reshape_model_trees <- function(desc) {
  tables <- desc$trees
  shape <- dim(tables$node_kind)
  tables$node_value <- if (!is.null(desc$values)) desc$values[[1L]] else
    matrix(0, shape[1L], shape[2L])
  reshape_forest(tables, desc$category_counts, desc$predictors$names,
                 missing_child = desc$missing_child,
                 missing_values = isTRUE(desc$missing_values))
}

supported_class <- function(model, fun) {
  for (cls in c("randomForest", "ranger")) {
    if (inherits(model, cls)) return(cls)
  }
  kestrune_stop(fun, "`model` of class ",
                paste(class(model), collapse = "/"), " is not supported; ",
                "supported: randomForest, ranger, and such forests fitted ",
                "through caret (`train`), parsnip (`model_fit`), workflows ",
                "(`workflow`) or mlr3 (`Learner`).")
}

# What a converter tells about its model: a list with model_class, type,
# classes, trees (the node tables), tree_sizes, values (stored node values
# per output, or NULL when they come from the training rows, with
# values_from_rows saying why), category_counts, predictors, bag and fit
# (what check_training_rows() checks).
describe_model <- function(model, fun) UseMethod("describe_model")

# The training response of each output: a rows x outputs double matrix, the
# response itself for regression, a 0/1 indicator per class.
training_response <- function(model, desc, data, y, fun) {
  UseMethod("training_response")
}

new_kestrune_forest <- function(desc, reshaped) {
  tables <- reshaped$tables
  layout <- reshaped$layout
  identity <- length(layout$source) == length(desc$predictors$names) &&
    all(is.na(layout$na_value)) && all(is.infinite(layout$width))
  structure(list(
    model_class = desc$model_class,
    type = if (is.null(desc$classes)) "regression" else "classification",
    classes = desc$classes,
    n_trees = ncol(tables$node_kind),
    n_vars = length(layout$source),
    n_nodes = sum(desc$tree_sizes),
    tree_sizes = as.integer(desc$tree_sizes),
    mean_nodes = if (length(desc$tree_sizes)) mean(desc$tree_sizes) else 1,
    trees = tables[c("left_child", "right_child", "node_kind", "split_point",
                     "split_var")],
    values = if (!is.null(desc$values)) list(tables$node_value),
    category_counts = as.integer(layout$category_counts),
    layout = if (!identity) layout,
    roots = NULL,
    predictors = desc$predictors,
    bag = desc$bag,
    training = NULL,
    fit = desc$fit
  ), class = "kestrune_forest")
}

# Checks and codes the training rows and keeps what later calls need of
# them: the coded rows for out-of-bag calls and, when the fit stores no node
# values, every node's value for every output, found once from the rows'
# in-bag draws.
add_training_rows <- function(forest, desc, reshaped, model, data, y, fun) {
  data <- check_training_rows(data, desc$fit, fun, oob = TRUE)
  given_order <- attr(data, "given_order")
  attr(data, "given_order") <- NULL
  rows <- code_rows(data, desc$predictors, "data", fun)
  features <- engine_features(forest, rows$features)
  responses <- NULL
  if (is.null(forest$values)) {
    responses <- training_response(model, desc, data, y, fun)
    if (!all(is.finite(responses))) {
      kestrune_stop(fun, "the training response has values that are not ",
                    "finite.")
    }
    forest$values <- node_values_from_draws(forest, reshaped, features,
                                            responses)
    check_leaf_values(forest$values, desc$leaf_values, forest, fun)
    check_leaf_classes(forest$values, desc$leaf_classes, reshaped, fun)
  } else if (forest$type == "regression") {
    # Stored node values need no response, but must be the means of the
    # fit's own response; mdi_oob() weighs by `y` or that response.
    own <- stored_response(model$y, nrow(features))
    if (!is.null(forest$bag) && !is.null(own)) {
      check_sampled_leaves(forest, features, own[, 1L], fun)
    }
    responses <- if (!is.null(y)) stored_response(y, nrow(features)) else own
  }
  if (!is.null(forest$bag)) {
    forest$training <- list(features = features, x = rows$x,
                            given_order = given_order, response = responses)
  }
  forest
}

# A regression response as a one-column matrix, or NULL when `y` is not one
# finite number per training row.
stored_response <- function(y, n) {
  if (!is.numeric(y) || length(y) != n || !all(is.finite(y))) return(NULL)
  matrix(as.double(y), ncol = 1L)
}

# With stored node values the rows are not needed for them, but a leaf's
# stored value is still the mean response of the draws that reached it, so
# the rows given (with the fit's response) must give those means back. The
# check walks a few trees only: rows in another order, or other rows, miss
# the mean in most leaves of every tree. A fit's own routing of its rows
# may differ from its training-time routing in a rare leaf, so a small
# share of differing leaves is allowed.
check_sampled_leaves <- function(forest, features, response, fun,
                                 n_check = 10L) {
  trees <- seq_len(min(n_check, forest$n_trees))
  if (length(trees) == 0L || nrow(features) == 0L) return(invisible())
  tables <- lapply(forest$trees, function(m) m[, trees, drop = FALSE])
  bag <- forest$bag[, trees, drop = FALSE]
  leaves <- draw_leaves(tables, features, bag, forest$category_counts)
  stored <- forest$values[[1L]]
  checked <- 0L
  differ <- 0L
  for (t in trees) {
    rows <- leaves$rows[[t]]
    if (length(rows) == 0L) next
    leaf <- leaves$leaves[[t]] + 1L
    weight <- bag[rows, t]
    means <- rowsum(weight * response[rows], leaf, reorder = TRUE) /
      rowsum(as.double(weight), leaf, reorder = TRUE)
    theirs <- stored[as.integer(rownames(means)), t]
    checked <- checked + length(theirs)
    differ <- differ + sum(leaf_values_differ(means, theirs))
  }
  if (differ > 0.01 * checked) {
    stop_not_training_rows(fun, ": with the model's response, they miss the ",
                           "model's own leaf values in ", differ, " of ",
                           checked, " leaves of its first ", length(trees),
                           " trees. Pass the training rows in their original ",
                           "order (or with their original row names), or ",
                           "explain other rows with `newdata =`.")
  }
  invisible()
}

# Whether leaf values found from the rows given differ from the fit's own
# beyond rounding.
leaf_values_differ <- function(ours, theirs) {
  abs(ours - theirs) > 1e-9 * pmax(1, abs(theirs))
}

# The error of training rows that are not the fit's, in its order.
stop_not_training_rows <- function(fun, ...) {
  kestrune_stop(fun, "`data` does not hold the rows the model was fitted ",
                "on, in the order it was given them", ...)
}

# One nodes x trees matrix of node values per output, from the in-bag draws
# of the training rows (`features`, the engine's feature matrix of them),
# added up the fit's own trees (see forest_node_values()).
node_values_from_draws <- function(forest, reshaped, features, responses) {
  forest_node_values(reshaped, features, forest$bag, responses)
}

# The leaf values found from the rows given (`values`, one nodes x trees
# matrix per output) must be those the fit stores (`stored`: per output, per
# tree, in any order); otherwise the rows, or their response, are not those
# the model was fitted on.
check_leaf_values <- function(values, stored, forest, fun) {
  if (is.null(stored)) return(invisible())
  n_nodes <- nrow(forest$trees$node_kind)
  leaves <- if (is.null(forest$layout)) {
    # trees as the fit has them: every node within a tree's size is on it
    sizes <- forest$tree_sizes
    on_tree <- sequence(sizes) + n_nodes * rep(seq_along(sizes) - 1L, sizes)
    on_tree[which(forest$trees$node_kind[on_tree] != -3L)]
  } else {
    unlist(reachable_leaves(forest$trees), use.names = FALSE)
  }
  tree <- (leaves - 1L) %/% n_nodes + 1L
  # leaves in table order are already sorted by tree
  sorted_tree <- if (is.unsorted(tree)) sort(tree) else tree
  differ <- logical(forest$n_trees)
  for (k in seq_along(stored)) {
    theirs <- unlist(stored[[k]], use.names = FALSE)
    their_tree <- rep(seq_along(stored[[k]]), lengths(stored[[k]]))
    if (length(theirs) != length(leaves) ||
        !identical(tabulate(their_tree, forest$n_trees),
                   tabulate(tree, forest$n_trees))) {
      differ[] <- TRUE
      break
    }
    # both sorted by tree, then by value
    ours <- values[[k]][leaves]
    ours <- ours[order(tree, ours)]
    theirs <- theirs[order(their_tree, theirs)]
    differ[sorted_tree[leaf_values_differ(ours, theirs)]] <- TRUE
  }
  if (any(differ)) {
    stop_not_training_rows(fun, " (with their response): the leaf values ",
                           "they give differ from the model's own in ",
                           sum(differ), " of ", forest$n_trees, " trees.")
  }
}

# A classification leaf keeps only the class it predicts (`stored$classes`:
# 1-based class positions in a nodes x trees table of the fit's own layout,
# NA where there is no leaf): the class that the fit's in-bag draws there
# vote for, each class's draws weighted by `stored$weights` (the fit's
# class weights; NULL when unweighted, NA when the fit was weighted by
# weights it did not keep). The class shares that the rows given find there
# (`values`, per class, in the reshaped layout) must make it a most
# frequent one, ties allowed; other rows, in another order or with another
# response, give most leaves another majority, or no draws at all. As for
# stored leaf values, 1% of leaves may differ, for the rare leaf that the
# fit's own routing of its rows reaches differently from its training-time
# routing.
check_leaf_classes <- function(values, stored, reshaped, fun) {
  if (is.null(stored)) return(invisible())
  origin <- reshaped$origin
  row <- as.vector(origin) + 1L
  tree <- as.vector(col(origin))
  keep <- which(row > 0L & row <= nrow(stored$classes))
  class <- stored$classes[cbind(row[keep], tree[keep])]
  keep <- keep[!is.na(class)]
  class <- class[!is.na(class)]
  if (length(keep) == 0L) return(invisible())
  shares <- lapply(values, function(v) v[keep])
  weights <- stored$weights
  if (length(weights) == 1L && is.na(weights)) {
    weights <- class_weights_of_leaves(shares, class)
  }
  if (!is.null(weights)) {
    shares <- Map(`*`, shares, weights)
  }
  top <- do.call(pmax, shares)
  theirs <- numeric(length(keep))
  for (k in seq_along(shares)) {
    at <- class == k
    theirs[at] <- shares[[k]][at]
  }
  differ <- top <= 0 | theirs < top * (1 - 1e-9)
  if (sum(differ) > 0.01 * length(keep)) {
    stop_not_training_rows(fun, " (with their response): the classes that ",
                           "their in-bag draws vote for differ from the ",
                           "model's own in ", sum(differ), " of ",
                           length(keep), " leaves.")
  }
  invisible()
}

# Class weights under which the leaves' classes (`class`) are the weighted
# majorities of their class shares (`shares`, one vector per class), for a
# fit whose weights are not known: with u = log(weights), a leaf voting for
# class c asks u[k] - u[c] <= log(share c / share k) for every k, a system of
# difference constraints, solvable exactly when its graph has no negative
# cycle (shortest paths, Floyd-Warshall over the classes). Each bound is
# taken over all but the lowest 1% of its leaves, as the check allows. The
# weights found, or all-zero weights when there are none, which no leaf
# passes.
class_weights_of_leaves <- function(shares, class) {
  n_classes <- length(shares)
  bound <- matrix(Inf, n_classes, n_classes)
  diag(bound) <- 0
  for (c in seq_len(n_classes)) {
    at <- class == c
    if (!any(at)) next
    for (k in setdiff(seq_len(n_classes), c)) {
      gap <- log(shares[[c]][at]) - log(shares[[k]][at])
      gap[is.nan(gap)] <- -Inf
      bound[c, k] <- stats::quantile(gap, 0.01, type = 1, names = FALSE)
    }
  }
  for (m in seq_len(n_classes)) {
    bound <- pmin(bound, outer(bound[, m], bound[m, ], `+`))
  }
  if (any(diag(bound) < -1e-9) || anyNA(bound)) return(rep(0, n_classes))
  u <- apply(bound, 2L, min)
  if (any(!is.finite(u))) return(rep(0, n_classes))
  exp(u - max(u))
}

# Per tree, the linear indices (into a nodes x trees table) of the leaves
# reached from its root.
reachable_leaves <- function(trees) {
  kind <- trees$node_kind
  n_nodes <- nrow(kind)
  split <- kind == -3L
  offset <- n_nodes * (col(kind) - 1L)
  left <- trees$left_child + 1L + offset
  right <- trees$right_child + 1L + offset
  frontier <- 1L + n_nodes * (seq_len(ncol(kind)) - 1L)
  leaves <- integer(0)
  while (length(frontier) > 0L) {
    at_split <- split[frontier]
    leaves <- c(leaves, frontier[!at_split])
    inner <- frontier[at_split]
    frontier <- unique(c(left[inner], right[inner]))
  }
  leaves <- sort(unique(leaves))
  split(leaves, factor((leaves - 1L) %/% n_nodes + 1L,
                       levels = seq_len(ncol(kind))))
}

# Each tree's root value, one column per output.
root_values <- function(forest) {
  if (is.null(forest$values)) return(NULL)
  roots <- vapply(forest$values, function(v) v[1L, ], numeric(forest$n_trees))
  matrix(roots, forest$n_trees)
}

# A prepared forest handed back by the user: a light check of what a call
# relies on, in time that does not grow with the forest's size beyond its
# top node rows (a full check of every node happened at preparation). It
# catches forests changed after prepare_forest(): the shapes of the tables
# and training rows, the roots, which must be the root rows of the node
# values, and the sums of the top rows of every tree (top_rows_digest()).
check_prepared <- function(forest, fun) {
  changed <- function(what) {
    kestrune_stop(fun, "`model` is a prepared forest that was changed after ",
                  "prepare_forest() (", what, "); prepare the fitted model ",
                  "again.")
  }
  n_trees <- forest$n_trees
  shape <- dim(forest$trees$node_kind)
  if (!is.integer(n_trees) || length(n_trees) != 1L || is.na(n_trees) ||
      length(shape) != 2L || shape[2L] != n_trees ||
      !is.list(forest$values) || length(forest$values) < 1L) {
    changed("its node tables")
  }
  for (m in c(forest$trees, forest$values)) {
    if (!is.matrix(m) || !identical(dim(m), shape)) changed("its node tables")
  }
  if (!identical(forest$roots, root_values(forest))) changed("its roots")
  verify_sealed(forest, fun)
  if (!is.null(forest$digest) &&
      !identical(forest$digest, top_rows_digest(forest))) {
    changed("its node tables")
  }
  training <- forest$training
  if (!is.null(training)) {
    features <- training$features
    if (!is.matrix(features) || is.null(forest$bag) ||
        !identical(dim(forest$bag), c(nrow(features), n_trees)) ||
        ncol(features) != forest$n_vars || !is.data.frame(training$x) ||
        nrow(training$x) != nrow(features)) {
      changed("its training rows")
    }
  }
  invisible(forest)
}

# Sums of the top node rows of every tree, one per table: cheap enough to
# check on every call (a few thousand values for hundreds of trees), and
# changed by any change of a value in those rows.
top_rows_digest <- function(forest) {
  top <- seq_len(min(nrow(forest$trees$node_kind), 8L))
  vapply(c(forest$trees, forest$values), function(table) {
    sum(as.double(table[top, , drop = FALSE]))
  }, numeric(1))
}

# A forest that prepare_forest() hands out carries the checksum of all it
# holds and the version of the package that prepared it. Checking the
# checksum costs time in proportion to the forest's size, so it is done
# once per forest per session, at its first use: after prepare_forest(),
# and after the forest was read back from a file (saveRDS(), a cache, a
# worker). The forest's `session` environment, shared by every copy of it,
# then holds a marker that no file can keep: a live pointer, which comes
# back from a file as a nil one. (A forest prepared inside one call is used
# there and never handed out, so it needs no checksum.)
seal_forest <- function(forest) {
  forest$session <- NULL
  forest$checksum <- NULL
  forest$version <- kestrune_version()
  forest$checksum <- forest_checksum(forest)
  forest$session <- new.env(parent = emptyenv())
  forest
}

kestrune_version <- function() as.character(utils::packageVersion("Kestrune"))

# The MD5 sum of everything a call reads of the forest, but the wrapper's
# preprocessing, whose functions and framework objects do not serialize
# the same way twice, and environments (such as a formula's), which change
# as their owner's code runs: the reference hook writes each as a name.
# Serialization version 2 writes every vector out in full, whatever its
# in-memory representation.
forest_checksum <- function(forest, fun = "prepare_forest") {
  parts <- forest[setdiff(names(forest), c("checksum", "session", "wrapper"))]
  file <- tempfile("kestrune-checksum-")
  on.exit(unlink(file))
  con <- file(file, open = "wb")
  written <- tryCatch({
    serialize(parts, con, version = 2L,
              refhook = function(reference) "reference")
    TRUE
  }, error = function(e) conditionMessage(e), finally = close(con))
  if (!isTRUE(written)) {
    kestrune_stop(fun, "cannot write the prepared forest's checksum to ",
                  "the temporary directory (", written, "); free some space ",
                  "in ", tempdir(), " and try again.")
  }
  unname(tools::md5sum(file))
}

live_marker <- function() {
  getNativeSymbolInfo("Kestrune_recTree", PACKAGE = "Kestrune")$address
}

# Whether `marker` is a pointer made in this session (one read back from a
# file is nil).
is_live_marker <- function(marker) {
  inherits(marker, "NativeSymbol") && typeof(marker) == "externalptr" &&
    !identical(marker, structure(new("externalptr"), class = class(marker)))
}

# The once-per-session check of a prepared forest: made by this version of
# the package, and holding what it held when it was prepared.
verify_sealed <- function(forest, fun) {
  session <- forest$session
  if (is.environment(session) && is_live_marker(session$marker)) {
    return(invisible(forest))
  }
  version <- forest$version
  if (!is.character(version) || length(version) != 1L ||
      !identical(version, kestrune_version())) {
    kestrune_stop(fun, "`model` is a forest prepared by ",
                  if (is.character(version) && length(version) == 1L)
                    paste0("Kestrune ", version) else "an earlier Kestrune",
                  ", not by this version (", kestrune_version(), "); ",
                  "prepare the fitted model again.")
  }
  checksum <- forest$checksum
  if (!is.character(checksum) || length(checksum) != 1L ||
      !is.environment(session) ||
      !identical(checksum, forest_checksum(forest, fun))) {
    kestrune_stop(fun, "`model` is a prepared forest that was changed or ",
                  "damaged after prepare_forest() (its checksum differs); ",
                  "prepare the fitted model again.")
  }
  session$marker <- live_marker()
  invisible(forest)
}

#' @export
print.kestrune_forest <- function(x, ...) {
  through <- if (!is.null(x$wrapper)) paste0(" (", x$wrapper$label, ")")
  cat("<kestrune_forest> ", x$model_class, through, " ", x$type, ": ",
      x$n_trees, " trees, ", x$n_nodes, " nodes, ",
      length(x$predictors$names), " predictors, ",
      format(utils::object.size(x), units = "auto", standard = "SI"), "\n",
      sep = "")
  invisible(x)
}

# Explains rows with a prepared forest: the training rows it keeps (out of
# bag) or `newdata`, which go through the wrapper's preprocessing first when
# the forest was fitted through one. `group` adds up columns (see
# group_mapping()); a group named like a column of the rows as the user
# passed them (`newdata`, or the training columns the forest kept) shows
# that column's values. The contributions go from the executor to the
# result without a copy: nothing between keeps a second reference to them.
explain_prepared <- function(forest, newdata, na_action, progress, fun,
                             group = NULL) {
  check_flag(progress, "progress", fun)
  mapping <- group_mapping(group, forest$predictors$names,
                           forest$wrapper$groups, fun)
  oob <- is.null(newdata)
  rows <- if (oob) training_job(forest, fun) else
    new_rows_job(forest, newdata, na_action, fun)
  result <- with_memory_errors(fun, nrow(rows$x), forest$n_trees,
    result_of_job(forest, rows_as_given(run_job(forest, rows$job, progress,
                                                fun), rows),
                  rows$x, oob))
  group_contributions(result, mapping, rows$original, fun)
}

# The job of explaining the training rows out of bag, and the rows' values
# as given (`x`; `order`: the fit's rows in the order given, or NULL;
# `original`: for a wrapped fit, the training columns as the user passed
# them).
training_job <- function(forest, fun) {
  training <- forest$training
  if (is.null(training)) {
    kestrune_stop(fun, if (is.null(forest$bag)) paste0(
      "`model` has no in-bag counts, which out-of-bag contributions ",
      "need; refit ", inbag_advice(forest$wrapper), ".") else paste0(
      "`data` is missing: pass the rows the model was fitted on."))
  }
  order <- training$given_order
  list(job = list(features = training$features, bag = forest$bag),
       x = if (is.null(order)) training$x else
         training$x[order, , drop = FALSE],
       order = order, original = training$original)
}

# The job of explaining new rows, checked and coded; `kept`, `n_input` and
# `exclude` say which rows the job has of those given (see code_rows()),
# `original` holds the rows as the user passed them.
new_rows_job <- function(forest, newdata, na_action, fun) {
  original <- newdata
  if (!is.null(forest$wrapper)) {
    newdata <- forest$wrapper$rows(newdata, "newdata", fun)
  }
  rows <- with_memory_errors(
    fun, if (!is.null(dim(newdata))) nrow(newdata) else NA, forest$n_trees,
    code_rows(newdata, forest$predictors, "newdata", fun, na_action))
  if (rows$n_input == 0L) kestrune_stop(fun, "`newdata` has no rows.")
  rows$job <- list(features = engine_features(forest, rows$features),
                   bag = NULL)
  rows$features <- NULL
  if (length(rows$kept) < rows$n_input && !rows$exclude) {
    rows$x <- rows$x[rows$kept, , drop = FALSE]
    # the rows as passed lose the same rows, so that groups named like
    # their columns still show them
    if (!is.null(dim(original)) && nrow(original) == rows$n_input) {
      original <- original[rows$kept, , drop = FALSE]
    }
  }
  rows$original <- original
  rows
}

# The sums of a job for the rows as given: in the order given, and with NA
# rows for rows left out under na.exclude. Unchanged sums are passed on as
# they are.
rows_as_given <- function(sums, rows) {
  if (!is.null(rows$order)) {
    return(list(
      contributions = sums$contributions[rows$order, , , drop = FALSE],
      baseline = sums$baseline[rows$order, , drop = FALSE]))
  }
  if (isTRUE(rows$exclude) && length(rows$kept) < rows$n_input) {
    return(put_back_rows(sums, rows$kept, rows$n_input))
  }
  sums
}

# The result of a job's sums. The contributions get their final shape and
# names here, in place (no other object holds them once they leave `sums`),
# so that the result keeps this array as it is.
result_of_job <- function(forest, sums, x, oob) {
  x <- compact_row_names(x)
  contributions <- sums$contributions
  sums$contributions <- NULL
  labels <- list(result_row_names(x), names(x), forest$classes)
  if (is.null(forest$classes)) labels <- labels[1:2]
  dim(contributions) <- c(nrow(x), lengths(labels[-1L]))
  dimnames(contributions) <- labels
  fingerprint <- forest$fingerprint
  if (is.null(fingerprint)) fingerprint <- forest_fingerprint(forest)
  new_feature_contributions(
    contributions = contributions, baseline = sums$baseline, x = x,
    oob = oob, classes = forest$classes, forest = fingerprint)
}

# The engine's feature matrix of coded rows. A forest whose node tables were
# reshaped (wide factors over several engine columns, columns for missing
# values) keeps its `layout`; otherwise the engine columns are the
# predictors.
engine_features <- function(forest, features) {
  if (is.null(forest$layout)) return(features)
  reshape_features(features, forest$layout)
}

# Sums of the kept rows spread over all rows given, NA for the others.
put_back_rows <- function(sums, kept, n) {
  d <- dim(sums$contributions)
  contributions <- array(NA_real_, c(n, d[2L], d[3L]))
  contributions[kept, , ] <- sums$contributions
  baseline <- matrix(NA_real_, n, ncol(sums$baseline))
  baseline[kept, ] <- sums$baseline
  list(contributions = contributions, baseline = baseline)
}

check_flag <- function(x, name, fun = "feature_contributions") {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    kestrune_stop(fun, "`", name, "` must be TRUE or FALSE.")
  }
}
