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
    if (identical(dim(reshaped$tables$node_kind), dim(tables$node_kind))) {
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
               "factor of 53 levels", class = "kestrune_error")
})
