# A plain-R reference for forests that the engine cannot take as they are:
# categorical splits whose bit sets have any number of bits, and rows with
# missing values that each split sends to a child of its own choice. It
# follows the fit's own trees, so it shares nothing with the reshaping.
#
# `tables`: the six engine node tables (0-based, a set bit sends a level to
# left_child); `features`: coded rows (numeric values or 0-based level codes,
# NA where missing); `missing_child`: N x n_trees table of the child that
# missing values go to, 0 where the split has none (then a threshold split
# sends them left and a categorical one the way of level 0), or NULL.

plain_goes_left <- function(x, p, categorical, missing_to, left) {
  if (is.na(x)) {
    if (!is.null(missing_to) && missing_to > 0L) return(missing_to == left)
    if (!categorical) return(TRUE)
    x <- 0
  }
  if (categorical) floor(p / 2^x) %% 2 == 1 else x <= p
}

# The leaf (0-based row) that row i reaches in tree t, with every node on
# the way: a vector of 0-based node rows from the root.
plain_path <- function(tables, features, category_counts, missing_child, i, t) {
  n <- 0L
  path <- 0L
  while (tables$node_kind[n + 1L, t] == -3L) {
    v <- tables$split_var[n + 1L, t] + 1L
    left <- tables$left_child[n + 1L, t]
    to <- if (is.null(missing_child)) NULL else missing_child[n + 1L, t]
    n <- if (plain_goes_left(features[i, v], tables$split_point[n + 1L, t],
                             category_counts[v] != 1L, to, left)) left else
      tables$right_child[n + 1L, t]
    path <- c(path, n)
  }
  path
}

# Contributions (rows x predictors) and baseline of every row with a bag
# count of 0, averaged over those trees: node values stored in `node_value`,
# or recomputed as the mean response of the draws (positive bag counts)
# that reach each node (0 for a node that none reaches).
plain_contributions <- function(tables, features, category_counts, bag_counts,
                                missing_child = NULL, recompute = FALSE,
                                response = NULL) {
  n <- nrow(features)
  contributions <- matrix(0, n, ncol(features))
  baseline <- numeric(n)
  for (t in seq_len(ncol(tables$node_kind))) {
    paths <- lapply(seq_len(n), function(i) {
      plain_path(tables, features, category_counts, missing_child, i, t)
    })
    value <- if (!recompute) tables$node_value[, t] else {
      draws <- pmax(bag_counts[, t], 0L)
      total <- count <- numeric(nrow(tables$node_kind))
      for (i in which(draws > 0L)) {
        at <- paths[[i]] + 1L
        total[at] <- total[at] + draws[i] * response[i]
        count[at] <- count[at] + draws[i]
      }
      ifelse(count > 0, total / pmax(count, 1), 0)
    }
    for (i in which(bag_counts[, t] == 0L)) {
      at <- paths[[i]] + 1L
      baseline[i] <- baseline[i] + value[at[1L]]
      for (k in seq_along(at)[-1L]) {
        v <- tables$split_var[at[k - 1L], t] + 1L
        contributions[i, v] <- contributions[i, v] + value[at[k]] -
          value[at[k - 1L]]
      }
    }
  }
  used <- rowSums(bag_counts == 0L)
  list(contributions = contributions / used, baseline = baseline / used)
}

# The engine's contributions for a reshaped forest, summed back to the
# predictors: `coded` are the coded rows, which the layout turns into engine
# columns; the other arguments as for plain_contributions(). `node_value`,
# when given, replaces the tables' node values (stored mode).
reshaped_contributions <- function(reshaped, coded, bag_counts,
                                   recompute = FALSE, response = NULL,
                                   node_value = NULL) {
  features <- reshape_features(coded, reshaped$layout)
  tables <- reshaped$tables
  if (!is.null(node_value)) tables$node_value <- node_value
  args <- list(
    n_vars = ncol(features), n_obs = nrow(features),
    n_trees = ncol(tables$node_kind), recompute_node_values = recompute,
    features = features,
    response = if (is.null(response)) numeric(nrow(features)) else response,
    left_child = tables$left_child, right_child = tables$right_child,
    node_kind = tables$node_kind, split_point = tables$split_point,
    node_value = tables$node_value, split_var = tables$split_var,
    bag_counts = bag_counts, category_counts = reshaped$layout$category_counts,
    oob_tree_counts = as.integer(rowSums(bag_counts == 0L)),
    contributions = matrix(0, nrow(features), ncol(features))
  )
  res <- run_native(args)
  if (!is.null(res$error)) stop(res$error)
  unname(collapse_columns(res$contributions, reshaped$layout))
}

# The six node tables of a list of trees built with split_node() and
# leaf_node() (helper-reference.R), with -1 links at leaves.
hand_tables <- function(trees) {
  tables <- node_tables(trees)
  leaf <- tables$node_kind != -3L
  tables$left_child[leaf] <- -1L
  tables$right_child[leaf] <- -1L
  tables
}

# Children after parents and links inside the tables, as the forest arrays
# require.
expect_children_after_parents <- function(tables, label = NULL) {
  split <- tables$node_kind == -3L
  rows <- row(split) - 1L
  for (name in c("left_child", "right_child")) {
    links <- tables[[name]][split]
    expect_true(all(links > rows[split] & links < nrow(split)), label = label)
  }
}

# A random forest with children after parents (every tree grown depth first
# and stored in that order) on columns whose category counts are given (1 =
# threshold); splits on a categorical column draw a random bit set over all
# its levels. `missing` adds a missing-value child table: each split sends
# missing values left, right or (0) nowhere in particular.
random_wide_forest <- function(category_counts, n_trees, max_depth,
                               missing = FALSE) {
  grow <- function() {
    nodes <- list()
    add <- function(depth) {
      id <- length(nodes) + 1L
      nodes[[id]] <<- leaf_node(round(rnorm(1, sd = 5), 2))
      if (depth >= max_depth || runif(1) < 0.2) return(id - 1L)
      v <- sample.int(length(category_counts), 1L)
      k <- category_counts[v]
      point <- if (k == 1L) round(rnorm(1), 1) else
        sum(2^(which(runif(k) < 0.5) - 1))
      nodes[[id]] <<- split_node(v - 1L, point, 0L, 0L,
                                 value = nodes[[id]]$value)
      left <- add(depth + 1L)
      right <- add(depth + 1L)
      nodes[[id]]$left <<- left
      nodes[[id]]$right <<- right
      id - 1L
    }
    add(0L)
    nodes
  }
  tables <- hand_tables(lapply(seq_len(n_trees), function(t) grow()))
  if (missing) {
    pick <- matrix(sample(0:2, length(tables$node_kind), replace = TRUE),
                   nrow(tables$node_kind))
    tables$missing_child <- ifelse(pick == 1L, tables$left_child,
                                   ifelse(pick == 2L, tables$right_child, 0L))
    tables$missing_child[tables$node_kind != -3L] <- 0L
  }
  tables
}

# Coded rows for those columns: numbers, or level codes drawn from all
# levels; a share `na` of the values missing.
random_coded_rows <- function(n, category_counts, na = 0) {
  m <- vapply(category_counts, function(k) {
    x <- if (k == 1L) round(rnorm(n), 1) else
      as.double(sample.int(k, n, replace = TRUE) - 1L)
    x[runif(n) < na] <- NA
    x
  }, numeric(n))
  matrix(m, n)
}

node_table_names <- c("left_child", "right_child", "node_kind", "split_point",
                      "node_value", "split_var")

# Output k of forest_node_values() as a node table.
as_table <- function(values, k = 1L) values[[k]]

# ---------------------------------------------------------------------------
# Fits

# Coded rows for a ranger fit, as its converter codes them (1-based codes of
# threshold-split factors, 0-based codes of partition-split ones) but with
# NA where a value is missing.
rg_coded_rows <- function(model, rows) {
  forest <- model$forest
  names <- forest$independent.variable.names
  vapply(seq_along(names), function(j) {
    x <- rows[[names[j]]]
    if (!is.factor(x)) return(as.double(x))
    code <- match(as.character(x), forest$covariate.levels[[j]])
    if (forest$is.ordered[j]) code else code - 1
  }, numeric(nrow(rows)))
}

# The reshaped forest of a ranger fit, with its missing-value children.
rg_reshaped <- function(model) {
  forest <- model$forest
  predictors <- ranger_predictors(forest)
  trees <- ranger_node_tables(forest, predictors$partition)
  tables <- trees[setdiff(node_table_names, "node_value")]
  tables$node_value <- matrix(0, nrow(tables$node_kind), forest$num.trees)
  missing_child <- matrix(0L, nrow(tables$node_kind), forest$num.trees)
  for (t in seq_len(forest$num.trees)) {
    children <- forest$child.nodeIDs[[t]]
    if (length(children) > 2L) {
      missing_child[seq_along(children[[3L]]), t] <- as.integer(children[[3L]])
    }
  }
  counts <- ifelse(predictors$partition,
                   pmax(lengths(predictors$levels), 1L), 1L)
  reshape_forest(tables[node_table_names], counts, predictors$names,
                 missing_child = missing_child, missing_values = TRUE)
}

rg_bag <- function(model) {
  matrix(as.integer(unlist(model$inbag.counts)), model$num.samples)
}

# Baseline plus contributions of each output, by the engine in stored mode
# with node values `values` (forest_node_values()): every row with a bag
# count of 0 in a tree is explained by that tree.
engine_predictions <- function(reshaped, coded, bag, values) {
  vapply(seq_along(values), function(k) {
    table <- as_table(values, k)
    fc <- reshaped_contributions(reshaped, coded, bag, node_value = table)
    used <- bag == 0L
    rowSums(used %*% table[1L, ]) / rowSums(used) + rowSums(fc)
  }, numeric(nrow(coded)))
}

# Leaf (0-based row of the reshaped tables) of every row in every tree.
engine_leaves <- function(reshaped, coded) {
  features <- reshape_features(coded, reshaped$layout)
  n_trees <- ncol(reshaped$tables$node_kind)
  leaves <- draw_leaves(reshaped$tables, features,
                        matrix(1L, nrow(features), n_trees),
                        reshaped$layout$category_counts)
  matrix(unlist(leaves$leaves), nrow(features))
}

# Rows with missing values in numeric, ordered-factor and unordered-factor
# predictors (`levels` levels, of which those at `present` occur).
na_rows <- function(n, seed, levels = 6, present = seq_len(levels)) {
  set.seed(seed)
  lv <- sprintf("l%02d", seq_len(levels))
  d <- data.frame(
    a = rnorm(n),
    f = factor(lv[sample(present, n, replace = TRUE)], levels = lv),
    o = factor(sample(c("lo", "mid", "hi"), n, replace = TRUE),
               levels = c("lo", "mid", "hi"), ordered = TRUE),
    b = runif(n)
  )
  effect <- setNames(rnorm(levels, sd = 2), lv)
  d$y <- d$a + effect[as.character(d$f)] + as.integer(d$o) + rnorm(n, sd = 0.3)
  d$cls <- cut(d$y, quantile(d$y, c(0, 0.4, 0.7, 1)), include.lowest = TRUE,
               labels = c("lo", "mid", "hi"))
  for (v in c("a", "f", "o")) d[[v]][runif(n) < 0.15] <- NA
  d
}

# The coded predictor rows of a randomForest fit, as the row layer codes
# them.
rf_features <- function(model, predictors, rows, arg) {
  coded <- with_caller("feature_contributions", code_rows(rows, predictors, arg))
  coded_matrix(coded$columns, coded$kept)
}
