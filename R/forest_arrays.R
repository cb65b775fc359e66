# The forest arrays: the one bundle in which every model class meets the
# engine. A converter (one per model class, for example
# forest_arrays_randomforest()) turns a fitted model and its rows into this
# bundle; run_engine() takes nothing else. Everything the engine reads is
# already 0-based and of the storage type the native entry point expects, so
# no index is shifted and nothing is coerced after this point.

#' Build the forest arrays of a fitted forest
#'
#' Fields that the native entry point reads (all indices 0-based):
#' * `n_vars`, `n_obs`, `n_trees`: integer counts.
#' * `recompute_node_values`: `TRUE` when node values are the mean response
#'   of the in-bag draws reaching each node, `FALSE` when read from
#'   `node_value`.
#' * `features`: double matrix `n_obs` x `n_vars` with the predictor names as
#'   column names; a categorical variable holds its 0-based level code.
#' * `response`: double vector of length `n_obs`. For regression the
#'   response itself (read only when recomputing). For classification the
#'   1-based class code of each row, 0 for rows without a known class; the
#'   driver turns it into one 0/1 response per class.
#' * `left_child`, `right_child`: integer N x `n_trees`, 0-based node rows of
#'   the children of a split node, -1 at nodes that do not split.
#' * `node_kind`: integer N x `n_trees`, -3 for a split node, -1 otherwise.
#' * `split_point`: double N x `n_trees`, the threshold (`x <= split_point`
#'   goes left) or, for a categorical variable, the bit set of the 0-based
#'   level codes that go left.
#' * `node_value`: double N x `n_trees`, the node's prediction (row 0 is the
#'   root); unused (zeros) when recomputing.
#' * `split_var`: integer N x `n_trees`, 0-based column of `features`, -1 at
#'   nodes that do not split.
#' * `bag_counts`: integer `n_obs` x `n_trees`; 0 = out of bag in that tree,
#'   c > 0 = drawn c times into its bootstrap sample, -1 = takes no part in
#'   that tree. `NULL` when node values are stored and every row is out of
#'   bag in every tree (new data), so that no rows x trees matrix of zeros
#'   is kept; the driver makes one per engine call.
#' * `category_counts`: integer `n_vars`; 1 marks a threshold variable, the
#'   number of levels a categorical one.
#' * `oob_tree_counts`: integer `n_obs`, the number of trees in which each row
#'   is out of bag (the divisor of its sums).
#'
#' The sixteenth engine input, the contributions matrix, is not part of the
#' bundle: run_engine() makes it afresh for every call so that no other R
#' object shares the memory the engine writes into.
#'
#' Fields for the driver and the result (R indexing, 1-based):
#' * `classes`: `NULL` for regression, else the class labels.
#' * `explained`: integer rows of `features` whose contributions are wanted;
#'   other rows only serve as in-bag draws.
#' * `x`: data frame of the explained rows' predictor values (for plots),
#'   with the row names of the result.
#' * `oob`: `TRUE` when the explained rows are the training rows, each
#'   averaged over the trees for which it was out of bag.
#' @noRd
new_forest_arrays <- function(features, response, left_child, right_child,
                              node_kind, split_point, node_value, split_var,
                              bag_counts, category_counts, oob_tree_counts,
                              recompute_node_values, classes = NULL,
                              explained = seq_len(nrow(features)), x, oob) {
  arrays <- list(
    n_vars = as.integer(ncol(features)),
    n_obs = as.integer(nrow(features)),
    n_trees = as.integer(ncol(node_kind)),
    recompute_node_values = isTRUE(recompute_node_values),
    features = as_typed_matrix(features, "double"),
    response = as.double(response),
    left_child = as_typed_matrix(left_child, "integer"),
    right_child = as_typed_matrix(right_child, "integer"),
    node_kind = as_typed_matrix(node_kind, "integer"),
    split_point = as_typed_matrix(split_point, "double"),
    node_value = as_typed_matrix(node_value, "double"),
    split_var = as_typed_matrix(split_var, "integer"),
    bag_counts = if (!is.null(bag_counts)) as_typed_matrix(bag_counts, "integer"),
    category_counts = as.integer(category_counts),
    oob_tree_counts = as.integer(oob_tree_counts),
    classes = if (is.null(classes)) NULL else as.character(classes),
    explained = as.integer(explained),
    x = x,
    oob = isTRUE(oob)
  )
  class(arrays) <- "kestrune_forest_arrays"
  arrays
}

as_typed_matrix <- function(m, type) {
  m <- as.matrix(m)
  storage.mode(m) <- type
  m
}

#' Check the forest arrays before they reach the engine
#'
#' A failure here is a fault of the converter, not of the user's input (the
#' converters check that with their own messages), so the messages speak of
#' the arrays. Returns `arrays` invisibly.
#' @noRd
validate_forest_arrays <- function(arrays) {
  bad <- function(...) {
    kestrune_stop("forest arrays", ..., ".")
  }
  if (!inherits(arrays, "kestrune_forest_arrays")) {
    bad("not built by new_forest_arrays()")
  }
  n_vars <- arrays$n_vars
  n_obs <- arrays$n_obs
  n_trees <- arrays$n_trees
  for (name in c("n_vars", "n_obs", "n_trees")) {
    v <- arrays[[name]]
    if (!is.integer(v) || length(v) != 1L || is.na(v) || v < 0L) {
      bad("`", name, "` must be one non-negative integer")
    }
  }
  flag <- arrays$recompute_node_values
  if (!is.logical(flag) || length(flag) != 1L || is.na(flag)) {
    bad("`recompute_node_values` must be TRUE or FALSE")
  }

  shapes <- list(
    features = list("double", c(n_obs, n_vars)),
    left_child = list("integer", c(NA, n_trees)),
    right_child = list("integer", c(NA, n_trees)),
    node_kind = list("integer", c(NA, n_trees)),
    split_point = list("double", c(NA, n_trees)),
    node_value = list("double", c(NA, n_trees)),
    split_var = list("integer", c(NA, n_trees)),
    bag_counts = list("integer", c(n_obs, n_trees))
  )
  if (is.null(arrays$bag_counts)) {
    if (arrays$recompute_node_values) {
      bad("`bag_counts` is needed when node values are recomputed")
    }
    shapes$bag_counts <- NULL
  }
  n_nodes <- nrow(arrays$node_kind)
  for (name in names(shapes)) {
    m <- arrays[[name]]
    want <- shapes[[name]][[2]]
    want[is.na(want)] <- n_nodes
    if (!is.matrix(m) || typeof(m) != shapes[[name]][[1]]) {
      bad("`", name, "` must be a ", shapes[[name]][[1]], " matrix")
    }
    if (!identical(dim(m), as.integer(want))) {
      bad("`", name, "` is ", nrow(m), " x ", ncol(m), ", not ",
          want[1], " x ", want[2])
    }
  }
  if (n_trees > 0L && n_nodes < 1L) bad("the node tables have no rows")
  vectors <- list(response = list("double", n_obs),
                  category_counts = list("integer", n_vars),
                  oob_tree_counts = list("integer", n_obs))
  for (name in names(vectors)) {
    v <- arrays[[name]]
    if (typeof(v) != vectors[[name]][[1]] || length(v) != vectors[[name]][[2]]) {
      bad("`", name, "` must be a ", vectors[[name]][[1]], " vector of length ",
          vectors[[name]][[2]])
    }
  }

  categorical <- arrays$category_counts != 1L
  if (anyNA(arrays$category_counts) || any(arrays$category_counts < 1L)) {
    bad("`category_counts` must be 1 or a level count")
  }
  features <- arrays$features
  if (anyNA(features)) bad("`features` has missing values")
  for (v in which(categorical)) {
    codes <- features[, v]
    if (any(codes != floor(codes)) || any(codes < 0) ||
        any(codes >= arrays$category_counts[v])) {
      bad("categorical column ", v - 1L, " of `features` holds values that ",
          "are not 0-based level codes")
    }
  }

  # Split nodes: links, variables and category bit sets must be usable.
  split <- arrays$node_kind == -3L
  if (anyNA(split)) bad("`node_kind` has missing values")
  if (any(split)) {
    # Children come after their parent, as every forest package numbers
    # its nodes; that also rules out links that lead back into a path.
    node_rows <- (which(split) - 1L) %% n_nodes
    for (name in c("left_child", "right_child")) {
      links <- arrays[[name]][split]
      if (anyNA(links) || any(links < 0L) || any(links >= n_nodes)) {
        bad("`", name, "` links a split node outside the node rows")
      }
      if (any(links <= node_rows)) {
        bad("`", name, "` links a split node to itself or an earlier node")
      }
    }
    vars <- arrays$split_var[split]
    if (anyNA(vars) || any(vars < 0L) || any(vars >= n_vars)) {
      bad("`split_var` names a variable outside 0..", n_vars - 1L)
    }
    points <- arrays$split_point[split]
    on_categorical <- categorical[vars + 1L]
    if (anyNA(points[!on_categorical])) bad("a threshold split point is missing")
    codes <- points[on_categorical]
    if (anyNA(codes) || any(codes != floor(codes)) || any(codes < 0) ||
        any(codes >= 2^31)) {
      bad("a categorical split point is not a bit set of 31 bits")
    }
  }

  bags <- arrays$bag_counts
  if (anyNA(bags)) bad("`bag_counts` has missing values")
  if (arrays$recompute_node_values) {
    if (anyNA(arrays$response)) bad("`response` has missing values")
    if (any(colSums(pmax(bags, 0L)) > n_obs)) {
      bad("a tree has more in-bag draws than rows")
    }
  }

  # Classes, explained rows and the divisors that go with them.
  classes <- arrays$classes
  if (!is.null(classes)) {
    if (!arrays$recompute_node_values) {
      bad("class probabilities need `recompute_node_values = TRUE`")
    }
    codes <- arrays$response
    if (any(codes != floor(codes)) || any(codes < 0) ||
        any(codes > length(classes))) {
      bad("`response` must hold class codes 0..", length(classes))
    }
  }
  explained <- arrays$explained
  if (!is.integer(explained) || anyNA(explained) || anyDuplicated(explained) ||
      any(explained < 1L) || any(explained > n_obs)) {
    bad("`explained` must be distinct rows of `features`")
  }
  counted <- if (is.null(bags)) {
    rep(n_trees, length(explained))
  } else {
    rowSums(bags[explained, , drop = FALSE] == 0L)
  }
  if (!identical(as.integer(counted), arrays$oob_tree_counts[explained])) {
    bad("`oob_tree_counts` must count each explained row's out-of-bag trees")
  }
  if (!is.data.frame(arrays$x) || nrow(arrays$x) != length(explained)) {
    bad("`x` must be a data frame with one row per explained row")
  }
  if (!identical(names(arrays$x), colnames(features))) {
    bad("`x` and `features` must name the same variables")
  }
  invisible(arrays)
}

#' Each tree's root value, one column per output
#'
#' With stored node values that is the root row of `node_value`; when node
#' values are recomputed it is the mean response of the tree's in-bag draws
#' (0 for a tree without draws), as the engine finds it.
#' @param responses double matrix `n_obs` x outputs, the response per output.
#' @noRd
root_values <- function(arrays, responses) {
  if (!arrays$recompute_node_values) {
    return(matrix(arrays$node_value[1L, ], ncol = 1L))
  }
  draws <- pmax(arrays$bag_counts, 0L)
  storage.mode(draws) <- "double"
  n_draws <- colSums(draws)
  roots <- crossprod(draws, responses) / n_draws
  roots[n_draws == 0, ] <- 0
  roots
}
