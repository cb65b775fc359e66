# Reshaped node tables against a plain walk of the fit's own trees, and
# against the models' own predictions.

test_that("a forest with nothing to reshape keeps its tables", {
  tables <- hand_tables(list(tree_a()))
  reshaped <- reshape_forest(tables, c(1L, 5L), c("x", "g"),
                             missing_child = NULL, missing_values = FALSE)
  expect_identical(reshaped$tables, tables)
  coded <- cbind(c(1, 2), c(0, 4))
  expect_identical(unname(reshape_features(coded, reshaped$layout)), coded)
})

test_that("a wide factor split is a chain over slices of its levels", {
  # One split on a 50-level factor, set bits in both slices, under a
  # threshold split; and a wide split whose set holds no level at all.
  bits <- sum(2^c(0, 3, 29, 30, 35, 49))
  cases <- list(
    list("bits in both slices", list(
      split_node(1, 0.5, 1, 2, value = 10),
      leaf_node(4),
      split_node(0, bits, 3, 4, value = 16),
      leaf_node(12),
      leaf_node(20))),
    list("bits only past the first slice", list(
      split_node(0, sum(2^c(31, 40)), 1, 2, value = 1),
      leaf_node(-3),
      leaf_node(5))),
    list("no bit set", list(
      split_node(0, 0, 1, 2, value = 1),
      leaf_node(-3),
      leaf_node(5)))
  )
  coded <- cbind(c(0:49, 3, 30), c(rep(1, 50), 0, 1))
  bag <- matrix(0L, nrow(coded), 1L)
  for (case in cases) {
    tables <- hand_tables(list(case[[2]]))
    reshaped <- reshape_forest(tables, c(50L, 1L), c("g", "x"))
    expect_lte(max(reshaped$layout$category_counts), 31L)
    expect_children_after_parents(reshaped$tables, label = case[[1]])
    want <- plain_contributions(tables, coded, c(50L, 1L), bag)
    expect_equal(reshaped_contributions(reshaped, coded, bag),
                 want$contributions, tolerance = 1e-12, label = case[[1]])
  }
})

test_that("reshaped random forests give the contributions of their own trees", {
  set.seed(21)
  for (case in 1:40) {
    missing <- case %% 2 == 0
    # a factor's own level for missing values needs a 53rd bit at most
    pool <- c(1L, 1L, 3L, 30L, 31L, 32L, 45L, if (missing) 52L else 53L)
    counts <- sample(pool, sample(1:4, 1), replace = TRUE)
    tables <- random_wide_forest(counts, n_trees = sample(1:3, 1),
                                 max_depth = sample(1:5, 1), missing = missing)
    missing_child <- tables$missing_child
    tables <- tables[node_table_names]
    n <- sample(5:25, 1)
    coded <- random_coded_rows(n, counts, na = if (missing) 0.25 else 0)
    bag <- matrix(sample(c(0L, 0L, 1L, 2L, -1L), n * ncol(tables$node_kind),
                         replace = TRUE), n)
    bag[1L, ] <- 0L
    bag[2L, ] <- 1L
    # the engine takes at most n draws per tree
    for (t in seq_len(ncol(bag))) {
      while (sum(pmax(bag[, t], 0L)) > n) {
        i <- which(bag[, t] > 0L)[1L]
        bag[i, t] <- bag[i, t] - 1L
      }
    }
    response <- round(rnorm(n, sd = 3), 2)
    reshaped <- reshape_forest(tables, counts, paste0("v", seq_along(counts)),
                               missing_child = missing_child,
                               missing_values = missing)
    expect_children_after_parents(reshaped$tables, label = paste("case", case))
    expect_lte(max(reshaped$layout$category_counts), 31L)
    engine_features <- reshape_features(coded, reshaped$layout)
    expect_false(anyNA(engine_features))
    label <- paste("case", case)
    stored <- plain_contributions(tables, coded, counts, bag, missing_child)
    expect_equal(reshaped_contributions(reshaped, coded, bag),
                 stored$contributions, tolerance = 1e-12, label = label)
    # recomputed node values: once per forest, then in stored mode; and by
    # the engine itself when no chain was inserted
    want <- plain_contributions(tables, coded, counts, bag, missing_child,
                                recompute = TRUE, response = response)
    values <- forest_node_values(reshaped, engine_features, bag,
                                 matrix(response))
    expect_equal(reshaped_contributions(reshaped, coded, bag,
                                        node_value = as_table(values)),
                 want$contributions, tolerance = 1e-12, label = label)
    if (!reshaped$chained) {
      expect_identical(reshaped$tables$node_kind, tables$node_kind,
                       label = label)
      expect_equal(reshaped_contributions(reshaped, coded, bag, TRUE, response),
                   want$contributions, tolerance = 1e-12, label = label)
    }
  }
})

test_that("engine columns go back to their predictors", {
  layout <- list(source = c(1L, 2L, 1L, 2L), predictors = c("a", "b"))
  m <- matrix(c(1, 2, 10, 20, 100, 200, 1000, 2000), 2)
  expect_identical(collapse_columns(m, layout),
                   cbind(a = c(101, 202), b = c(1010, 2020)))
  # rows never out of bag are NA; they stay NA without touching the rest
  m[1, 3] <- NA
  arr <- array(c(m, -m), c(2, 4, 2))
  got <- collapse_columns(arr, layout)
  expect_identical(dim(got), c(2L, 2L, 2L))
  expect_identical(got[, , 2], -got[, , 1])
  expect_identical(got[, , 1], cbind(a = c(NA, 202), b = c(1010, 2020)))
})

test_that("missing values at partition splits are coded as level 0 unless a split says otherwise", {
  # root on a 3-level factor: {1} goes left; below it a threshold split
  tree <- list(split_node(0, 2, 1, 2, value = 0), leaf_node(-1),
               split_node(1, 0, 3, 4, value = 1), leaf_node(2), leaf_node(3))
  tables <- hand_tables(list(tree))
  coded <- cbind(c(NA, 0, 1, NA), c(1, NA, NA, -1))
  bag <- matrix(0L, 4, 1)
  no_child <- matrix(0L, 5, 1)
  for (case in list(list("no missing-value child", no_child, 3L),
                    list("missing values sent left at the root",
                         replace(no_child, 1, 1L), 4L),
                    list("missing values sent right below", 
                         replace(no_child, 3, 4L), 3L))) {
    reshaped <- reshape_forest(tables, c(3L, 1L), c("f", "x"),
                               missing_child = case[[2]],
                               missing_values = TRUE)
    expect_identical(reshaped$layout$category_counts[1], case[[3]],
                     label = case[[1]])
    want <- plain_contributions(tables, coded, c(3L, 1L), bag, case[[2]])
    expect_equal(reshaped_contributions(reshaped, coded, bag),
                 want$contributions, tolerance = 1e-12, label = case[[1]])
  }
  # a factor of 53 levels has no bit left for its own missing level
  tables$split_point[1] <- 2^52
  expect_error(reshape_forest(tables, c(53L, 1L), c("f", "x"),
                              missing_child = replace(no_child, 1, 1L),
                              missing_values = TRUE),
               "factor of 53 levels", class = "kestrune_model_error")
  # named by the function the user called on the way up
  for (fun in c("prepare_forest", "mdi_oob")) {
    expect_error(with_caller(fun, with_model_errors("ranger", reshape_forest(
      tables, c(53L, 1L), c("f", "x"), missing_child = replace(no_child, 1, 1L),
      missing_values = TRUE))),
      paste0(fun, ": `model` has missing-value branches on a factor of 53 levels"),
      fixed = TRUE, class = "kestrune_error")
  }
})

test_that("ranger's missing-value branches are routed as predict() routes them", {
  skip_if_not_installed("ranger", "0.17.0")
  train <- na_rows(300, seed = 31)
  fresh <- na_rows(120, seed = 32)
  for (mode in c("ignore", "order", "partition")) {
    for (prob in c(FALSE, TRUE)) {
      label <- paste(mode, if (prob) "probability" else "regression")
      model <- ranger::ranger(if (prob) cls ~ a + f + o + b else y ~ a + f + o + b,
                              train, num.trees = 15, keep.inbag = TRUE,
                              probability = prob, min.node.size = 3,
                              respect.unordered.factors = mode, seed = 5,
                              num.threads = 1)
      expect_gt(length(model$forest$child.nodeIDs[[1]]), 2L)
      reshaped <- rg_reshaped(model)
      # no node is added, so the engine's leaves are ranger's node ids
      for (rows in list(train, fresh)) {
        leaves <- predict(model, rows, type = "terminalNodes",
                          num.threads = 1)$predictions
        expect_identical(engine_leaves(reshaped, rg_coded_rows(model, rows)),
                         matrix(as.integer(leaves), nrow(leaves)),
                         label = label)
      }
      # the model's predictions, out of bag and on new rows
      coded <- rg_coded_rows(model, train)
      features <- reshape_features(coded, reshaped$layout)
      responses <- if (prob) outer(as.character(train$cls),
                                   colnames(model$predictions), "==") * 1 else
        matrix(train$y)
      bag <- rg_bag(model)
      values <- forest_node_values(reshaped, features, bag, responses)
      oob <- engine_predictions(reshaped, coded, bag, values)
      seen <- rowSums(bag == 0L) > 0
      expect_lt(max(abs(oob[seen, ] - as.matrix(model$predictions)[seen, ])),
                1e-10, label = label)
      new_coded <- rg_coded_rows(model, fresh)
      new <- engine_predictions(reshaped, new_coded,
                                matrix(0L, nrow(fresh), 15), values)
      expect_lt(max(abs(new - as.matrix(predict(model, fresh,
                                                num.threads = 1)$predictions))),
                1e-10, label = label)
      # recomputed by the engine itself (no chain): the same contributions
      recomputed <- reshaped_contributions(reshaped, coded, bag, TRUE,
                                           responses[, 1])
      stored <- reshaped_contributions(reshaped, coded, bag,
                                       node_value = as_table(values))
      expect_equal(recomputed, stored, tolerance = 1e-12, label = label)
    }
  }
})

# Rows with a 53-level and a 40-level factor and a number.
wide_rows <- function(n, seed) {
  set.seed(seed)
  g_levels <- sprintf("g%02d", 1:53)
  h_levels <- sprintf("h%02d", 1:40)
  d <- data.frame(g = factor(sample(g_levels, n, TRUE), levels = g_levels),
                  h = factor(sample(h_levels, n, TRUE), levels = h_levels),
                  a = runif(n))
  set.seed(1)
  d$y <- rnorm(53, sd = 2)[as.integer(d$g)] + rnorm(40)[as.integer(d$h)] + d$a
  d$cls <- cut(d$y, quantile(d$y, c(0, 0.3, 0.6, 1)), include.lowest = TRUE,
               labels = c("lo", "mid", "hi"))
  d
}

# The reshaped forest of a randomForest fit and the coded rows it takes.
rf_reshaped <- function(model) {
  predictors <- rf_predictors(model)
  reshape_forest(rf_node_tables(model), pmax(predictors$n_levels, 1L),
                 predictors$names)
}
rf_coded_rows <- function(model, rows) {
  rf_features(model, rf_predictors(model), rows, "data")
}

test_that("randomForest factors of up to 53 levels give predict()'s numbers", {
  skip_if_not_installed("randomForest")
  train <- wide_rows(400, seed = 41)
  fresh <- wide_rows(100, seed = 42)
  set.seed(43)
  model <- randomForest::randomForest(y ~ g + h + a, train, ntree = 20,
                                      keep.inbag = TRUE)
  reshaped <- rf_reshaped(model)
  expect_gt(nrow(reshaped$tables$node_kind), nrow(model$forest$nodestatus))
  expect_children_after_parents(reshaped$tables)
  stored <- list(reshaped$tables$node_value)
  new <- engine_predictions(reshaped, rf_coded_rows(model, fresh),
                            matrix(0L, nrow(fresh), 20), stored)
  expect_lt(max(abs(new - predict(model, fresh))), 1e-10)
  oob <- engine_predictions(reshaped, rf_coded_rows(model, train),
                            model$inbag, stored)
  seen <- rowSums(model$inbag == 0L) > 0
  expect_lt(max(abs(oob[seen] - model$predicted[seen])), 1e-10)
  # randomForest's node values are the in-bag means that forest_node_values()
  # works out from the draws
  features <- reshape_features(rf_coded_rows(model, train), reshaped$layout)
  values <- forest_node_values(reshaped, features, model$inbag,
                               matrix(model$y))
  used <- reshaped$tables$node_kind != 0L
  expect_lt(max(abs(as_table(values)[used] - reshaped$tables$node_value[used])),
            1e-10)

  # classification: each class's in-bag share in the leaf that a row
  # reaches (leaves from predict(nodes = TRUE)), averaged over the trees
  set.seed(44)
  model <- randomForest::randomForest(cls ~ g + h + a, train, ntree = 20,
                                      keep.inbag = TRUE)
  reshaped <- rf_reshaped(model)
  classes <- model$classes
  onehot <- outer(as.character(train$cls), classes, "==") * 1
  features <- reshape_features(rf_coded_rows(model, train), reshaped$layout)
  values <- forest_node_values(reshaped, features, model$inbag, onehot)
  got <- engine_predictions(reshaped, rf_coded_rows(model, fresh),
                            matrix(0L, nrow(fresh), 20), values)
  train_leaves <- attr(predict(model, train, nodes = TRUE), "nodes")
  fresh_leaves <- attr(predict(model, fresh, nodes = TRUE), "nodes")
  want <- 0
  for (t in 1:20) {
    per_leaf <- rowsum(model$inbag[, t] * onehot, train_leaves[, t])
    share <- per_leaf / rowSums(per_leaf)
    want <- want + share[match(fresh_leaves[, t], rownames(share)), ]
  }
  expect_lt(max(abs(got - want / 20)), 1e-10)
})

test_that("ranger partitions past the 31st level, with missing values, give predict()'s numbers", {
  skip_if_not_installed("ranger", "0.17.0")
  present <- c(1, 2, 5, 31, 33, 38, 40, 45)
  train <- na_rows(300, seed = 51, levels = 45, present = present)
  fresh <- na_rows(100, seed = 52, levels = 45, present = present)
  for (prob in c(FALSE, TRUE)) {
    model <- ranger::ranger(if (prob) cls ~ a + f + o + b else y ~ a + f + o + b,
                            train, num.trees = 15, keep.inbag = TRUE,
                            probability = prob, min.node.size = 3,
                            respect.unordered.factors = "partition", seed = 6,
                            num.threads = 1)
    expect_gt(max(rg_partition_sets(model, "f")), 2^31)
    reshaped <- rg_reshaped(model)
    expect_children_after_parents(reshaped$tables)
    coded <- rg_coded_rows(model, train)
    responses <- if (prob) outer(as.character(train$cls),
                                 colnames(model$predictions), "==") * 1 else
      matrix(train$y)
    bag <- rg_bag(model)
    values <- forest_node_values(reshaped, reshape_features(coded, reshaped$layout),
                                 bag, responses)
    oob <- engine_predictions(reshaped, coded, bag, values)
    seen <- rowSums(bag == 0L) > 0
    expect_lt(max(abs(oob[seen, ] - as.matrix(model$predictions)[seen, ])),
              1e-10)
    new <- engine_predictions(reshaped, rg_coded_rows(model, fresh),
                              matrix(0L, nrow(fresh), 15), values)
    expect_lt(max(abs(new - as.matrix(predict(model, fresh,
                                              num.threads = 1)$predictions))),
              1e-10)
  }
})

test_that("forest_node_values() gives the engine's recomputed values", {
  # random forests inside the data model (any node order, odd codes and
  # counts), without reshaping: stored mode with these values equals the
  # engine's recompute mode
  set.seed(61)
  checked <- 0L
  for (case in 1:150) {
    args <- random_forest_args(TRUE)
    if (args$n_trees < 1L || !all(is.finite(args$response)) ||
        !all(is.finite(args$node_value[1, ]))) next
    args$n_trees <- ncol(args$node_kind)
    tables <- args[node_table_names]
    reshaped <- reshape_forest(tables, args$category_counts,
                               paste0("v", seq_len(args$n_vars)))
    values <- forest_node_values(reshaped, args$features, args$bag_counts,
                                 matrix(args$response))
    stored <- args
    stored$recompute_node_values <- FALSE
    stored$node_value <- as_table(values)
    a <- run_native(args)
    b <- run_native(stored)
    expect_null(b$error)
    expect_equal(b$contributions, a$contributions, tolerance = 1e-12,
                 label = paste("case", case))
    checked <- checked + 1L
  }
  expect_gt(checked, 50L)
})

test_that("forest_node_values() gives a randomForest classification fit's recomputed values", {
  skip_if_not_installed("randomForest")
  d <- mixed_data()
  model <- classification_fits()$formula
  reshaped <- rf_reshaped(model)
  expect_false(reshaped$chained)
  coded <- rf_coded_rows(model, d)
  features <- reshape_features(coded, reshaped$layout)
  onehot <- outer(as.character(model$y), model$classes, "==") * 1
  values <- forest_node_values(reshaped, features, model$inbag, onehot)
  for (k in seq_along(model$classes)) {
    recomputed <- reshaped_contributions(reshaped, coded, model$inbag, TRUE,
                                         onehot[, k])
    stored <- reshaped_contributions(reshaped, coded, model$inbag,
                                     node_value = as_table(values, k))
    expect_equal(stored, recomputed, tolerance = 1e-12,
                 label = model$classes[k])
  }
})
