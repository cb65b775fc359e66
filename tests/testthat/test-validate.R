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

