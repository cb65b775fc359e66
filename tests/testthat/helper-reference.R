# The plain-R reference of the whole computation of the native entry point
# Kestrune_recTree, and what is built on it. testthat loads this file as a
# helper; the fuzz harness (tests/fuzz/), the benchmarks (bench/) and
# tools/identity-check.R source it, so the split rule, the walk and the
# generators exist here once.
#
# 1. The sixteen arguments and the call: with_engine_args(), call_rec_tree(),
#    run_native(), engine_error().
# 2. The reference, written from the algorithm: the truncating conversion
#    (ref_trunc_int), the category bit test (ref_inbin), the split test
#    (ref_goes_left), the walk of rows to the node where they stop
#    (ref_leaves), the whole computation (ref_rec_tree: the scan of the bag
#    counts into ascending out-of-bag and in-bag lists, the root value, the
#    depth-first walk that credits v - parent_value to the parent's split
#    variable, left before right, and the final division by
#    oob_tree_counts), and in-bag class shares of leaves (ref_leaf_shares).
# 3. Builders: hand-made trees (split_node, leaf_node, forest_args), a chain
#    of split nodes (chain_args), and a generator of small random forests
#    inside the data model (random_forest_args).
#
# Nothing here needs testthat; the calls need the Kestrune library loaded.

engine_arg_names <- c(
  "n_vars", "n_obs", "n_trees", "recompute_node_values", "features",
  "response", "left_child", "right_child", "node_kind", "split_point",
  "node_value", "split_var", "bag_counts", "category_counts",
  "oob_tree_counts", "contributions"
)

# ---------------------------------------------------------------------------
# Calling the engine

# Calls `fun` with the sixteen arguments of `args` (a named list holding all
# sixteen names, NULL values included) in their positional order.
with_engine_args <- function(fun, args) {
  stopifnot(is.list(args), setequal(names(args), engine_arg_names),
            length(args) == 16L)
  a <- args[engine_arg_names]
  fun(a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]], a[[7]], a[[8]],
      a[[9]], a[[10]], a[[11]], a[[12]], a[[13]], a[[14]], a[[15]], a[[16]])
}

rec_tree_native <- function(...) {
  .Call("Kestrune_recTree", ..., PACKAGE = "Kestrune")
}

# Calls the entry point with the sixteen arguments of `args`.
# `contributions` is passed as the very object held in `args`, so a double
# matrix there is changed in place.
call_rec_tree <- function(args) with_engine_args(rec_tree_native, args)

# A new object with the same content (and bits) as `x`, sharing nothing.
fresh_copy <- function(x) {
  if (is.matrix(x)) matrix(as.vector(x), nrow(x), ncol(x)) else x
}

# Runs the engine on a fresh copy of args$contributions and returns what the
# call returned, the condition it raised (NULL if none) and the contributions.
run_native <- function(args) {
  if (!is.null(args$contributions)) {
    args$contributions <- fresh_copy(args$contributions)
  }
  err <- NULL
  value <- tryCatch(call_rec_tree(args), error = function(e) {
    err <<- e
    NULL
  })
  list(value = value, error = err, contributions = args$contributions)
}

# The condition raised by call_rec_tree(args), or NULL when there is none.
engine_error <- function(args) {
  tryCatch({
    call_rec_tree(args)
    NULL
  }, error = function(e) e)
}

# ---------------------------------------------------------------------------
# Reference computation

# An integer as the engine sees it: R's integer NA is the smallest int.
as_c_int <- function(x) {
  x <- as.double(x)
  x[is.na(x)] <- -2147483648
  x
}

# Truncating conversion of doubles to 32-bit signed ints: toward zero; NaN
# or a truncation outside -2^31 .. 2^31 - 1 gives -2^31. Kept as doubles.
ref_trunc_int <- function(x) {
  t <- trunc(x)
  t[is.na(t) | t < -2147483648 | t > 2147483647] <- -2147483648
  t
}

# The category bit test, step by step, element by element: divide `code` by
# 2 max(position, 1) times and look at the last remainder (which carries the
# sign of the code). Once the quotient is 0 every further remainder is 0, so
# the loop may stop there.
ref_inbin <- function(code, position) {
  n <- max(length(code), length(position))
  code <- rep_len(as.double(code), n)
  position <- rep_len(position, n)
  r <- numeric(n)
  open <- rep(TRUE, n)
  i <- 0
  while (any(open)) {
    r[open] <- code[open] - 2 * trunc(code[open] / 2)
    code[open] <- trunc(code[open] / 2)
    i <- i + 1
    open <- open & i < position
    quotient_zero <- open & code == 0
    r[quotient_zero] <- 0
    open <- open & !quotient_zero
  }
  r == 1
}

# The split test: does each value of x go to the left child? `p` and
# `category_count` are one value each or one per element of x. Only a
# category count of 1 selects the threshold test (x <= p; NaN goes right);
# any other count (NA included) the bit test of level code x in p.
ref_goes_left <- function(x, p, category_count) {
  n <- length(x)
  p <- rep_len(p, n)
  threshold_var <- rep_len(!is.na(category_count) & category_count == 1, n)
  left <- x <= p
  left <- !is.na(left) & left
  cat <- !threshold_var
  if (any(cat)) {
    left[cat] <- ref_inbin(ref_trunc_int(p[cat]), ref_trunc_int(x[cat] + 1.0))
  }
  left
}

# The node (0-based) at which each of `rows` (1-based rows of a$features)
# stops in tree `tree` (1-based column): from the root, every row follows the
# split test down to the first node that is not a split node. `a` holds
# features, the node tables and category_counts, as the sixteen arguments or
# the package's forest arrays do. Attribute "splits": the split nodes each
# row passed. Made for well-formed trees: a cycle does not end.
ref_leaves <- function(a, tree, rows = seq_len(nrow(a$features))) {
  node <- integer(length(rows))
  splits <- integer(length(rows))
  repeat {
    at <- which(a$node_kind[node + 1L, tree] == -3L)
    if (length(at) == 0L) return(structure(node, splits = splits))
    splits[at] <- splits[at] + 1L
    n <- node[at] + 1L
    s <- a$split_var[n, tree] + 1L
    left <- ref_goes_left(a$features[cbind(rows[at], s)],
                          a$split_point[n, tree], a$category_counts[s])
    node[at] <- ifelse(left, a$left_child[n, tree], a$right_child[n, tree])
  }
}

ref_index_error <- function() {
  stop(structure(class = c("ref_index_out_of_bounds", "error", "condition"),
                 list(message = "index out of bounds", call = NULL)))
}

ref_follow_path <- function(st, tree, node, parent_value, parent_split_var,
                            oob_rows, inbag_rows) {
  n <- node + 1
  t <- tree + 1
  if (st$recompute) {
    if (length(inbag_rows) >= 1) {
      total <- 0
      for (r in inbag_rows) {
        if (r >= length(st$response)) ref_index_error()
        total <- total + st$response[r + 1]
      }
      v <- total / length(inbag_rows)
    } else {
      v <- 0
    }
  } else {
    v <- st$node_value[n, t]
  }
  if (length(oob_rows) == 0) return(invisible())

  d <- v - parent_value
  col <- parent_split_var + 1
  for (r in oob_rows) {
    st$contributions[r + 1, col] <- st$contributions[r + 1, col] + d
  }
  if (st$node_kind[n, t] != -3) return(invisible())

  s <- st$split_var[n, t]
  p <- st$split_point[n, t]
  if (s >= length(st$category_counts)) ref_index_error()
  cc <- st$category_counts[s + 1]

  # each list keeps its ascending order
  oob_left <- ref_goes_left(st$features[oob_rows + 1, s + 1], p, cc)
  inbag_left <- if (st$recompute) {
    ref_goes_left(st$features[inbag_rows + 1, s + 1], p, cc)
  } else {
    logical(0)
  }
  if (any(oob_left)) {
    ref_follow_path(st, tree, st$left_child[n, t], v, s, oob_rows[oob_left],
                    inbag_rows[inbag_left])
  }
  if (!all(oob_left)) {
    ref_follow_path(st, tree, st$right_child[n, t], v, s, oob_rows[!oob_left],
                    inbag_rows[!inbag_left])
  }
  invisible()
}

ref_int_matrix <- function(m) matrix(as_c_int(m), nrow(m), ncol(m))

# The arguments the walk reads, as the engine sees them, in an environment
# whose contributions the walk changes as it goes.
ref_state <- function(args) {
  st <- new.env(parent = emptyenv())
  st$recompute <- isTRUE(as.logical(args$recompute_node_values)) ||
    is.na(as.logical(args$recompute_node_values))
  st$features <- args$features
  storage.mode(st$features) <- "double"
  st$response <- as.double(args$response)
  st$left_child <- ref_int_matrix(args$left_child)
  st$right_child <- ref_int_matrix(args$right_child)
  st$node_kind <- ref_int_matrix(args$node_kind)
  st$split_var <- ref_int_matrix(args$split_var)
  st$split_point <- args$split_point
  storage.mode(st$split_point) <- "double"
  st$node_value <- args$node_value
  storage.mode(st$node_value) <- "double"
  st$category_counts <- as_c_int(args$category_counts)
  st$contributions <- fresh_copy(args$contributions)
  storage.mode(st$contributions) <- "double"
  st
}

# The whole computation on well-formed arguments. Returns the contributions
# matrix after the call and the error raised by one of the bounds-tested reads
# (NULL if none); like the engine it keeps what was done before an error.
ref_rec_tree <- function(args) {
  st <- ref_state(args)
  n_vars <- as_c_int(args$n_vars)
  n_obs <- as_c_int(args$n_obs)
  n_trees <- as_c_int(args$n_trees)
  bag_counts <- ref_int_matrix(args$bag_counts)
  oob_tree_counts <- as_c_int(args$oob_tree_counts)

  rows <- seq_len(max(n_obs, 0)) - 1
  err <- tryCatch({
    for (t in seq_len(max(n_trees, 0)) - 1) {
      oob_rows <- integer(0)
      inbag_rows <- integer(0)
      total <- 0
      for (i in rows) {
        c <- bag_counts[i + 1, t + 1]
        if (c == 0) {
          oob_rows <- c(oob_rows, i)
        } else if (c > 0 && st$recompute) {
          for (k in seq_len(c)) {
            inbag_rows <- c(inbag_rows, i)
            if (i >= length(st$response)) ref_index_error()
            total <- total + st$response[i + 1]
          }
        }
      }
      root <- if (!st$recompute) {
        st$node_value[1, t + 1]
      } else if (length(inbag_rows) > 0) {
        total / length(inbag_rows)
      } else {
        0
      }
      ref_follow_path(st, t, 0, root, 0, oob_rows, inbag_rows)
    }
    for (j in rows) {
      if (j >= length(oob_tree_counts)) ref_index_error()
      d <- oob_tree_counts[j + 1]
      for (v in seq_len(max(n_vars, 0))) {
        st$contributions[j + 1, v] <- st$contributions[j + 1, v] / d
      }
    }
    NULL
  }, ref_index_out_of_bounds = function(e) e)
  list(contributions = st$contributions, error = err)
}

# Class probabilities from leaves: in each tree, the in-bag class shares of
# the leaf that a row reaches, averaged over the trees that explain the row
# (the trees in which a training row is out of bag, or every tree for new
# rows).
#   train_leaves: training rows x trees, the leaf each training row reaches
#   draws:        training rows x trees, in-bag draw counts
#   y, classes:   the training rows' classes and the class labels
#   new_leaves:   new rows x trees, or NULL to explain the training rows
ref_leaf_shares <- function(train_leaves, draws, y, classes,
                            new_leaves = NULL) {
  explained <- if (is.null(new_leaves)) train_leaves else new_leaves
  onehot <- outer(as.character(y), classes, "==") * 1
  probs <- matrix(0, nrow(explained), length(classes),
                  dimnames = list(NULL, classes))
  used <- numeric(nrow(explained))
  for (t in seq_len(ncol(train_leaves))) {
    d <- draws[, t]
    per_leaf <- rowsum(d * onehot, train_leaves[, t])
    share <- per_leaf / rowSums(per_leaf)
    rows <- if (is.null(new_leaves)) which(d == 0) else
      seq_len(nrow(explained))
    leaf <- match(explained[rows, t], as.integer(rownames(share)))
    probs[rows, ] <- probs[rows, ] + share[leaf, , drop = FALSE]
    used[rows] <- used[rows] + 1
  }
  probs / used
}

# ---------------------------------------------------------------------------
# Hand-built forests

# Nodes of a tree, listed in row order (the first is the root, row 0); links
# are 0-based node rows.
split_node <- function(var, point, left, right, value = 0) {
  list(kind = -3L, var = as.integer(var), point = point,
       left = as.integer(left), right = as.integer(right), value = value)
}
leaf_node <- function(value, kind = -1L) {
  list(kind = as.integer(kind), var = 0L, point = 0, left = 0L, right = 0L,
       value = value)
}

# The node tables of a list of trees (each a list of nodes), N x n_trees,
# where N is the size of the largest tree; rows past a tree's end are filler.
node_tables <- function(trees) {
  N <- max(1L, vapply(trees, length, 1L))
  field <- function(name, filler, mode) {
    m <- matrix(filler, N, length(trees))
    for (t in seq_along(trees)) {
      for (n in seq_along(trees[[t]])) m[n, t] <- trees[[t]][[n]][[name]]
    }
    storage.mode(m) <- mode
    m
  }
  list(left_child = field("left", 0L, "integer"),
       right_child = field("right", 0L, "integer"),
       node_kind = field("kind", -1L, "integer"),
       split_point = field("point", 0, "double"),
       node_value = field("value", 0, "double"),
       split_var = field("var", 0L, "integer"))
}

# The same forest with `extra` filler rows (leaves) under every node table.
pad_node_tables <- function(args, extra) {
  filler <- c(left_child = 0, right_child = 0, node_kind = -1, split_point = 0,
              node_value = 0, split_var = 0)
  for (name in names(filler)) {
    m <- args[[name]]
    pad <- matrix(filler[[name]], extra, ncol(m))
    storage.mode(pad) <- storage.mode(m)
    args[[name]] <- rbind(m, pad)
  }
  args
}

# Node tables padded with filler rows to the size from which the engine
# lays a tree out (16384 node rows) when its rows are many enough (at least
# 1 in 64 of its node rows out of bag).
pad_for_layout <- function(args) {
  pad_node_tables(args, max(0L, 16384L - nrow(args$node_kind)))
}

# The sixteen arguments for a forest of the given node tables. bag_counts is
# a matrix, or a vector read as one with a row per row of features.
engine_args <- function(tables, features, bag_counts, recompute = FALSE,
                        response = rep(0, nrow(features)),
                        category_counts = rep(1L, ncol(features)),
                        oob_tree_counts = NULL, contributions = NULL) {
  features <- as.matrix(features)
  storage.mode(features) <- "double"
  if (!is.matrix(bag_counts)) bag_counts <- matrix(bag_counts, nrow(features))
  storage.mode(bag_counts) <- "integer"
  if (is.null(oob_tree_counts)) {
    oob_tree_counts <- as.integer(rowSums(bag_counts == 0))
  }
  if (is.null(contributions)) {
    contributions <- matrix(0, nrow(features), ncol(features))
  }
  c(list(n_vars = ncol(features), n_obs = nrow(features),
         n_trees = ncol(tables$node_kind), recompute_node_values = recompute,
         features = features, response = as.double(response)),
    tables,
    list(bag_counts = bag_counts,
         category_counts = as.integer(category_counts),
         oob_tree_counts = as.integer(oob_tree_counts),
         contributions = contributions))[engine_arg_names]
}

# The sixteen arguments for a hand-built forest (a list of trees, each a list
# of nodes).
forest_args <- function(trees, features, bag_counts, ...) {
  engine_args(node_tables(trees), features, bag_counts, ...)
}

# A forest whose trees are each one chain of `depth` split nodes on variable
# 0: split node k (row k, 0-based) sends a row with x <= `point` left to
# node k + 1 and any other row right to a leaf of its own at row
# depth + 1 + k; node `depth` ends the chain. `values` are the node values
# in row order (2 depth + 1 of them). Every row is out of bag in every tree.
chain_args <- function(depth, values, n_obs = 1L, n_trees = 1L, point = 1,
                       features = matrix(0, n_obs, 1L)) {
  n_nodes <- 2L * depth + 1L
  chain <- seq_len(depth) - 1L
  column <- function(filler, at, value) {
    m <- matrix(filler, n_nodes, n_trees)
    m[at + 1L, ] <- value
    m
  }
  tables <- list(
    left_child = column(0L, chain, chain + 1L),
    right_child = column(0L, chain, depth + 1L + chain),
    node_kind = column(-1L, chain, -3L),
    split_point = matrix(as.double(point), n_nodes, n_trees),
    node_value = matrix(as.double(values), n_nodes, n_trees),
    split_var = matrix(0L, n_nodes, n_trees)
  )
  engine_args(tables, features, matrix(0L, n_obs, n_trees))
}

# ---------------------------------------------------------------------------
# Small random forests inside the data model

random_tree <- function(features, category_counts, max_depth,
                        shuffle = TRUE) {
  nodes <- list()
  grow <- function(depth) {
    id <- length(nodes) + 1L
    nodes[[id]] <<- list(kind = NA_integer_)
    value <- round(rnorm(1, sd = 10), 2)
    if (runif(1) < 0.1) value <- sample(c(0, -0), 1)
    if (depth >= max_depth || runif(1) < 0.25) {
      # terminal: kind is any code but -3; the other fields carry no meaning
      nodes[[id]] <<- list(kind = sample(c(-1L, -1L, 0L, 1L, 7L), 1),
                           var = sample(c(-5L, 0L, 99L), 1),
                           point = sample(c(NaN, 0, 1e300), 1),
                           left = sample(c(-1L, 0L, 12345L), 1),
                           right = sample(c(-2L, 0L, 54321L), 1),
                           value = value)
      return(id)
    }
    s <- sample.int(ncol(features), 1) - 1L
    if (category_counts[s + 1] == 1L) {
      # one of the column's values or 0 (drawn as sample() draws from a
      # vector, also when the column is empty)
      pool <- c(features[, s + 1], 0)
      point <- if (runif(1) < 0.5) pool[sample.int(length(pool), 1)]
               else round(rnorm(1), 1)
      if (runif(1) < 0.04) point <- NaN
    } else {
      point <- sample(c(0:127, 5.5, 37.9, 0.5, -4, NaN, 2^31, 2^31 - 1), 1,
                      prob = c(rep(1, 128), 4, 4, 2, 2, 2, 2, 2))
    }
    nodes[[id]] <<- list(kind = -3L, var = s, point = point, left = NA,
                         right = NA, value = value)
    left <- grow(depth + 1)
    right <- grow(depth + 1)
    nodes[[id]]$left <<- left
    nodes[[id]]$right <<- right
    id
  }
  grow(0)
  # Store the nodes in a random row order (the root stays in row 0), or with
  # `shuffle = FALSE` in the order grown, every child after its parent.
  n <- length(nodes)
  row_of <- c(1L, if (n > 1 && shuffle) 1L + sample.int(n - 1) else
    seq_len(n - 1L) + 1L)
  out <- vector("list", n)
  for (k in seq_len(n)) {
    node <- nodes[[k]]
    if (node$kind == -3L) {
      node$left <- row_of[node$left] - 1L
      node$right <- row_of[node$right] - 1L
    }
    out[[row_of[k]]] <- node
  }
  out
}

random_features <- function(n_obs, category_counts) {
  m <- matrix(0, n_obs, length(category_counts))
  for (v in seq_along(category_counts)) {
    if (category_counts[v] == 1L) {
      x <- round(rnorm(n_obs), 1)
      odd <- c(NaN, Inf, -Inf, 2.5)
    } else {
      x <- as.double(sample(0:7, n_obs, replace = TRUE))
      odd <- c(NaN, -1, 0.5, 2.7, 31, 2^31, 2^31 - 1, 1 - 2^-53)
    }
    hit <- runif(n_obs) < 0.12
    x[hit] <- sample(odd, sum(hit), replace = TRUE)
    m[, v] <- x
  }
  m
}

# A random forest inside the data model, as the sixteen arguments. The sizes
# are drawn in the order of the arguments; each tree's depth limit is drawn
# from `depths`.
random_forest_args <- function(recompute, n_obs = sample(1:10, 1),
                               n_vars = sample(1:4, 1),
                               n_trees = sample(c(0:4, 1:4), 1),
                               depths = 0:4, shuffle = TRUE) {
  force(recompute)
  force(n_obs)
  force(n_vars)
  force(n_trees)
  category_counts <- sample(c(1L, 1L, 0L, 2L, 5L, -1L), n_vars,
                            replace = TRUE)
  features <- random_features(n_obs, category_counts)
  trees <- lapply(seq_len(max(n_trees, 1)), function(t) {
    random_tree(features, category_counts,
                max_depth = depths[sample.int(length(depths), 1)],
                shuffle = shuffle)
  })
  bag_counts <- matrix(sample(c(-1L, -3L, 0L, 0L, 0L, 1L, 1L, 2L, 3L),
                              n_obs * max(n_trees, 1), replace = TRUE),
                       n_obs, max(n_trees, 1))
  if (recompute) {
    # at most n_obs in-bag draws per tree
    for (t in seq_len(ncol(bag_counts))) {
      while (sum(pmax(bag_counts[, t], 0L)) > n_obs) {
        i <- which(bag_counts[, t] > 0L)[1]
        bag_counts[i, t] <- bag_counts[i, t] - 1L
      }
    }
  } else if (runif(1) < 0.2) {
    bag_counts[bag_counts > 0L] <- .Machine$integer.max
  }
  args <- forest_args(trees, features, bag_counts, recompute = recompute,
                      response = round(rnorm(n_obs, sd = 5), 2),
                      category_counts = category_counts)
  args$n_trees <- n_trees
  if (runif(1) < 0.05) args$node_value[1, 1] <- sample(c(Inf, -Inf, NaN), 1)
  if (runif(1) < 0.05) args$response[1] <- sample(c(Inf, NaN), 1)
  args$oob_tree_counts <- pmax(args$oob_tree_counts, 1L)
  odd <- runif(n_obs) < 0.08
  args$oob_tree_counts[odd] <- sample(c(0L, -1L, 2L, 7L), sum(odd),
                                      replace = TRUE)
  if (runif(1) < 0.5) {
    start <- round(rnorm(length(args$contributions)), 1)
    start[runif(length(start)) < 0.2] <- -0
    args$contributions[] <- start
  }
  args
}
