test_that("the engine matches the plain R computation bit for bit", {
  set.seed(31337)
  n_cases <- 200L
  moved <- 0L
  for (case in seq_len(n_cases)) {
    recompute <- case %% 2L == 0L
    args <- random_forest_args(recompute)
    want <- ref_rec_tree(args)
    expect_null(want$error)
    got <- run_native(args)
    expect_null(got$error)
    expect_same_bits(got$contributions, want$contributions)
    # Many filler rows in the node tables, so that the tree's nodes are far
    # more than its rows: the walk then reads the tables directly instead of
    # gathering or laying out each tree's nodes first.
    padded <- run_native(pad_node_tables(args, 1000L))
    expect_null(padded$error)
    expect_same_bits(padded$contributions, want$contributions)
    if (!identical(want$contributions, args$contributions)) moved <- moved + 1L
  }
  # the cases are not vacuous: most of them change the matrix
  expect_gt(moved, n_cases / 2)
})

test_that("after a failed bounds test the engine keeps what the reference keeps", {
  # category_counts, oob_tree_counts or response cut short: the walk fails at
  # a split node, the averaging at a row, or the scan at a draw
  set.seed(777)
  failures <- 0L
  for (case in 1:150) {
    args <- random_forest_args(recompute = case %% 2L == 0L)
    cut <- sample(c("category_counts", "oob_tree_counts", "response"), 1)
    keep <- sample.int(length(args[[cut]]), 1) - 1L
    args[[cut]] <- args[[cut]][seq_len(keep)]
    want <- ref_rec_tree(args)
    got <- run_native(args)
    expect_identical(is.null(got$error), is.null(want$error),
                     label = paste("case", case, "cut", cut))
    if (!is.null(got$error)) {
      failures <- failures + 1L
      expect_identical(conditionMessage(got$error), "index out of bounds")
      expect_identical(class(got$error),
                       cpp_error_class("Rcpp::index_out_of_bounds"))
    }
    expect_same_bits(got$contributions, want$contributions)
  }
  expect_gt(failures, 50L)
})

test_that("trees walked row by row and by runs of rows match the reference bit for bit", {
  # Stored node values, nodes stored after their parents (as the
  # converters store them, so that the engine lays each tree out) and
  # enough rows that large runs of rows are divided at the top of deep trees
  # and small ones go down row by row; in a third of the cases
  # category_counts is cut short, so that a tree fails to be laid out and is
  # walked from the tables after the laid-out ones, failing or not as the
  # reference does. Tables padded to the size of tree that is laid out.
  set.seed(4242)
  walked <- 0L
  for (case in 1:40) {
    args <- pad_for_layout(random_forest_args(
      FALSE, n_obs = sample(900:1200, 1), n_trees = sample(1:4, 1),
      depths = 2:8, shuffle = case %% 5L == 0L))
    if (case %% 3L == 0L) {
      args$category_counts <- args$category_counts[
        seq_len(sample.int(length(args$category_counts), 1) - 1L)]
    }
    want <- ref_rec_tree(args)
    got <- run_native(args)
    expect_identical(is.null(got$error), is.null(want$error),
                     label = paste("case", case))
    expect_same_bits(got$contributions, want$contributions)
    if (is.null(want$error) && any(args$node_kind == -3L)) walked <- walked + 1L
  }
  expect_gt(walked, 20L)
})

test_that("a call that fails after laid-out trees keeps their sums", {
  # The last tree's bag counts or root value are missing: the call fails
  # before that tree, leaving what a call of the trees before it leaves
  # before its division (a division by 1 here).
  cut_last <- list(
    bag_counts = function(a) a$bag_counts[, -a$n_trees, drop = FALSE],
    node_value = function(a) a$node_value[, -a$n_trees, drop = FALSE])
  set.seed(515)
  for (what in names(cut_last)) {
    for (case in 1:10) {
      args <- pad_for_layout(random_forest_args(
        FALSE, n_obs = sample(900:1200, 1), n_trees = sample(2:4, 1),
        depths = 2:6, shuffle = FALSE))
      fewer <- args
      fewer$n_trees <- args$n_trees - 1L
      fewer$oob_tree_counts[] <- 1L
      args[[what]] <- cut_last[[what]](args)
      got <- run_native(args)
      expect_identical(conditionMessage(got$error), "index out of bounds")
      expect_same_bits(got$contributions, run_native(fewer)$contributions)
    }
  }
})

test_that("rows too many to copy row by row are walked in place alike", {
  # Past 2^22 cells of features and contributions the laid-out walk works on
  # the matrices themselves: rows do not interact, so the first rows come
  # out as from a call on those rows alone.
  set.seed(99)
  tree <- random_tree(matrix(runif(50), 50, 1), 1L, max_depth = 6,
                      shuffle = FALSE)
  small <- 2000L
  big <- 2^21 + 10
  features <- matrix(runif(big), big, 1)
  args <- pad_for_layout(forest_args(list(tree, tree), features,
                                     bag_counts = matrix(0L, big, 2)))
  head_args <- pad_for_layout(forest_args(
    list(tree, tree), features[seq_len(small), , drop = FALSE],
    bag_counts = matrix(0L, small, 2)))
  got <- run_native(args)
  expect_null(got$error)
  want <- run_native(head_args)
  expect_same_bits(got$contributions[seq_len(small), , drop = FALSE],
                   want$contributions)
  expect_same_bits(want$contributions, ref_rec_tree(head_args)$contributions)
})

test_that("baseline plus contributions gives the out-of-bag prediction", {
  # With oob_tree_counts equal to the true counts and a zero start, the row
  # sums of the contributions plus the mean root value over a row's
  # out-of-bag trees equal the mean of the leaf values it reaches.
  set.seed(4242)
  for (case in 1:40) {
    args <- random_forest_args(recompute = case %% 2L == 0L)
    args$node_value[!is.finite(args$node_value)] <- 1
    args$response[!is.finite(args$response)] <- 1
    n_trees <- max(args$n_trees, 0L)
    oob <- args$bag_counts[, seq_len(n_trees), drop = FALSE] == 0L
    args$oob_tree_counts <- pmax(as.integer(rowSums(oob)), 1L)
    args$contributions[] <- 0
    got <- run_native(args)$contributions

    # leaf reached and root value per tree, by the reference walk; when
    # recomputing, a node's value is the mean response of the in-bag draws
    # that reach it
    mean_response <- function(rows) {
      if (length(rows) == 0) 0 else mean(args$response[rows])
    }
    for (i in seq_len(args$n_obs)) {
      trees <- which(oob[i, ])
      if (length(trees) == 0) next
      pred <- 0
      base <- 0
      for (t in trees) {
        leaf <- ref_leaves(args, t, i)
        if (args$recompute_node_values) {
          in_bag <- rep(seq_len(args$n_obs), pmax(args$bag_counts[, t], 0L))
          same_leaf <- ref_leaves(args, t, in_bag) == leaf
          root <- mean_response(in_bag)
          leaf_value <- mean_response(in_bag[same_leaf])
        } else {
          root <- args$node_value[1, t]
          leaf_value <- args$node_value[leaf + 1, t]
        }
        pred <- pred + leaf_value
        base <- base + root
      }
      expect_equal(sum(got[i, ]) + base / length(trees),
                   pred / length(trees), tolerance = 1e-9)
    }
  }
})

test_that("contributions that are also the node values are read as they are at each visit", {
  # Node 0 splits on x <= 0.5 into node 1 (split on x <= 0.25 into leaves 3
  # and 4) and leaf 2. The one matrix is both node_value and contributions,
  # so a credit to row r changes the value of node r for later visits:
  # node 3 is read as 5 (7 after row 3's credit of -2), node 2 as 11.
  values <- matrix(c(10, 8, 12, 7, 9), ncol = 1)
  args <- forest_args(
    list(list(split_node(0, 0.5, 1, 2), split_node(0, 0.25, 3, 4),
              leaf_node(0), leaf_node(0), leaf_node(0))),
    features = matrix(c(0.1, 0.9, 0.3, 0.2, 0.9), ncol = 1),
    bag_counts = rep(0L, 5)
  )
  args$node_value <- values
  args$contributions <- values
  call_rec_tree(args)
  expect_identical(values, matrix(c(5, 9, 11, 2, 10), ncol = 1))
})
