prior <- matrix(c(2, -4, 6,
                  1, 0, -3), ncol = 2)

no_tree_args <- function(n_trees, recompute, contributions = prior,
                         oob_tree_counts = c(2L, 4L, -1L),
                         n_vars = ncol(contributions)) {
  empty_int <- matrix(integer(0), 0, 0)
  list(n_vars = n_vars, n_obs = nrow(contributions), n_trees = n_trees,
       recompute_node_values = recompute,
       features = matrix(0, nrow(contributions), ncol(contributions)),
       response = numeric(0), left_child = empty_int,
       right_child = empty_int, node_kind = empty_int,
       split_point = matrix(numeric(0), 0, 0),
       node_value = matrix(numeric(0), 0, 0), split_var = empty_int,
       bag_counts = matrix(integer(0), nrow(contributions), 0),
       category_counts = rep(1L, ncol(contributions)),
       oob_tree_counts = oob_tree_counts, contributions = contributions)
}

test_that("with no tree only the division runs", {
  want <- matrix(c(2 / 2, -4 / 4, 6 / -1,
                   1 / 2, 0 / 4, -3 / -1), ncol = 2)
  for (n_trees in c(0L, -3L, -.Machine$integer.max)) {
    for (recompute in c(FALSE, TRUE)) {
      res <- run_native(no_tree_args(n_trees, recompute))
      expect_null(res$error)
      expect_identical(res$contributions, want,
                       label = paste("n_trees", n_trees, "recompute", recompute))
    }
  }
})

test_that("a zero out-of-bag count gives NaN, Inf and -Inf; a negative one flips signs", {
  start <- matrix(c(0, 0, 1,
                    2, 2, -1,
                    -3, -3, 0.5), ncol = 3)
  res <- run_native(no_tree_args(0L, FALSE, contributions = start,
                                 oob_tree_counts = c(0L, -2L, -1L)))
  want <- matrix(c(NaN, -0, -1,
                   Inf, -1, 1,
                   -Inf, 1.5, -0.5), ncol = 3)
  expect_identical(res$contributions, want)
  expect_identical(1 / res$contributions[2, 1], -Inf)   # 0 / -2 is -0
})

test_that("n_obs = 0 scans and divides nothing, in both modes", {
  for (recompute in c(FALSE, TRUE)) {
    args <- forest_a(contributions = prior)
    args$n_obs <- 0L
    args$features <- matrix(0, 0, 2)
    args$bag_counts <- matrix(integer(0), 0, 1)
    args$response <- numeric(0)
    args$oob_tree_counts <- integer(0)
    args$recompute_node_values <- recompute
    res <- run_native(args)
    expect_null(res$error)
    expect_identical(res$contributions, prior)
  }
})

test_that("n_vars <= 0 divides nothing but still reads every out-of-bag count", {
  for (n_vars in c(0L, -1L)) {
    res <- run_native(no_tree_args(0L, FALSE, n_vars = n_vars))
    expect_null(res$error)
    expect_identical(res$contributions, prior)

    args <- no_tree_args(0L, FALSE, n_vars = n_vars, oob_tree_counts = 2L)
    e <- expect_engine_error(args, "index out of bounds",
                             "Rcpp::index_out_of_bounds")
    expect_identical(run_native(args)$contributions, prior)
  }
  # n_vars = 1 divides column 0 only
  res <- run_native(no_tree_args(0L, FALSE, n_vars = 1L))
  expect_identical(res$contributions,
                   cbind(prior[, 1] / c(2, 4, -1), prior[, 2]))
})

test_that("what the matrix holds on entry is divided with the new sums", {
  start <- matrix(c(1, 2, 3, 4,
                    10, 20, 30, 40), ncol = 2)
  args <- forest_a(contributions = start)
  args$oob_tree_counts <- c(2L, 4L, 1L, 1L)
  want <- matrix(c((1 - 6) / 2, (2 + 6) / 4, 3 + 6, 4,
                   10 / 2, (20 - 4) / 4, 30 + 4, 40), ncol = 2)
  expect_identical(run_native(args)$contributions, want)
  expect_identical(ref_rec_tree(args)$contributions, want)
})

test_that("a root value that is not finite makes column 0 NaN", {
  for (root in c(Inf, -Inf, NaN)) {
    args <- forest_a()
    args$node_value[1, 1] <- root
    res <- run_native(args)$contributions
    # rows 0 to 2 are out of bag; row 3 is not
    expect_true(all(is.nan(res[1:3, 1])), label = paste("root", root))
    expect_identical(res[, 2], c(0, -4, 4, 0))
    expect_identical(res[4, 1], 0)
  }
  # recomputing: an infinite response among the draws makes the root Inf
  args <- forest_r(recompute = TRUE)
  args$response[5] <- Inf
  res <- run_native(args)$contributions
  expect_true(all(is.nan(res[c(1, 2, 7), 1])))
  expect_identical(res[c(3:6), ], matrix(0, 4, 2))
  expect_identical(res[2, 2], -Inf)   # node 4 has no draw: 0 - Inf
})

test_that("a tree with no out-of-bag row adds nothing", {
  tree_c <- list(split_node(0, 0, 1, 2, value = 5), leaf_node(-50),
                 leaf_node(50))
  for (recompute in c(FALSE, TRUE)) {
    alone <- forest_args(list(tree_a()), features_a,
                         bag_counts = c(0L, 0L, 0L, 2L), recompute = recompute,
                         response = c(1, 2, 3, 4),
                         oob_tree_counts = c(1L, 1L, 1L, 1L))
    with_c <- forest_args(list(tree_a(), tree_c), features_a,
                          bag_counts = c(0L, 0L, 0L, 2L, 1L, 2L, -1L, 1L),
                          recompute = recompute, response = c(1, 2, 3, 4),
                          oob_tree_counts = c(1L, 1L, 1L, 1L))
    expect_identical(run_native(with_c)$contributions,
                     run_native(alone)$contributions)
  }
  expect_identical(run_native(with_c)$contributions,
                   ref_rec_tree(with_c)$contributions)
})

test_that("in-bag draws may fill the whole in-bag list", {
  # recomputing, row 3 drawn n_obs = 4 times: root (8 + 8 + 8 + 8) / 4 = 8;
  # node 1 gets the four draws (8), node 2 and its leaves none (+0)
  args <- forest_args(list(tree_a()), features_a,
                      bag_counts = c(0L, 0L, 0L, 4L), recompute = TRUE,
                      response = c(1, 2, 3, 8),
                      oob_tree_counts = c(1L, 1L, 1L, 1L))
  res <- run_native(args)
  expect_null(res$error)
  expect_identical(res$contributions,
                   matrix(c(0, -8, -8, 0, 0, 0, 0, 0), ncol = 2))
})

# Partial results after a bounds test fails inside the engine

test_that("a short oob_tree_counts fails at row j with rows before j divided", {
  args <- forest_a()
  args$oob_tree_counts <- c(2L, 4L)
  res <- run_native(args)
  expect_identical(conditionMessage(res$error), "index out of bounds")
  expect_identical(class(res$error), cpp_error_class("Rcpp::index_out_of_bounds"))
  want <- rbind(expected_a[1, ] / 2, expected_a[2, ] / 4, expected_a[3:4, ])
  expect_identical(res$contributions, want)
  ref <- ref_rec_tree(args)
  expect_s3_class(ref$error, "ref_index_out_of_bounds")
  expect_identical(ref$contributions, want)
})

test_that("a short response fails in the scan of the first tree that needs it", {
  # tree 0 draws rows 2, 3 and 4 only; tree 1 draws row 6, past the response
  args <- forest_args(list(tree_r(), tree_r()), features_r,
                      bag_counts = c(bag_r,
                                     0L, 0L, 1L, -1L, -1L, -1L, 1L),
                      recompute = TRUE, response = response_r[1:5],
                      oob_tree_counts = rep(2L, 7))
  res <- run_native(args)
  expect_identical(conditionMessage(res$error), "index out of bounds")
  expect_identical(class(res$error), cpp_error_class("Rcpp::index_out_of_bounds"))
  # the credits of tree 0, undivided; tree 1 is never walked
  expect_identical(res$contributions, expected_r_recompute)
  expect_identical(ref_rec_tree(args)$contributions, expected_r_recompute)

  # the same short response is never read in stored mode
  args$recompute_node_values <- FALSE
  res <- run_native(args)
  expect_null(res$error)
  # rows 0 and 1 are out of bag in both trees, row 6 in tree 0 only
  want <- matrix(c((1 + 1) / 2, (2 + 2) / 2, 0, 0, 0, 0, 2 / 2,
                   0, (5 + 5) / 2, 0, 0, 0, 0, 2 / 2), ncol = 2)
  expect_identical(res$contributions, want)
})

test_that("a short category_counts fails at a split node and keeps earlier credits", {
  # tree 0: x0 <= 2 ? leaf 1 : leaf 2, root value 0, every row out of bag
  # tree 1: tree A, every row out of bag; its node 2 splits on variable 1,
  # which category_counts (of length 1) does not cover
  tree_0 <- list(split_node(0, 2, 1, 2, value = 0), leaf_node(1),
                 leaf_node(2))
  args <- forest_args(list(tree_0, tree_a()), features_a,
                      bag_counts = rep(0L, 8), category_counts = 1L)
  expect_identical(args$oob_tree_counts, rep(2L, 4))
  res <- run_native(args)
  expect_identical(conditionMessage(res$error), "index out of bounds")
  expect_identical(class(res$error), cpp_error_class("Rcpp::index_out_of_bounds"))
  # tree 0: rows 0 to 2 go right (+2), row 3 left (+1); tree 1: rows 0 and 3
  # reach node 1 (-6), then rows 1 and 2 reach node 2 (+6), which fails
  # after crediting them; nothing is divided
  want <- matrix(c(2 - 6, 2 + 6, 2 + 6, 1 - 6,
                   0, 0, 0, 0), ncol = 2)
  expect_identical(res$contributions, want)
  ref <- ref_rec_tree(args)
  expect_s3_class(ref$error, "ref_index_out_of_bounds")
  expect_identical(ref$contributions, want)
})
