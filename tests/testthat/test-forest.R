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
