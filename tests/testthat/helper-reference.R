# Test helpers for the native entry point Kestrune_recTree.
#
# 1. A plain R version of the whole computation (ref_rec_tree), written from
#    the algorithm: the scan of the bag counts into ascending out-of-bag and
#    in-bag lists, the root value, the depth-first walk that credits
#    v - parent_value to the parent's split variable, left before right, the
#    split test with the truncating conversion and the category bit test, and
#    the final division by oob_tree_counts.
# 2. call_engine() / run_native(): call the native entry point from a named
#    list of its sixteen arguments.
# 3. Builders for hand-made forests and a generator of small random forests.

engine_arg_names <- c(
  "n_vars", "n_obs", "n_trees", "recompute_node_values", "features",
  "response", "left_child", "right_child", "node_kind", "split_point",
  "node_value", "split_var", "bag_counts", "category_counts",
  "oob_tree_counts", "contributions"
)

# ---------------------------------------------------------------------------
# Calling the engine

# Calls the entry point with the sixteen arguments of `args` (a named list) in
# their positional order. `contributions` is passed as the very object held in
# `args`, so a double matrix there is changed in place.
call_engine <- function(args) {
  stopifnot(is.list(args), setequal(names(args), engine_arg_names),
            length(args) == 16L)
  a <- args[engine_arg_names]
  .Call("Kestrune_recTree",
        a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]], a[[7]], a[[8]],
        a[[9]], a[[10]], a[[11]], a[[12]], a[[13]], a[[14]], a[[15]], a[[16]],
        PACKAGE = "Kestrune")
}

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
  value <- tryCatch(call_engine(args), error = function(e) {
    err <<- e
    NULL
  })
  list(value = value, error = err, contributions = args$contributions)
}

# The condition raised by call_engine(args), or NULL when there is none.
engine_error <- function(args) {
  tryCatch({
    call_engine(args)
    NULL
  }, error = function(e) e)
}

cpp_error_class <- function(type) c(type, "C++Error", "error", "condition")

expect_engine_error <- function(args, message, type) {
  e <- engine_error(args)
  expect_s3_class(e, "error")
  if (!is.null(e)) {
    expect_identical(conditionMessage(e), message)
    expect_identical(class(e), cpp_error_class(type))
  }
  invisible(e)
}

# expect_identical() treats +0 and -0 as equal; this also compares the bits.
expect_same_bits <- function(object, expected) {
  expect_identical(object, expected)
  expect_true(identical(object, expected, num.eq = FALSE))
}

# ---------------------------------------------------------------------------
# Reference computation

# An integer as the engine sees it: R's integer NA is the smallest int.
as_c_int <- function(x) {
  x <- as.double(x)
  x[is.na(x)] <- -2147483648
  x
}

# Truncating conversion of a double to a 32-bit signed int: toward zero; NaN
# or a truncation outside -2^31 .. 2^31 - 1 gives -2^31. Kept as a double.
ref_trunc_int <- function(x) {
  if (is.na(x)) return(-2147483648)
  t <- trunc(x)
  if (t < -2147483648 || t > 2147483647) -2147483648 else t
}

# The category bit test, step by step: divide by 2 max(position, 1) times and
# look at the last remainder (which carries the sign of the code). Once the
# quotient is 0 every further remainder is 0, so the loop may stop there.
ref_inbin <- function(code, position) {
  i <- 0
  repeat {
    r <- code - 2 * trunc(code / 2)
    code <- trunc(code / 2)
    i <- i + 1
    if (i >= position) break
    if (code == 0) {
      r <- 0
      break
    }
  }
  r == 1
}

# The split test: does value x go to the left child?
ref_goes_left <- function(x, p, category_count) {
  if (category_count == 1) {
    isTRUE(x <= p)
  } else {
    ref_inbin(ref_trunc_int(p), ref_trunc_int(x + 1.0))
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

  left_oob <- right_oob <- left_inbag <- right_inbag <- integer(0)
  for (r in oob_rows) {
    if (ref_goes_left(st$features[r + 1, s + 1], p, cc)) {
      left_oob <- c(left_oob, r)
    } else {
      right_oob <- c(right_oob, r)
    }
  }
  if (st$recompute) {
    for (r in inbag_rows) {
      if (ref_goes_left(st$features[r + 1, s + 1], p, cc)) {
        left_inbag <- c(left_inbag, r)
      } else {
        right_inbag <- c(right_inbag, r)
      }
    }
  }
  if (length(left_oob) > 0) {
    ref_follow_path(st, tree, st$left_child[n, t], v, s, left_oob, left_inbag)
  }
  if (length(right_oob) > 0) {
    ref_follow_path(st, tree, st$right_child[n, t], v, s, right_oob,
                    right_inbag)
  }
  invisible()
}

# The whole computation on well-formed arguments. Returns the contributions
# matrix after the call and the error raised by one of the bounds-tested reads
# (NULL if none); like the engine it keeps what was done before an error.
ref_rec_tree <- function(args) {
  st <- new.env(parent = emptyenv())
  n_vars <- as_c_int(args$n_vars)
  n_obs <- as_c_int(args$n_obs)
  n_trees <- as_c_int(args$n_trees)
  st$recompute <- isTRUE(as.logical(args$recompute_node_values)) ||
    is.na(as.logical(args$recompute_node_values))
  st$features <- args$features
  storage.mode(st$features) <- "double"
  st$response <- as.double(args$response)
  int_matrix <- function(m) matrix(as_c_int(m), nrow(m), ncol(m))
  st$left_child <- int_matrix(args$left_child)
  st$right_child <- int_matrix(args$right_child)
  st$node_kind <- int_matrix(args$node_kind)
  st$split_var <- int_matrix(args$split_var)
  st$split_point <- args$split_point
  storage.mode(st$split_point) <- "double"
  st$node_value <- args$node_value
  storage.mode(st$node_value) <- "double"
  bag_counts <- int_matrix(args$bag_counts)
  st$category_counts <- as_c_int(args$category_counts)
  oob_tree_counts <- as_c_int(args$oob_tree_counts)
  st$contributions <- fresh_copy(args$contributions)
  storage.mode(st$contributions) <- "double"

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

# The sixteen arguments for a hand-built forest.
forest_args <- function(trees, features, bag_counts, recompute = FALSE,
                        response = rep(0, nrow(features)),
                        category_counts = rep(1L, ncol(features)),
                        oob_tree_counts = NULL, contributions = NULL) {
  features <- as.matrix(features)
  storage.mode(features) <- "double"
  bag_counts <- matrix(as.integer(bag_counts), nrow(features))
  if (is.null(oob_tree_counts)) {
    oob_tree_counts <- as.integer(rowSums(bag_counts == 0))
  }
  if (is.null(contributions)) {
    contributions <- matrix(0, nrow(features), ncol(features))
  }
  c(list(n_vars = ncol(features), n_obs = nrow(features),
         n_trees = length(trees), recompute_node_values = recompute,
         features = features, response = as.double(response)),
    node_tables(trees),
    list(bag_counts = bag_counts,
         category_counts = as.integer(category_counts),
         oob_tree_counts = as.integer(oob_tree_counts),
         contributions = contributions))[engine_arg_names]
}

# ---------------------------------------------------------------------------
# Small random forests inside the data model

random_tree <- function(features, category_counts, max_depth) {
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
      point <- if (runif(1) < 0.5) sample(c(features[, s + 1], 0), 1)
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
  # Store the nodes in a random row order (the root stays in row 0).
  n <- length(nodes)
  row_of <- c(1L, if (n > 1) 1L + sample.int(n - 1) else integer(0))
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

# A random forest inside the data model, as the sixteen arguments.
random_forest_args <- function(recompute) {
  n_obs <- sample(1:10, 1)
  n_vars <- sample(1:4, 1)
  n_trees <- sample(c(0:4, 1:4), 1)
  category_counts <- sample(c(1L, 1L, 0L, 2L, 5L, -1L), n_vars,
                            replace = TRUE)
  features <- random_features(n_obs, category_counts)
  trees <- lapply(seq_len(max(n_trees, 1)), function(t) {
    random_tree(features, category_counts, max_depth = sample(0:4, 1))
  })
  bag_counts <- matrix(sample(c(-1L, -3L, 0L, 0L, 0L, 1L, 1L, 2L, 3L),
                              n_obs * max(n_trees, 1), replace = TRUE), n_obs)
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
