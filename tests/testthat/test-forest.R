test_that("stored node-value tables follow the nodes into the reshaped rows", {
  # two trees of three fit rows; the first tree's split (row 0) became a
  # chain of two links (rows 0 and 1), its children moved to rows 2 and 3;
  # row 3 of the second tree stands for no node
  origin <- matrix(c(0L, 0L, 1L, 2L, 0L, 1L, 2L, -1L), 4, 2)
  values <- list(matrix(c(10, 11, 12, 20, 21, 22), 3, 2),
                 matrix(c(1, 2, 3, 4, 5, 6), 3, 2))
  moved <- lapply(values, reshaped_values, reshaped = list(origin = origin))
  expect_identical(moved[[1]], matrix(c(10, 10, 11, 12, 20, 21, 22, 0), 4, 2))
  expect_identical(moved[[2]], matrix(c(1, 1, 2, 3, 4, 5, 6, 0), 4, 2))
  # unchanged rows: the tables themselves
  same <- list(origin = row(values[[1]]) - 1L)
  expect_identical(reshaped_values(values[[1]], same), values[[1]])
})

test_that("root values are the stored root or the mean in-bag response", {
  expect_identical(root_values(two_split_bundle()$forest), matrix(10, 1, 1))
  forest <- two_class_bundle()$forest
  expect_equal(unname(root_values(forest)), matrix(c(0.25, 0.75), 1))
  # a tree that no row was drawn into has values 0
  forest$bag <- matrix(0L, 6, 1)
  desc <- list(trees = forest$trees, category_counts = c(1L, 1L),
               predictors = list(names = c("x1", "x2")))
  forest$values <- forest_node_values(reshape_model_trees(desc),
                                      matrix(0, 6, 2), forest$bag,
                                      cbind(c(1, 0, 0, 0, 0, 0),
                                            c(0, 1, 1, 1, 0, 0)))
  expect_identical(unname(root_values(forest)), matrix(0, 1, 2))
})
