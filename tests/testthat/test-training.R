test_that("training rows without names are checked against the stored leaves", {
  # randomForest regression stores its node values, so the rows are not
  # needed for them; shuffled rows with automatic row names (and no
  # response column) must still be refused, not explained as if they were
  # the fitted rows.
  d <- mixed_data()
  fits <- regression_fits()
  x <- d[predictor_names]
  set.seed(3)
  shuffled <- x[sample(nrow(x)), ]
  row.names(shuffled) <- NULL
  other <- mixed_data(seed = 2)[predictor_names]
  for (model in fits[c("formula", "xy")]) {
    fc <- feature_contributions(model, x)
    expect_lt(max(abs(fc$prediction - model$predicted)), 1e-10)
    for (rows in list(shuffled, other)) {
      expect_error(feature_contributions(model, rows),
                   "miss the model's own leaf values", class = "kestrune_error")
      expect_error(prepare_forest(model, rows),
                   "prepare_forest: `data` does not hold the rows",
                   fixed = TRUE)
    }
  }
})

test_that("the leaf check of stored values walks the fewest trees that hold enough leaves, and still refuses other rows", {
  d <- mixed_data()
  model <- regression_fits()$xy
  x <- d[predictor_names]
  forest <- prepare_forest(model, x)
  features <- forest$training$features
  splits <- colSums(forest$trees$node_kind == -3L)
  # trees walked for a given number of leaves wanted: the first trees whose
  # leaves (splits + 1) reach it, one at least, ten at most
  for (wanted in c(1, splits[1] + 1, splits[1] + 2, sum(splits[1:3]) + 3, 1e6)) {
    reach <- which(cumsum(splits[1:10] + 1) >= wanted)
    expect_identical(Kestrune:::sampled_trees(forest, 10L, wanted),
                     seq_len(if (length(reach)) reach[1] else 10L))
  }
  set.seed(4)
  swapped <- sample(nrow(x), 60)
  partly <- seq_len(nrow(x))
  partly[swapped] <- swapped[c(2:60, 1)]
  for (n_leaves in c(1L, 2000L)) {
    check <- function(rows) {
      with_caller("f", Kestrune:::check_sampled_leaves(forest, features[rows, , drop = FALSE],
                                      model$y, n_leaves = n_leaves))
    }
    expect_silent(check(seq_len(nrow(x))))
    for (rows in list(rev(seq_len(nrow(x))), partly)) {
      expect_error(check(rows), "f: `data` does not hold the rows",
                   fixed = TRUE)
    }
  }
})

test_that("ranger regression node values from the stored leaf means are the draws' means, and every leaf is checked", {
  ns <- asNamespace("Kestrune")
  model <- rg_fits()[["regression partition"]]
  train <- rg_data()
  desc <- with_caller("f", ns$describe_model(model))
  reshaped <- ns$reshape_model_trees(desc)
  forest <- ns$new_kestrune_forest(desc, reshaped)
  rows <- with_caller("f", ns$code_rows(train, desc$predictors, "data"))
  features <- ns$engine_features(forest, ns$coded_matrix(rows$columns, rows$kept))
  leaves <- ns$draw_leaves(reshaped$tables, features, forest$bag,
                           reshaped$layout$category_counts)
  means <- ns$stored_leaf_columns(desc$leaf_values, reshaped, desc$tree_sizes)
  # each tree's column holds its stored leaf values at its leaves, in order
  for (t in c(1L, 30L)) {
    column <- means(t)
    expect_identical(column[!is.na(column)], desc$leaf_values[[1]][[t]])
    expect_true(all(reshaped$fit_links$node_kind[!is.na(column), t] != -3L))
  }
  from_means <- ns$forest_node_values(reshaped, features, forest$bag,
                                      matrix(train$y), leaves = leaves,
                                      leaf_values = list(means))
  from_sums <- ns$forest_node_values(reshaped, features, forest$bag,
                                     matrix(train$y))
  expect_lt(max(abs(from_means[[1]] - from_sums[[1]])), 1e-12)
  check <- function(response, means) {
    with_caller("f", ns$check_leaf_means(leaves, reshaped, forest$bag, response, means))
  }
  expect_silent(check(train$y, means))
  # one response value off, or one stored mean off: the trees where it
  # counts are named, however few
  drawn_in <- sum(forest$bag[7, ] > 0L)
  off <- train$y
  off[7] <- off[7] + 0.5
  expect_error(check(off, means), paste0("differ from the model's own in ",
                                         drawn_in, " of 30 trees"),
               fixed = TRUE)
  changed <- function(t) {
    column <- means(t)
    if (t == 4L) {
      leaf <- which(!is.na(column))[2]
      column[leaf] <- column[leaf] + 1e-6
    }
    column
  }
  expect_error(check(train$y, changed), "differ from the model's own in 1 of 30 trees",
               fixed = TRUE)
  # stored values that are not one per leaf are not used
  short <- desc$leaf_values
  short[[1]][[5]] <- short[[1]][[5]][-1]
  for (stored in list(short, list(desc$leaf_values[[1]][-1]))) {
    expect_null(ns$stored_leaf_columns(stored, reshaped, desc$tree_sizes))
  }
})
