with_args <- function(args, ...) {
  changes <- list(...)
  for (name in names(changes)) args[name] <- list(changes[[name]])
  args
}

matrix_args <- c("features", "left_child", "right_child", "node_kind",
                 "split_point", "node_value", "split_var", "bag_counts",
                 "contributions")
vector_args <- c("response", "category_counts", "oob_tree_counts")
scalar_args <- c("n_vars", "n_obs", "n_trees", "recompute_node_values")

test_that("the call returns NULL and fills a double matrix in place", {
  args <- forest_a()
  cm <- matrix(0, 4, 2)
  alias <- cm
  holder <- list(m = cm)
  env <- new.env()
  env$m <- cm
  args$contributions <- cm
  expect_null(call_engine(args))
  expect_identical(cm, expected_a)
  expect_identical(alias, expected_a)
  expect_identical(holder$m, expected_a)
  expect_identical(env$m, expected_a)
})

test_that("a contributions matrix of another storage type is refused", {
  # A coerced copy would take the results and be dropped, so the call must
  # fail instead of returning NULL as if it had worked; the type test comes
  # before the matrix test and before every other argument.
  refused <- list(
    list("integer zeros", matrix(0L, 4, 2)),
    list("integer values", matrix(1:8, 4, 2)),
    list("logical", matrix(FALSE, 4, 2)),
    list("logical with NA", matrix(c(TRUE, NA), 4, 2)),
    list("complex", matrix(0 + 0i, 4, 2)),
    list("raw", matrix(as.raw(0), 4, 2)),
    list("integer, without dimensions", integer(8))
  )
  for (case in refused) {
    for (n_vars in list(2L, 1:2)) {
      start <- case[[2]]
      before <- fresh_copy(start)
      args <- forest_a()
      args$contributions <- start
      args$n_vars <- n_vars
      e <- engine_error(args)
      expect_s3_class(e, "error")
      expect_identical(conditionMessage(e), "not compatible with requested type",
                       label = case[[1]])
      expect_identical(class(e), cpp_error_class("Rcpp::not_compatible"),
                       label = case[[1]])
      expect_identical(start, before, label = case[[1]])
    }
  }
})

conversion_errors <- c(
  # scalars: the length test comes first
  list(
    list("n_vars of length 2", list(n_vars = 1:2),
         "expecting a single value", "Rcpp::not_compatible"),
    list("n_obs of length 0", list(n_obs = integer(0)),
         "expecting a single value", "Rcpp::not_compatible"),
    list("n_trees of length 3", list(n_trees = c(1, 1, 1)),
         "expecting a single value", "Rcpp::not_compatible"),
    list("recompute_node_values = logical(0)",
         list(recompute_node_values = logical(0)),
         "expecting a single value", "Rcpp::not_compatible"),
    list("recompute_node_values = \"a\"", list(recompute_node_values = "a"),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("n_vars = \"2\"", list(n_vars = "2"),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("n_trees as a list of one", list(n_trees = list(1L)),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("a character vector of length 2 as n_obs", list(n_obs = c("a", "b")),
         "expecting a single value", "Rcpp::not_compatible"),
    # matrices and vectors
    list("features as a plain double vector", list(features = c(3, 7, 7, 1)),
         "not a matrix", "Rcpp::not_a_matrix"),
    list("features as a character matrix",
         list(features = matrix(as.character(features_a), 4)),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("features as a data frame", list(features = as.data.frame(features_a)),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("node_kind as a 3-d array", list(node_kind = array(-1L, c(5, 1, 1))),
         "not a matrix", "Rcpp::not_a_matrix"),
    list("response as a list", list(response = list(1, 2, 3, 4)),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("category_counts as a function", list(category_counts = sum),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("oob_tree_counts as character", list(oob_tree_counts = c("1", "1")),
         "not compatible with requested type", "Rcpp::not_compatible"),
    # the last argument is converted first
    list("contributions not a matrix and n_vars of length 2",
         list(contributions = numeric(8), n_vars = 1:2),
         "not a matrix", "Rcpp::not_a_matrix"),
    list("a character features and n_vars of length 2",
         list(features = matrix("a", 4, 2), n_vars = 1:2),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("a plain features and a character oob_tree_counts",
         list(features = c(3, 7, 7, 1), oob_tree_counts = "1"),
         "not compatible with requested type", "Rcpp::not_compatible"),
    list("split_var not a matrix and node_kind character",
         list(split_var = c(0L, 0L, 1L, 0L, 0L), node_kind = matrix("x", 5, 1)),
         "not a matrix", "Rcpp::not_a_matrix"),
    list("recompute_node_values NULL and n_vars character",
         list(recompute_node_values = NULL, n_vars = "x"),
         "expecting a single value", "Rcpp::not_compatible")
  ),
  # R NULL: the length test of a scalar comes before its type test
  lapply(scalar_args, function(name) {
    list(paste(name, "= NULL"), setNames(list(NULL), name),
         "expecting a single value", "Rcpp::not_compatible")
  }),
  lapply(c(matrix_args, vector_args), function(name) {
    list(paste(name, "= NULL"), setNames(list(NULL), name),
         "not compatible with requested type", "Rcpp::not_compatible")
  }),
  # every matrix argument must have two dimensions
  lapply(matrix_args, function(name) {
    list(paste(name, "without dimensions"),
         setNames(list(as.vector(forest_a()[[name]])), name),
         "not a matrix", "Rcpp::not_a_matrix")
  })
)

test_that("conversion failures report the first failing argument, last to first", {
  for (case in conversion_errors) {
    start <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8), 4, 2)
    args <- do.call(with_args, c(list(forest_a(contributions = start)), case[[2]]))
    e <- engine_error(args)
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), case[[3]], label = case[[1]])
    expect_identical(class(e), cpp_error_class(case[[4]]), label = case[[1]])
    # the engine never ran: the matrix keeps what it held
    if (is.matrix(args$contributions)) {
      expect_identical(args$contributions, start, label = case[[1]])
    }
  }
})

test_that("the condition object holds message, call and cppstack", {
  e <- engine_error(with_args(forest_a(), n_vars = 1:2))
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_identical(e$message, "expecting a single value")
})

test_that("the condition's call is the last of sys.calls() run in the global environment", {
  for (args in list(with_args(forest_a(), n_vars = 1:2),
                    with_args(forest_a(), features = 1:8),
                    with_args(forest_a(), oob_tree_counts = 1L))) {
    # called from functions only, no frame evaluates in the global
    # environment, so that list is empty
    e <- engine_error(args)
    expect_null(conditionCall(e))
    expect_null(e$cppstack)
    # under eval() in the global environment, eval() is the last frame
    e <- eval(bquote(tryCatch(.(call_engine)(.(args)), error = identity)),
              globalenv())
    expect_identical(
      conditionCall(e),
      quote(eval(bquote(tryCatch(.(call_engine)(.(args)), error = identity)),
                 globalenv()))
    )
  }
})

test_that("arguments of other accepted storage types are coerced", {
  a <- forest_a()
  as_double_matrix <- function(m) {
    storage.mode(m) <- "double"
    m
  }
  accepted <- list(
    list("1x1 matrices as scalars",
         list(n_vars = matrix(2L), n_obs = matrix(4), n_trees = matrix(1L),
              recompute_node_values = matrix(FALSE))),
    list("double, complex and raw scalars",
         list(n_vars = 2, n_obs = 4 + 0i, n_trees = as.raw(1))),
    list("truncated double scalars",
         list(n_vars = 2.9, n_obs = 4.5, n_trees = TRUE)),
    list("integer features", list(features = matrix(as.integer(features_a), 4))),
    list("double node tables and bag counts",
         list(left_child = as_double_matrix(a$left_child),
              right_child = as_double_matrix(a$right_child),
              node_kind = as_double_matrix(a$node_kind),
              split_var = as_double_matrix(a$split_var),
              bag_counts = as_double_matrix(a$bag_counts))),
    list("logical bag counts", list(bag_counts = a$bag_counts > 0L)),
    list("integer split points and node values",
         list(split_point = matrix(as.integer(a$split_point), 5),
              node_value = matrix(as.integer(a$node_value), 5))),
    list("double vectors for the integer vectors",
         list(category_counts = c(1, 1), oob_tree_counts = c(1, 1, 1, 1))),
    list("a matrix as category_counts", list(category_counts = matrix(1L, 1, 2))),
    list("a logical response, unread in stored mode",
         list(response = c(TRUE, FALSE)))
  )
  for (case in accepted) {
    res <- run_native(do.call(with_args, c(list(forest_a()), case[[2]])))
    expect_null(res$error, label = case[[1]])
    expect_identical(res$contributions, expected_a, label = case[[1]])
  }
})

test_that("a matrix as response or oob_tree_counts is read in column order", {
  res <- run_native(with_args(forest_a(),
                              oob_tree_counts = matrix(c(1L, 2L, 4L, 8L), 2)))
  expect_identical(res$contributions, expected_a / c(1, 2, 4, 8))

  args <- forest_r(recompute = TRUE)
  args$response <- matrix(response_r, 1)
  expect_identical(run_native(args)$contributions, expected_r_recompute)
  args$response <- matrix(c(response_r, 0), 2, 4)
  expect_identical(run_native(args)$contributions, expected_r_recompute)
})

test_that("n_trees = 10.7 walks ten trees", {
  args <- forest_args(rep(list(tree_a()), 11), features_a,
                      bag_counts = rep(c(0L, 0L, 0L, 2L), 11),
                      oob_tree_counts = c(1L, 1L, 1L, 1L))
  for (case in list(list(10.7, 10), list(11L, 11), list(-0.7, 0),
                    list(1.999, 1))) {
    args$n_trees <- case[[1]]
    expect_identical(run_native(args)$contributions, case[[2]] * expected_a,
                     label = paste("n_trees", case[[1]]))
  }
})

test_that("recompute_node_values: NA, 2L and 0.5 mean TRUE, 0 means FALSE", {
  flags <- list(list(TRUE, TRUE), list(FALSE, FALSE), list(NA, TRUE),
                list(0, FALSE), list(2L, TRUE), list(0L, FALSE),
                list(0.5, TRUE), list(-1, TRUE), list(NA_integer_, TRUE),
                list(matrix(TRUE), TRUE))
  for (flag in flags) {
    args <- forest_r(recompute = TRUE)
    args["recompute_node_values"] <- list(flag[[1]])
    want <- if (flag[[2]]) expected_r_recompute else expected_r_stored
    expect_identical(run_native(args)$contributions, want,
                     label = paste("flag", deparse(flag[[1]])))
  }
})
