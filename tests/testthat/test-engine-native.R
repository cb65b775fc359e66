# The native forest and its walk on threads (R/engine.R, src/walk.cpp):
# the same bits as Kestrune_recTree and the plain-R reference for any number
# of threads, an error found on a thread raised once all have stopped, and
# one native forest per prepared forest, kept and rebuilt as it should be.

native_tables <- function(args) {
  list(args$left_child, args$right_child, args$node_kind, args$split_point,
       args$split_var)
}

# The walk of `args` (stored node values) by the native forest on
# `threads` threads: its contributions, or NULL when a tree cannot be laid
# out.
native_walk <- function(args, threads) {
  native <- tryCatch(
    .Call("Kestrune_native_forest", native_tables(args),
          args$category_counts, list(args$node_value), threads,
          PACKAGE = "Kestrune"),
    error = function(e) NULL)
  if (is.null(native)) return(NULL)
  contributions <- fresh_copy(args$contributions)
  .Call("Kestrune_walk", native, 0L, 0L, as.integer(max(args$n_trees, 0L)),
        args$features, args$bag_counts, FALSE, args$oob_tree_counts,
        contributions, as.integer(threads), PACKAGE = "Kestrune")
  contributions
}

test_that("the walk on threads gives the engine's and the reference's bits on any number of threads", {
  set.seed(4242)
  walked <- 0L
  for (case in 1:150) {
    args <- random_forest_args(FALSE, n_obs = sample(1:40, 1),
                               shuffle = case %% 3L == 0L)
    want <- ref_rec_tree(args)
    got <- run_native(args)
    if (!is.null(want$error) || !is.null(got$error)) next
    expect_same_bits(got$contributions, want$contributions)
    one <- native_walk(args, 1L)
    # shuffled trees may link to earlier rows: those are never laid out
    if (is.null(one)) next
    walked <- walked + 1L
    expect_same_bits(one, want$contributions)
    expect_same_bits(native_walk(args, 2L), want$contributions)
  }
  expect_gt(walked, 60L)
})

test_that("a model's contributions are the same bits for 1 and 2 threads, any block size, and the engine's", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  d <- mixed_data(400, seed = 8)
  big <- mixed_data(2500, seed = 9)
  # 1500 rows: several ranges of rows on 2 threads, each of many rows
  # against the small trees' nodes (divided in runs) and of few against the
  # large trees' (walked row by row)
  rows <- fresh_rows(1500)
  rg <- ranger::ranger(y ~ ., d, num.trees = 40, keep.inbag = TRUE, seed = 3,
                       respect.unordered.factors = "partition",
                       num.threads = 1)
  large <- ranger::ranger(y ~ ., big, num.trees = 30, keep.inbag = TRUE,
                          seed = 4, min.node.size = 1, num.threads = 1)
  fits <- list(regression = regression_fits()$formula,
               classification = classification_fits()$formula,
               ranger = rg, large = large)
  for (name in names(fits)) {
    data <- if (name == "ranger") d else if (name == "large") big else
      training_rows(fits[[name]])
    forest <- suppressWarnings(prepare_forest(fits[[name]], data))
    # 2 threads: three ranges of 500 rows, against some 1,300 nodes a tree
    if (name == "large") expect_gt(forest$mean_nodes, nrow(rows) / 3)
    base <- list(oob = feature_contributions(forest, num.threads = 1),
                 new = feature_contributions(forest, newdata = rows,
                                             num.threads = 1))
    # the engine's own walk of the tables: what every path gave before
    engine <- with_mocked_bindings(
      lay_out_native = function(...) NULL, .package = "Kestrune",
      list(oob = feature_contributions(forest, num.threads = 1),
           new = feature_contributions(forest, newdata = rows)))
    expect_identical(base, engine, label = name)
    for (chunk in c(2^22, 3000)) {
      withr::local_options(kestrune.chunk_size = chunk,
                           kestrune.block_rule = "pairs")
      for (threads in 1:2) {
        got <- list(oob = feature_contributions(forest, num.threads = threads),
                    new = feature_contributions(forest, newdata = rows,
                                                num.threads = threads))
        expect_identical(got, base, label = paste(name, chunk, threads))
      }
    }
  }
})

test_that("an error found on a thread is raised once every thread has stopped", {
  args <- chain_args(3L, 1:7, n_obs = 4L, n_trees = 2L,
                     features = matrix(0, 4, 2))
  tables <- native_tables(args)
  # the second tree's split tests a variable the forest does not have: the
  # validator of a prepared forest stops such tables, so only a direct
  # call reaches the native code with them
  tables[[5]][1, 2] <- 7L
  for (threads in 1:2) {
    expect_error(
      .Call("Kestrune_native_forest", tables, args$category_counts,
            list(args$node_value), threads, PACKAGE = "Kestrune"),
      "a split node tests a variable out of range (tree 2)", fixed = TRUE)
  }
  # the arguments are checked before any thread starts
  bad <- list(
    list(list(tables[-1]), "`tables` must be a list of the five node tables"),
    list(list(tables, args$category_counts, list(matrix(0, 2, 2)), 1L),
         "`values` has the wrong shape"),
    list(list(tables, args$category_counts, list(args$node_value), 0L),
         "`num_threads` must be one positive integer"))
  for (case in bad) {
    call <- c(list("Kestrune_native_forest"), case[[1]])
    if (length(case[[1]]) == 1L) {
      call <- c(call, list(args$category_counts, list(args$node_value), 1L))
    }
    expect_error(do.call(.Call, c(call, PACKAGE = "Kestrune")), case[[2]],
                 fixed = TRUE)
  }
})

test_that("the walk's arguments are checked against its native forest", {
  args <- chain_args(2L, 1:5, n_obs = 3L, features = matrix(0, 3, 2))
  native <- .Call("Kestrune_native_forest", native_tables(args),
                  args$category_counts, list(args$node_value), 1L,
                  PACKAGE = "Kestrune")
  walk <- function(output = 0L, first = 0L, end = 1L, features = matrix(0, 3, 2),
                   bag = NULL, divisors = NULL, sums = matrix(0, 3, 2)) {
    .Call("Kestrune_walk", native, output, first, end, features, bag, FALSE,
          divisors, sums, 1L, PACKAGE = "Kestrune")
  }
  cases <- list(
    list(quote(walk(output = 1L)), "`output` is not an output of the native forest"),
    list(quote(walk(end = 2L)), "`first_tree` and `end_tree` are not a range of the trees"),
    list(quote(walk(first = 1L, end = 0L)), "`first_tree` and `end_tree` are not a range of the trees"),
    list(quote(walk(features = matrix(0, 3, 3))), "`features` has the wrong shape"),
    list(quote(walk(features = matrix(0L, 3, 2))), "`features` must be a double matrix"),
    list(quote(walk(sums = matrix(0, 2, 2))), "`contributions` has the wrong shape"),
    list(quote(walk(bag = matrix(0L, 3, 2))), "`bag` has the wrong shape"),
    list(quote(walk(divisors = 1:2)), "`divisors` must be one integer per row")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  # a pointer read back from a file is nil
  dead <- unserialize(serialize(native, NULL))
  expect_error(.Call("Kestrune_walk", dead, 0L, 0L, 1L, matrix(0, 3, 2), NULL,
                     FALSE, NULL, matrix(0, 3, 2), 1L, PACKAGE = "Kestrune"),
               "`native` is not a live native forest", fixed = TRUE)
  expect_null(.Call("Kestrune_native_match", dead, native_tables(args),
                    args$category_counts, list(args$node_value),
                    PACKAGE = "Kestrune"))
})

test_that("a prepared forest builds its native forest once, and again after readRDS() or a change", {
  skip_if_not_installed("randomForest")
  rf <- regression_fits()$formula
  d <- training_rows(rf)
  rows <- fresh_rows()
  forest <- prepare_forest(rf, d)
  built <- 0L
  trace_builds <- function(code) {
    with_mocked_bindings(
      lay_out_native = function(...) {
        built <<- built + 1L
        Kestrune:::native_call("Kestrune_native_forest", ...)
      }, .package = "Kestrune", code)
  }
  first <- trace_builds(feature_contributions(forest, newdata = rows))
  again <- trace_builds(feature_contributions(forest, newdata = rows))
  oob <- trace_builds(feature_contributions(forest))
  expect_identical(built, 1L)
  expect_identical(again, first)
  # the pointer does not travel with the forest, nor the tables with it
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(forest, file)
  expect_lt(file.size(file), 1.5 * length(serialize(forest[setdiff(names(forest), "session")], NULL)))
  back <- readRDS(file)
  expect_identical(trace_builds(feature_contributions(back, newdata = rows)),
                   first)
  expect_identical(built, 2L)
  expect_identical(trace_builds(feature_contributions(back)), oob)
  expect_identical(built, 2L)
  # the original keeps its own
  expect_identical(trace_builds(feature_contributions(forest, newdata = rows)),
                   first)
  expect_identical(built, 2L)
  # a copy changed after its first use, past the rows the light check reads,
  # is checked in full again and refused
  changed <- forest
  deep <- nrow(changed$values[[1]])
  changed$values[[1]][deep, 1] <- changed$values[[1]][deep, 1] + 1
  expect_error(feature_contributions(changed, newdata = rows),
               "feature_contributions: `model` is a prepared forest that was changed or damaged after prepare_forest() (its checksum differs); prepare the fitted model again.",
               fixed = TRUE)
  # and the forest it was copied from is still taken
  expect_identical(feature_contributions(forest, newdata = rows), first)
})

test_that("the session's native forests go with their forests", {
  skip_if_not_installed("randomForest")
  store <- Kestrune:::native_store
  rf <- regression_fits()$formula
  keys <- function() setdiff(ls(store), "count")
  before <- keys()
  local({
    forest <- prepare_forest(rf, training_rows(rf))
    feature_contributions(forest, newdata = fresh_rows())
    expect_length(setdiff(keys(), before), 1L)
  })
  gc()
  expect_length(setdiff(keys(), before), 0L)
})
