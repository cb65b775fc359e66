# The training rows of a prepared forest: coded once and kept for
# out-of-bag calls, with the node values found from their in-bag draws when
# the fit stores none, and the checks that they are the fit's own rows, in
# its order, with its response: the leaf values, leaf classes or sampled
# leaf means they give must be the fit's.

# Checks and codes the training rows and keeps what later calls need of
# them: the coded rows for out-of-bag calls and, when the fit stores no node
# values, every node's value for every output, found once from the rows'
# in-bag draws.
add_training_rows <- function(forest, desc, reshaped, model, data, y) {
  data <- check_training_rows(data, desc$fit, oob = TRUE)
  given_order <- attr(data, "given_order")
  attr(data, "given_order") <- NULL
  rows <- code_rows(data, desc$predictors, "data")
  features <- engine_features(forest, coded_matrix(rows$columns, rows$kept))
  responses <- NULL
  if (is.null(forest$values)) {
    responses <- finite_training_response(model, desc, data, y)
    forest$values <- with_unknown_response(responses, {
      if (forest$type == "survival") {
        survival_forest_values(forest, reshaped, features, responses,
                               desc$leaf_values)
      } else {
        values <- training_node_values(forest, desc, reshaped, features,
                                       responses)
        check_leaf_classes(values, desc$leaf_classes, reshaped)
        values
      }
    })
    attr(responses, "unknown") <- NULL
  } else if (identical(desc$model_class, "ranger")) {
    # node values from the fit's node statistics: the rows given, with
    # their response, must give a sample of its leaves back
    responses <- finite_training_response(model, desc, data, y)
    check_sampled_leaves(forest, features, responses)
  } else if (forest$type == "regression") {
    # Stored node values need no response, but must be the means of the
    # fit's own response (the one it kept, see check_training_rows()) over
    # its in-bag draws, when its bag holds counts (RRF's and party's mark
    # in-bag rows alone) and its node values are means (not statistics that
    # a combine rule takes); mdi_oob() weighs by `y` or that response.
    own <- stored_response(desc$fit$response, nrow(features))
    if (!is.null(forest$bag) && !is.null(own) && !isTRUE(desc$marked_bag) &&
        is.null(desc$combine)) {
      check_sampled_leaves(forest, features, own)
    }
    responses <- if (!is.null(y)) stored_response(y, nrow(features)) else own
  } else if (!is.null(desc$class_response)) {
    # stored class shares (cforest): mdi_oob() weighs by the class
    # indicators the converter read from the fit
    responses <- desc$class_response
  }
  if (!is.null(forest$bag)) {
    forest$training <- list(features = features, x = rows$x,
                            given_order = given_order, response = responses)
  }
  forest
}

# The training response (training_response()), all of it finite.
finite_training_response <- function(model, desc, data, y) {
  responses <- training_response(model, desc, data, y)
  if (!all(is.finite(responses))) {
    kestrune_stop("the training response has values that are not ",
                  "finite.")
  }
  responses
}

# A regression response as a one-column matrix, or NULL when `y` is not one
# finite number per training row.
stored_response <- function(y, n) {
  if (!is.numeric(y) || length(y) != n || !all(is.finite(y))) return(NULL)
  matrix(as.double(y), ncol = 1L)
}

# With stored node values the rows are not needed for them, but a leaf's
# stored value is still the mean response of the draws that reached it (for
# each output: `response` is a vector, or a rows x outputs matrix, such as
# class indicators whose means are the class shares), so the rows given
# (with the fit's response) must give those means back. The check walks the
# first trees only, as many as hold `n_leaves` leaves (at least one, at most
# `n_check`): rows in another order, or other rows, miss the mean in most
# leaves of every tree, so a few thousand leaves tell them as surely as
# every leaf would. A fit's own routing of its rows may differ from its
# training-time routing in a rare leaf, so a small share of differing leaves
# is allowed.
check_sampled_leaves <- function(forest, features, response,
                                 n_check = 10L, n_leaves = 2000L) {
  trees <- sampled_trees(forest, n_check, n_leaves)
  if (length(trees) == 0L || nrow(features) == 0L) return(invisible())
  response <- as.matrix(response)
  tables <- lapply(forest$trees, function(m) m[, trees, drop = FALSE])
  bag <- forest$bag[, trees, drop = FALSE]
  leaves <- draw_leaves(tables, features, bag, forest$category_counts)
  n_nodes <- nrow(forest$trees$node_kind)
  checked <- 0L
  differ <- 0L
  for (t in trees) {
    rows <- leaves$rows[[t]]
    if (length(rows) == 0L) next
    leaf <- leaves$leaves[[t]] + 1L
    weight <- bag[rows, t]
    # rowsum() gives its groups in ascending order: the leaves draws reach
    sums <- rowsum(weight * response[rows, , drop = FALSE], leaf,
                   reorder = TRUE)
    at <- which(tabulate(leaf, n_nodes) > 0L)
    means <- sums / tabulate(rep.int(leaf, weight), n_nodes)[at]
    wrong <- logical(length(at))
    for (k in seq_len(ncol(response))) {
      wrong <- wrong | leaf_values_differ(means[, k], forest$values[[k]][at, t])
    }
    checked <- checked + length(at)
    differ <- differ + sum(wrong)
  }
  if (differ > 0.01 * checked) {
    stop_not_training_rows(": with the model's response, they miss the ",
                           "model's own leaf values in ", differ, " of ",
                           checked, " leaves of its first ", length(trees),
                           " trees. Pass the training rows in their original ",
                           "order (or with their original row names), or ",
                           "explain other rows with `newdata =`.")
  }
  invisible()
}

# The first trees of the forest that hold at least `n_leaves` leaves
# together, at least one and at most `n_check` of them.
sampled_trees <- function(forest, n_check, n_leaves) {
  first <- seq_len(min(n_check, forest$n_trees))
  # a tree of binary splits has one leaf more than it has splits
  leaves <- cumsum(colSums(forest$trees$node_kind[, first, drop = FALSE] ==
                             -3L) + 1)
  enough <- which(leaves >= n_leaves)
  if (length(enough) == 0L) first else seq_len(enough[1L])
}

# The error of training rows that are not the fit's, in its order.
stop_not_training_rows <- function(...) {
  kestrune_stop("`data` does not hold the rows the model was fitted ",
                "on, in the order it was given them", ...)
}

# The leaf values found from the rows given (`values`, one nodes x trees
# matrix per output) must be those the fit stores (`stored`: per output, per
# tree, in any order); otherwise the rows, or their response, are not those
# the model was fitted on.
check_leaf_values <- function(values, stored, forest) {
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
    ours <- values[[k]][leaves]
    # Leaves in table order are those of the fit in node order (reshaping
    # keeps the order of a tree's nodes), as a converter lists them: when
    # they agree so, they agree; else both are compared sorted by tree,
    # then by value, in case the fit lists its leaves in another order.
    if (all(their_tree == tree) &&
        identical(any(leaf_values_differ(ours, theirs)), FALSE)) {
      next
    }
    ours <- ours[order(tree, ours)]
    theirs <- theirs[order(their_tree, theirs)]
    differ[sorted_tree[leaf_values_differ(ours, theirs)]] <- TRUE
  }
  if (any(differ)) stop_leaf_values_differ(sum(differ), forest$n_trees)
}

# Every node's value for every output from the training rows' in-bag
# draws, checked against the leaf values the fit stores. A regression fit
# that stores its leaf means has the sums at its leaves found from them,
# and the rows' own means checked against them, leaf by leaf. One walk of
# the trees serves both, tree by tree, keeping nothing of a tree's draws.
training_node_values <- function(forest, desc, reshaped, features, responses) {
  means <- if (is.null(desc$classes)) {
    stored_leaf_columns(desc$leaf_values, reshaped, desc$tree_sizes)
  }
  responses <- as.matrix(responses)
  indicator <- apply(responses, 2L, function(y) all(y == 0 | y == 1))
  leaf_values <- if (!is.null(means)) list(means)
  values <- reshaped_value_tables(reshaped, ncol(responses))
  differ <- logical(forest$n_trees)
  garbage <- garbage_counter(node_loop_garbage(reshaped$origin))
  draw_leaves(reshaped$tables, features, forest$bag,
              reshaped$layout$category_counts,
              each = function(t, rows, leaf_rows) {
    if (!is.null(means)) {
      differ[t] <<- tree_leaf_means_differ(reshaped, t, rows, leaf_rows,
                                           forest$bag, responses[, 1L],
                                           means(t))
    }
    tree <- tree_node_values(reshaped, t, rows, leaf_rows, forest$bag,
                             responses, leaf_values, indicator)
    for (k in seq_along(values)) values[[k]][, t] <<- tree[[k]]
    garbage(8 * (8 * length(rows) + 10 * nrow(reshaped$origin)))
  })
  if (any(differ)) stop_leaf_values_differ(sum(differ), forest$n_trees)
  if (is.null(means)) {
    check_leaf_values(values, desc$leaf_values, forest)
  }
  values
}

# The stored leaf values of a regression fit (`stored`: one vector per
# tree, its leaves in node order, as converters list them) as a function of
# a tree's number that gives its column in the fit's own layout (N values,
# NA at split nodes and past the tree's end); NULL when the fit stores none,
# or when they are not one per leaf (check_leaf_values() then says so).
stored_leaf_columns <- function(stored, reshaped, sizes) {
  if (length(stored) != 1L) return(NULL)
  stored <- stored[[1L]]
  kind <- reshaped$fit_links$node_kind
  if (length(stored) != ncol(kind) || length(sizes) != ncol(kind)) return(NULL)
  leaf_rows <- function(t) {
    which(kind[seq_len(min(sizes[t], nrow(kind))), t] != -3L)
  }
  fits <- vapply(seq_along(stored), function(t) {
    length(leaf_rows(t)) == length(stored[[t]])
  }, logical(1))
  if (!all(fits)) return(NULL)
  function(t) {
    column <- rep(NA_real_, nrow(kind))
    column[leaf_rows(t)] <- as.double(stored[[t]])
    column
  }
}

# The rows given (with their response) must give every leaf of every tree
# its stored mean (`means`, from stored_leaf_columns()), as
# check_leaf_values() asks of leaf values found from the rows: per leaf,
# the draws' mean deviation from the stored mean must be 0 but for
# rounding, and a leaf no draw reaches must store 0. `leaves` are the draws'
# leaves (draw_leaves()). A tree's deviations are summed over its draws
# sorted by leaf; a sum of deviations stays small, so the partial sums it
# is taken from lose nothing that matters at this tolerance.
check_leaf_means <- function(leaves, reshaped, bag, response, means) {
  n_trees <- length(leaves$rows)
  differ <- vapply(seq_len(n_trees), function(t) {
    tree_leaf_means_differ(reshaped, t, leaves$rows[[t]], leaves$leaves[[t]],
                           bag, response, means(t))
  }, logical(1))
  if (any(differ)) stop_leaf_values_differ(sum(differ), n_trees)
  invisible()
}

# Whether the draws of tree `t` (`rows`, and `leaf_rows`, the 0-based
# reshaped row of each one's leaf) miss its stored leaf means (`stored`,
# the tree's column of check_leaf_means()'s `means`).
tree_leaf_means_differ <- function(reshaped, t, rows, leaf_rows, bag,
                                   response, stored) {
  leaf <- reshaped$origin[leaf_rows + 1L, t] + 1L
  weight <- bag[rows, t]
  deviation <- weight * (response[rows] - stored[leaf])
  reached <- tabulate(leaf, length(stored))
  at <- which(reached > 0L)
  sums <- cumsum(deviation[order(leaf, method = "radix")])
  sums <- diff(c(0, sums[cumsum(reached[at])]))
  count <- tabulate(rep.int(leaf, weight), length(stored))[at]
  unreached <- !is.na(stored) & reached == 0L
  anyNA(stored[at]) ||
    any(abs(sums / count) > 1e-9 * pmax(1, abs(stored[at]))) ||
    any(leaf_values_differ(0, stored[unreached]))
}

# The error of training rows whose response misses the fit's leaf values
# in `n` of `n_trees` trees.
stop_leaf_values_differ <- function(n, n_trees) {
  stop_not_training_rows(" (with their response): the leaf values ",
                         "they give differ from the model's own in ", n,
                         " of ", n_trees, " trees.")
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
check_leaf_classes <- function(values, stored, reshaped) {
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
    stop_not_training_rows(" (with their response): the classes that ",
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

# Every node's value for the outputs of a survival forest, found from the
# training rows' in-bag draws (`response`: their time and 0/1 status),
# checked at the leaves against the fit's own, in the reshaped layout: the
# CHF at each of the forest's times (negated for log S(t)), then the
# mortality when the call asks for it.
survival_forest_values <- function(forest, reshaped, features, response,
                                   leaf_values) {
  survival <- forest$survival
  draws <- survival_draws(response, survival$death_times)
  if (draws$unknown > 0L) {
    stop_not_training_rows(" (with their response): ", draws$unknown,
                           " rows die at times that are not death times of ",
                           "the model.")
  }
  values <- survival_node_values(reshaped, features, forest$bag, draws,
                                 length(survival$death_times), survival$index)
  # the mortality is checked even when not explained: the CHF before the
  # first death time is 0 for any rows
  check_leaf_values(values, leaf_values, forest)
  output <- survival$output
  if (output == "log_survival") values <- lapply(values, `-`)
  if (output %in% c("chf", "log_survival")) values[-length(values)] else
    if (output == "mortality") values[length(values)] else values
}
