test_that("hand-built forests are checked once, with messages about the model", {
  arrays <- two_split_bundle()
  expect_s3_class(arrays$forest, "kestrune_forest")
  expect_invisible(with_caller("f", validate_forest(arrays$forest)))
  change <- function(forest, ...) {
    edits <- list(...)
    for (name in names(edits)) forest$trees[[name]] <- edits[[name]]
    forest
  }
  forest <- arrays$forest
  categorical <- forest
  categorical$category_counts <- c(2L, 1L)
  cases <- list(
    list(change(forest, node_kind = matrix(-3L, 5, 2)), "its node tables are not nodes x trees tables"),
    list(change(forest, split_point = matrix(0L, 5, 1)), "its node tables differ in size"),
    list(change(forest, left_child = matrix(c(5L, -1L, 3L, -1L, -1L))), "a split node links to a node outside its tree"),
    list(change(forest, right_child = matrix(c(2L, -1L, 1L, -1L, -1L))), "a split node links to itself or an earlier node"),
    list(change(forest, split_var = matrix(c(0L, -1L, 2L, -1L, -1L))), "a split node tests a predictor the model does not have"),
    list(change(forest, split_point = matrix(c(0.5, 0, NA, 0, 0))), "a split node has no threshold"),
    list(change(categorical, split_point = matrix(c(2.5, 0, 0.5, 0, 0))), "a split on a factor does not say which levels go left"),
    list(change(categorical, split_point = matrix(c(2^31, 0, 0.5, 0, 0))), "a split on a factor does not say which levels go left"),
    list(change(forest, node_kind = matrix(c(-3L, NA, -3L, -1L, -1L))), "a node of a tree has no kind")
  )
  for (case in cases) {
    expect_error(with_caller("prepare_forest", validate_forest(case[[1]])),
                 paste0("prepare_forest: `model` is damaged: ", case[[2]], "."),
                 fixed = TRUE, class = "kestrune_error")
  }
})

test_that("a forest with several faults is told the first in a fixed order", {
  forest <- two_split_bundle()$forest
  categorical <- forest
  categorical$category_counts <- c(2L, 1L)
  change <- function(forest, ...) {
    edits <- list(...)
    for (name in names(edits)) forest$trees[[name]] <- edits[[name]]
    forest
  }
  node <- function(...) matrix(c(...), ncol = 1)
  outside <- "a split node links to a node outside its tree"
  cases <- list(
    # the left links are told before the right ones
    list(change(forest, left_child = node(0L, -1L, 3L, -1L, -1L),
                right_child = node(2L, -1L, 7L, -1L, -1L)),
         "a split node links to itself or an earlier node"),
    list(change(forest, left_child = node(NA, -1L, 3L, -1L, -1L)), outside),
    # of one side's links, one outside the tree is told before one back
    list(change(forest, right_child = node(0L, -1L, 5L, -1L, -1L)), outside),
    list(change(forest, right_child = node(2L, -1L, 5L, -1L, -1L),
                split_var = node(0L, -1L, 2L, -1L, -1L)), outside),
    list(change(forest, split_var = node(0L, -1L, NA, -1L, -1L),
                split_point = node(NA, 0, 0.5, 0, 0)),
         "a split node tests a predictor the model does not have"),
    list(change(categorical, split_point = node(2.5, 0, NA, 0, 0)),
         "a split node has no threshold"),
    list(change(categorical, split_point = node(-1, 0, 0.5, 0, 0)),
         "a split on a factor does not say which levels go left"),
    list(change(categorical, split_point = node(NaN, 0, 0.5, 0, 0)),
         "a split on a factor does not say which levels go left"),
    list(change(forest, node_kind = node(-3L, NA, -3L, -1L, -1L),
                left_child = node(9L, -1L, 3L, -1L, -1L)),
         "a node of a tree has no kind")
  )
  for (case in cases) {
    expect_error(with_caller("prepare_forest", validate_forest(case[[1]])),
                 paste0("prepare_forest: `model` is damaged: ", case[[2]], "."),
                 fixed = TRUE, class = "kestrune_error")
  }
  # links and thresholds off the split nodes are never read
  leaves <- change(categorical, left_child = node(1L, NA, 3L, -7L, 99L),
                   split_point = node(1, NA, 0.5, NaN, -1))
  expect_invisible(with_caller("f", validate_forest(leaves)))
})

