# Hand-built forest arrays whose results are worked out by hand.

# One tree with two splits: node 0 on x1 <= 0.5 (left: leaf 1, value 8;
# right: node 2, value 12), node 2 on x2 <= 0.5 (leaves 3 and 4, values 11
# and 13); root value 10. Every row is out of bag in the tree.
two_split_bundle <- function() {
  features <- cbind(x1 = c(0.2, 0.9, 0.9), x2 = c(0.9, 0.1, 0.9))
  node <- function(...) matrix(c(...), ncol = 1)
  new_forest_arrays(
    features = features,
    response = numeric(3),
    left_child = node(1L, -1L, 3L, -1L, -1L),
    right_child = node(2L, -1L, 4L, -1L, -1L),
    node_kind = node(-3L, -1L, -3L, -1L, -1L),
    split_point = node(0.5, 0, 0.5, 0, 0),
    node_value = node(10, 8, 12, 11, 13),
    split_var = node(0L, -1L, 1L, -1L, -1L),
    bag_counts = node(0L, 0L, 0L),
    category_counts = c(1L, 1L),
    oob_tree_counts = c(1L, 1L, 1L),
    recompute_node_values = FALSE,
    x = as.data.frame(features),
    oob = FALSE
  )
}

# Two classes, one tree splitting on x1 <= 0.5. Rows 1 to 4 are the in-bag
# draws (classes a, b, b, b); rows 5 and 6 are explained. Root shares: a 1/4,
# b 3/4; left leaf (rows 1, 2): 1/2 and 1/2; right leaf (rows 3, 4): 0 and 1.
two_class_bundle <- function() {
  features <- cbind(x1 = c(0.2, 0.4, 0.8, 0.9, 0.3, 0.7),
                    x2 = c(1, 2, 3, 4, 5, 6))
  node <- function(...) matrix(c(...), ncol = 1)
  new_forest_arrays(
    features = features,
    response = c(1, 2, 2, 2, 0, 0),
    left_child = node(1L, -1L, -1L),
    right_child = node(2L, -1L, -1L),
    node_kind = node(-3L, -1L, -1L),
    split_point = node(0.5, 0, 0),
    node_value = node(0, 0, 0),
    split_var = node(0L, -1L, -1L),
    bag_counts = node(1L, 1L, 1L, 1L, 0L, 0L),
    category_counts = c(1L, 1L),
    oob_tree_counts = c(0L, 0L, 0L, 0L, 1L, 1L),
    recompute_node_values = TRUE,
    classes = c("a", "b"),
    explained = 5:6,
    x = as.data.frame(features[5:6, ], row.names = c("r5", "r6")),
    oob = FALSE
  )
}

# Forest arrays built by hand: a prepared forest and the job of its
# explained rows, built from the engine's own arrays (0-based) as a
# converter would build them: node values stored
# (`recompute_node_values = FALSE`, regression) or found from the rows with
# positive `bag_counts` as in-bag draws; `response` holds the regression
# response or 1-based class codes (0 for no class). Used to run the driver
# on forests whose results are worked out by hand.
new_forest_arrays <- function(features, response, left_child, right_child,
                              node_kind, split_point, node_value, split_var,
                              bag_counts, category_counts, oob_tree_counts,
                              recompute_node_values, classes = NULL,
                              explained = seq_len(nrow(features)), x, oob) {
  typed <- function(m, type) {
    m <- as.matrix(m)
    storage.mode(m) <- type
    m
  }
  features <- typed(features, "double")
  bag <- typed(bag_counts, "integer")
  trees <- list(left_child = typed(left_child, "integer"),
                right_child = typed(right_child, "integer"),
                node_kind = typed(node_kind, "integer"),
                split_point = typed(split_point, "double"),
                split_var = typed(split_var, "integer"))
  desc <- list(model_class = "hand-built", classes = classes, trees = trees,
               tree_sizes = rep(nrow(trees$node_kind), ncol(trees$node_kind)),
               values = if (!recompute_node_values) {
                 list(typed(node_value, "double"))
               },
               category_counts = category_counts,
               predictors = list(names = colnames(features)),
               bag = NULL, fit = NULL)
  reshaped <- reshape_model_trees(desc)
  forest <- new_kestrune_forest(desc, reshaped)
  with_caller("forest arrays", validate_forest(forest))
  if (recompute_node_values) {
    responses <- if (is.null(classes)) matrix(as.double(response)) else
      1 * outer(response, seq_along(classes), "==")
    draws <- bag
    draws[draws < 0L] <- 0L
    forest$bag <- draws
    forest$values <- forest_node_values(reshaped, features, forest$bag,
                                        responses)
    forest$bag <- NULL
  }
  forest$roots <- root_values(forest)
  job_bag <- bag[explained, , drop = FALSE]
  structure(list(forest = forest,
                 job = list(features = features[explained, , drop = FALSE],
                            bag = if (any(job_bag != 0L)) job_bag),
                 x = x, oob = oob),
            class = "kestrune_forest_arrays")
}

# Runs the driver on hand-built forest arrays.
run_engine <- function(arrays, progress = TRUE) {
  run_job(arrays$forest, arrays$job, progress)
}

explain_forest_arrays <- function(arrays, progress = TRUE) {
  sums <- run_engine(arrays, progress = progress)
  new_feature_contributions(contributions = sums$contributions,
                            baseline = sums$baseline, x = arrays$x,
                            oob = arrays$oob,
                            classes = arrays$forest$classes)
}
