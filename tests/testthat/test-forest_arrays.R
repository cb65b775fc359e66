test_that("the constructor stores every engine input with its storage type", {
  arrays <- two_split_bundle()
  types <- c(n_vars = "integer", n_obs = "integer", n_trees = "integer",
             recompute_node_values = "logical", features = "double",
             response = "double", left_child = "integer",
             right_child = "integer", node_kind = "integer",
             split_point = "double", node_value = "double",
             split_var = "integer", bag_counts = "integer",
             category_counts = "integer", oob_tree_counts = "integer")
  for (name in names(types)) {
    expect_identical(typeof(arrays[[name]]), types[[name]], label = name)
  }
  expect_identical(c(arrays$n_vars, arrays$n_obs, arrays$n_trees),
                   c(2L, 3L, 1L))
  expect_invisible(validate_forest_arrays(arrays))
  expect_invisible(validate_forest_arrays(two_class_bundle()))
})

test_that("the validator rejects arrays the engine cannot trust", {
  change <- function(bundle, ...) {
    edits <- list(...)
    for (name in names(edits)) bundle[[name]] <- edits[[name]]
    bundle
  }
  arrays <- two_split_bundle()
  classes <- two_class_bundle()
  categorical <- change(arrays, category_counts = c(2L, 1L),
                        features = cbind(x1 = c(0, 1, 1), x2 = c(0.9, 0.1, 0.9)))
  cases <- list(
    list(unclass(arrays), "forest arrays: not built by new_forest_arrays()."),
    list(change(arrays, n_trees = 1.5), "forest arrays: `n_trees` must be one non-negative integer."),
    list(change(arrays, recompute_node_values = NA), "forest arrays: `recompute_node_values` must be TRUE or FALSE."),
    list(change(arrays, features = matrix(1L, 3, 2)), "forest arrays: `features` must be a double matrix."),
    list(change(arrays, bag_counts = matrix(0L, 2, 1)), "forest arrays: `bag_counts` is 2 x 1, not 3 x 1."),
    list(change(arrays, node_value = matrix(0, 4, 1)), "forest arrays: `node_value` is 4 x 1, not 5 x 1."),
    list(change(arrays, response = numeric(2)), "forest arrays: `response` must be a double vector of length 3."),
    list(change(arrays, category_counts = c(1L, 0L)), "forest arrays: `category_counts` must be 1 or a level count."),
    list(change(arrays, features = cbind(x1 = c(0.2, NA, 0.9), x2 = 1:3 + 0)), "forest arrays: `features` has missing values."),
    list(change(categorical, features = cbind(x1 = c(0, 2, 1), x2 = 1:3 + 0)), "forest arrays: categorical column 0 of `features` holds values that are not 0-based level codes."),
    list(change(arrays, left_child = matrix(c(5L, -1L, 3L, -1L, -1L))), "forest arrays: `left_child` links a split node outside the node rows."),
    list(change(arrays, right_child = matrix(c(2L, -1L, -1L, -1L, -1L))), "forest arrays: `right_child` links a split node outside the node rows."),
    list(change(arrays, split_var = matrix(c(0L, -1L, 2L, -1L, -1L))), "forest arrays: `split_var` names a variable outside 0..1."),
    list(change(categorical, split_point = matrix(c(2.5, 0, 0.5, 0, 0))), "forest arrays: a categorical split point is not a bit set of 31 bits."),
    list(change(categorical, split_point = matrix(c(2^31, 0, 0.5, 0, 0))), "forest arrays: a categorical split point is not a bit set of 31 bits."),
    list(change(arrays, split_point = matrix(c(0.5, 0, NA, 0, 0))), "forest arrays: a threshold split point is missing."),
    list(change(classes, bag_counts = matrix(c(3L, 3L, 1L, 1L, 0L, 0L))), "forest arrays: a tree has more in-bag draws than rows."),
    list(change(classes, response = c(1, 2, 3, 2, 0, 0)), "forest arrays: `response` must hold class codes 0..2."),
    list(change(classes, recompute_node_values = FALSE), "forest arrays: class probabilities need `recompute_node_values = TRUE`."),
    list(change(arrays, explained = c(1L, 1L, 2L)), "forest arrays: `explained` must be distinct rows of `features`."),
    list(change(arrays, explained = 4L), "forest arrays: `explained` must be distinct rows of `features`."),
    list(change(arrays, oob_tree_counts = c(1L, 2L, 1L)), "forest arrays: `oob_tree_counts` must count each explained row's out-of-bag trees."),
    list(change(arrays, x = arrays$x[1:2, ]), "forest arrays: `x` must be a data frame with one row per explained row."),
    list(change(arrays, x = rev(arrays$x)), "forest arrays: `x` and `features` must name the same variables.")
  )
  for (case in cases) {
    expect_error(validate_forest_arrays(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("root values are the stored root or the mean in-bag response", {
  expect_identical(root_values(two_split_bundle(), matrix(0, 3, 1)),
                   matrix(10, 1, 1))
  arrays <- two_class_bundle()
  responses <- cbind(a = arrays$response == 1, b = arrays$response == 2) + 0
  expect_equal(unname(root_values(arrays, responses)), matrix(c(0.25, 0.75), 1))
  arrays$bag_counts[] <- c(-1L, -1L, -1L, -1L, 0L, 0L)
  expect_identical(unname(root_values(arrays, responses)), matrix(0, 1, 2))
})
