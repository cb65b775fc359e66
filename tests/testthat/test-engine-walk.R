test_that("stored node values: each increment goes to the parent's split variable", {
  args <- forest_a()
  res <- run_native(args)
  expect_null(res$error)
  expect_null(res$value)
  expect_identical(res$contributions, expected_a)
  # the reference reads the same off the same tree
  expect_identical(ref_rec_tree(args)$contributions, expected_a)
})

test_that("every node kind but -3 ends the walk", {
  for (kind in c(-1L, 0L, 1L, -2L, 3L, NA_integer_)) {
    args <- forest_a()
    args$node_kind[3, 1] <- kind      # node 2 becomes terminal
    want <- expected_a
    want[2:3, 2] <- 0                 # rows 1 and 2 stop at node 2
    expect_identical(run_native(args)$contributions, want,
                     label = paste("node kind", kind))
  }
  # a terminal root: only the root's own increment of zero
  args <- forest_a()
  args$node_kind[1, 1] <- -1L
  expect_identical(run_native(args)$contributions, matrix(0, 4, 2))
})

test_that("stored mode reads neither the response nor the in-bag counts", {
  args <- forest_a()
  args$response <- numeric(0)
  expect_identical(run_native(args)$contributions, expected_a)
  args$bag_counts[4, 1] <- .Machine$integer.max
  expect_identical(run_native(args)$contributions, expected_a)
})

test_that("two trees are summed and divided by the out-of-bag counts", {
  # tree B: root value 1, x1 <= 0.5 ? leaf -2 : leaf 3
  tree_b <- list(split_node(1, 0.5, 1, 2, value = 1), leaf_node(-2),
                 leaf_node(3))
  args <- forest_args(list(tree_a(), tree_b), features_a,
                      bag_counts = c(0L, 0L, 0L, 2L,
                                     0L, 1L, 0L, 0L))
  expect_identical(args$oob_tree_counts, c(2L, 1L, 2L, 1L))
  # tree B sends rows 0, 2 and 3 right: col 1 += 3 - 1 = 2
  want <- matrix(c(-6 / 2, 6, 6 / 2, 0,
                   2 / 2, -4, (4 + 2) / 2, 2), ncol = 2)
  expect_identical(run_native(args)$contributions, want)
  expect_identical(ref_rec_tree(args)$contributions, want)
})

test_that("recomputed node values are means over the in-bag draws", {
  args <- forest_r(recompute = TRUE)
  expect_identical(run_native(args)$contributions, expected_r_recompute)
  expect_identical(ref_rec_tree(args)$contributions, expected_r_recompute)
  # the stored values are not read when recomputing
  args <- forest_r(recompute = TRUE, values = rep(NaN, 5))
  expect_identical(run_native(args)$contributions, expected_r_recompute)
  # and in stored mode the response and in-bag draws play no part
  args <- forest_r(recompute = FALSE)
  expect_identical(run_native(args)$contributions, expected_r_stored)
  expect_identical(ref_rec_tree(args)$contributions, expected_r_stored)
})

test_that("a row drawn three times counts three times", {
  # Had row 2 counted once: root (1 + 7 + 10) / 3 = 6, node 1 (1 + 7) / 2 = 4,
  # row 0 would get -2. With the count 3 it gets 2.5 - 4.
  res <- run_native(forest_r(recompute = TRUE))
  expect_identical(res$contributions[1, 1], -1.5)
  # drawing row 3 (response 7) twice as well: root 27 / 6 = 4.5,
  # node 1 (1 + 1 + 1 + 7 + 7) / 5 = 3.4
  bag <- bag_r
  bag[4] <- 2L
  res <- run_native(forest_r(recompute = TRUE, bag_counts = bag))
  expect_identical(res$contributions[1, 1], (1 + 1 + 1 + 7 + 7) / 5 - 27 / 6)
  expect_identical(res$contributions[2, 1], 10 - 27 / 6)
})

test_that("a node reached by out-of-bag rows but no draw has the value +0", {
  res <- run_native(forest_r(recompute = TRUE))
  expect_identical(res$contributions[2, 2], -10)
  # with no draw anywhere, every node is 0 and nothing moves
  bag <- ifelse(bag_r > 0L, -1L, bag_r)
  res <- run_native(forest_r(recompute = TRUE, bag_counts = bag))
  expect_same_bits(res$contributions, matrix(0, 7, 2))
})

test_that("a negative bag count keeps a row out of both lists", {
  # row 5 has the count -1 and the response 1000; any other negative count
  # gives the same, and in stored mode the row gets no credit either
  for (count in c(-1L, -7L, NA_integer_)) {
    bag <- bag_r
    bag[6] <- count
    args <- forest_r(recompute = TRUE, bag_counts = bag)
    expect_identical(run_native(args)$contributions, expected_r_recompute,
                     label = paste("count", count))
    args$recompute_node_values <- FALSE
    expect_identical(run_native(args)$contributions, expected_r_stored,
                     label = paste("count", count))
  }
})

test_that("increments and sums keep the sign of zero", {
  # root value +0 split on variable 1; the left leaf is -0, the right +0.
  # Starting from -0 everywhere: column 0 gets the root's +0 - +0 = +0, so
  # -0 + +0 = +0; row 0 gets -0 - +0 = -0 in column 1 and keeps -0 there,
  # row 1 gets +0 - +0 = +0 and ends at +0.
  args <- forest_args(list(list(split_node(1, 0, 1, 2, value = 0),
                                leaf_node(-0), leaf_node(0))),
                      features = matrix(c(5, 5, -1, 1), 2),
                      bag_counts = c(0L, 0L),
                      contributions = matrix(-0, 2, 2))
  res <- run_native(args)
  expect_same_bits(res$contributions, matrix(c(0, 0, -0, 0), 2))
  expect_identical(1 / res$contributions[1, 2], -Inf)
  expect_same_bits(ref_rec_tree(args)$contributions, res$contributions)
})

test_that("a chain 200,000 nodes deep is walked to its end", {
  depth <- 200000L
  n_nodes <- 2L * depth + 1L
  set.seed(20240611)
  values <- round(rnorm(n_nodes, sd = 3), 3)
  # node k sends the row (x = 0 <= 1) left to node k + 1; its right child is
  # a leaf of its own at row depth + 1 + k; node `depth` is the last leaf
  args <- chain_args(depth, values)
  res <- run_native(args)
  expect_null(res$error)
  # the increments of the path, added one after another from the root down
  want <- 0 + (values[1] - values[1])
  for (k in seq_len(depth)) want <- want + (values[k + 1] - values[k])
  expect_identical(res$contributions[1, 1], want)
  expect_equal(res$contributions[1, 1], values[depth + 1] - values[1],
               tolerance = 1e-6)
})
