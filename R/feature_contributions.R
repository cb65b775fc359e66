#' Feature contributions of a fitted random forest
#'
#' For every observation and every predictor, `feature_contributions()` works
#' out how much that predictor moved the forest's prediction for that
#' observation. Each observation is followed from the root to a leaf of the
#' trees that explain it, and every change in node value on the way is
#' credited to the predictor on which the parent node split. The credits are
#' averaged over those trees, so that an observation's baseline (the mean
#' root value) plus its contributions is the forest's prediction.
#'
#' Two modes:
#' * **Out of bag** (`newdata = NULL`): the training rows in `data` are
#'   explained, each averaged over the trees for which it was out of bag. The
#'   model must keep its in-bag counts (`keep.inbag = TRUE`). `prediction`
#'   then equals the forest's out-of-bag prediction.
#' * **New data**: the rows of `newdata` are explained with every tree.
#'
#' Regression forests use their stored node values. For classification
#' forests, node values are recomputed for each class as the in-bag share of
#' that class at each node, so the contributions explain each class's
#' probability: the mean over trees of the leaf's in-bag class share. This
#' needs the training rows (`data`) and the in-bag counts in both modes.
#'
#' Factor values are matched to the model's levels by name, so the level
#' order of `newdata` does not matter and a subset of the levels is fine
#' (unlike `predict()` of randomForest, which gets some permutations of the
#' levels wrong). The one exception: randomForest's formula method fits
#' ordered factors on their codes and keeps no level names for them, so for
#' such fits ordered factors are taken by position, as `predict()` does.
#'
#' @param model A fitted forest. Supported: [randomForest::randomForest()]
#'   fits of type regression or classification, and [ranger::ranger()] fits
#'   (see [feature_contributions.ranger()]).
#' @param data The rows the model was fitted on, in the same order, as a data
#'   frame or matrix. A response column is ignored. Needed in out-of-bag mode
#'   and, for classification, in new-data mode.
#' @param newdata Rows to explain with every tree, or `NULL` for out-of-bag
#'   mode.
#' @param y The training response, used only when node values are recomputed
#'   (classification); defaults to the one stored in the model.
#' @param progress Whether to show a progress bar for long jobs. The bar
#'   follows cli's rules: it appears only after about two seconds and not in
#'   non-interactive sessions.
#' @param ... Passed to methods.
#' @section Large jobs:
#' The trees are processed in chunks (and, for stored node values, the rows
#' in blocks) of about `getOption("kestrune.chunk_size", 2^22)` row-tree
#' pairs each. Between chunks the progress bar moves and a user interrupt
#' (Ctrl-C) stops the job, leaving the session usable. The sums are additive
#' over trees, so the result is bit-for-bit that of a single pass.
#'
#' With a [future::plan()] of more than one worker and the future.apply
#' package installed, the chunks of trees run on the workers: `multisession`
#' on one machine, or `cluster` and batchtools back-ends across machines.
#' Each worker gets only its chunk's tree columns and returns a partial sum;
#' the result then agrees with the sequential one to rounding (about 1e-15
#' relative) rather than to the bit. Without a plan, or with
#' `plan(sequential)`, the job runs sequentially and exactly.
#' @return An object of class `feature_contributions`, a list with
#'   * `contributions`: an n x p matrix (regression) or an n x p x K array
#'     (classification, K classes), named by rows, predictors and classes;
#'   * `baseline`: each row's mean root value over the trees used, a vector
#'     of length n (or an n x K matrix);
#'   * `prediction`: `baseline` plus the summed contributions;
#'   * `x`: the explained rows' predictor values, a data frame;
#'   * `oob`: `TRUE` in out-of-bag mode;
#'   * `model_type`: `"regression"` or `"classification"`.
#'
#'   Rows that were never out of bag get `NA`, with a warning.
#' @seealso [print.feature_contributions()], [summary.feature_contributions()],
#'   [plot.feature_contributions()], [as.data.frame.feature_contributions()].
#' @export
#' @examples
#' if (requireNamespace("randomForest", quietly = TRUE) &&
#'     requireNamespace("MASS", quietly = TRUE)) {
#'   set.seed(1)
#'   boston <- MASS::Boston
#'   rf <- randomForest::randomForest(medv ~ ., boston, ntree = 50,
#'                                    keep.inbag = TRUE)
#'   fc <- feature_contributions(rf, boston)
#'   fc
#'   # baseline plus contributions is the out-of-bag prediction
#'   all.equal(fc$prediction, rf$predicted)
#'
#'   # new rows, explained with every tree
#'   fc_new <- feature_contributions(rf, newdata = boston[1:5, ])
#'   all.equal(fc_new$prediction, predict(rf, boston[1:5, ]))
#'
#'   # classification: contributions to each class probability
#'   rf_iris <- randomForest::randomForest(Species ~ ., iris, ntree = 50,
#'                                         keep.inbag = TRUE)
#'   fc_iris <- feature_contributions(rf_iris, iris)
#'   head(fc_iris$prediction)
#' }
feature_contributions <- function(model, data = NULL, newdata = NULL,
                                  y = NULL, progress = TRUE, ...) {
  UseMethod("feature_contributions")
}

#' @export
feature_contributions.default <- function(model, data = NULL, newdata = NULL,
                                          y = NULL, progress = TRUE, ...) {
  kestrune_stop("feature_contributions", "`model` of class ",
       paste(class(model), collapse = "/"),
       " is not supported; supported: randomForest, ranger.")
}

#' Run the engine over a bundle of forest arrays
#'
#' The one place that calls the native entry point. For every output (the
#' single regression output, or each class in turn with a 0/1 response) it
#' makes fresh zero contributions matrices that no other R object shares and
#' lets the engine add every tree's increments to them in place.
#'
#' Work is cut into engine calls of about `chunk_size` row-tree pairs each:
#' consecutive chunks of trees and, when node values are stored (so that no
#' row's draws are needed to explain another row), blocks of rows. Rows are
#' independent of each other, and the engine adds a row's increments tree by
#' tree, so successive chunks of trees on the same matrix make the same
#' additions in the same order as one call over all trees. Every chunk but
#' the last gets divisors of 1 (dividing by 1 is exact); the last gets the
#' real out-of-bag tree counts, and the result is bit-for-bit that of a
#' single call. Between calls the progress bar moves and R can act on a user
#' interrupt.
#'
#' With a future plan of more than one worker (and future.apply installed),
#' the chunks of trees run on the workers instead: each gets only its trees'
#' columns, starts from zero and returns its partial sums, which are added in
#' tree order and divided here. That changes the order of additions, so the
#' result agrees with the sequential one to rounding (about 1e-15 relative),
#' not to the bit.
#'
#' @param arrays A bundle from [new_forest_arrays()].
#' @param progress Whether to show a progress bar (cli shows it only for
#'   jobs that take more than about two seconds, and not in non-interactive
#'   sessions).
#' @param chunk_size Row-tree pairs per engine call.
#' @param parallel Whether to use the workers of the current future plan
#'   when it has more than one.
#' @return A list with `contributions` (explained rows x variables x outputs)
#'   and `baseline` (explained rows x outputs), `NA` for rows never out of
#'   bag.
#' @noRd
run_engine <- function(arrays, progress = TRUE,
                       chunk_size = getOption("kestrune.chunk_size", 2^22),
                       parallel = TRUE) {
  validate_forest_arrays(arrays)
  check_flag(progress, "progress")
  if (!is.numeric(chunk_size) || length(chunk_size) != 1L ||
      is.na(chunk_size) || chunk_size < 1) {
    kestrune_stop("feature_contributions",
                  "`chunk_size` must be one number >= 1.")
  }
  explained <- arrays$explained
  n_outputs <- if (is.null(arrays$classes)) 1L else length(arrays$classes)
  responses <- output_responses(arrays, n_outputs)
  roots <- root_values(arrays, responses)

  # In recompute mode every row may be an in-bag draw, so all rows go to
  # every call; otherwise only the explained rows, in blocks.
  rows <- if (arrays$recompute_node_values) seq_len(arrays$n_obs) else explained
  blocks <- row_blocks(length(rows), arrays$n_trees, chunk_size,
                       split = !arrays$recompute_node_values)
  tree_chunks <- tree_chunks(arrays$n_trees, max(lengths(blocks)), chunk_size)

  contributions <- array(0, c(length(explained), arrays$n_vars, n_outputs))
  baseline <- matrix(0, length(explained), n_outputs)
  workers <- if (parallel) parallel_workers() else 1L

  # A job big enough to be cut into several engine calls goes to the workers.
  if (workers > 1L && length(blocks) * length(tree_chunks) > 1L) {
    for (k in seq_len(n_outputs)) {
      sums <- run_chunks_parallel(arrays, responses[, k], rows, blocks,
                                  tree_chunks)
      for (b in seq_along(blocks)) {
        block_rows <- rows[blocks[[b]]]
        if (arrays$recompute_node_values) {
          contributions[, , k] <- sums[[b]][explained, , drop = FALSE] /
            arrays$oob_tree_counts[explained]
        } else {
          contributions[blocks[[b]], , k] <- sums[[b]] /
            arrays$oob_tree_counts[block_rows]
        }
      }
    }
  } else {
    bar <- start_progress(progress, n_outputs * length(blocks) *
                            length(tree_chunks))
    store <- new.env(parent = emptyenv())
    for (k in seq_len(n_outputs)) {
      if (arrays$recompute_node_values) {
        # One block of all rows, of which the explained ones are kept.
        sums <- run_chunks(arrays, responses[, k], rows, tree_chunks, bar,
                           store)
        contributions[, , k] <- sums[explained, , drop = FALSE]
      } else {
        # Blocks of the explained rows themselves.
        for (block in blocks) {
          contributions[block, , k] <- run_chunks(
            arrays, responses[, k], rows[block], tree_chunks, bar, store)
        }
      }
    }
    if (!is.null(bar)) cli::cli_progress_done(id = bar)
  }

  for (block in row_blocks(length(explained), arrays$n_trees, chunk_size,
                           split = TRUE)) {
    baseline[block, ] <- block_baseline(arrays, explained[block], roots)
  }

  never <- arrays$oob_tree_counts[explained] == 0L
  if (any(never)) {
    contributions[never, , ] <- NA
    baseline[never, ] <- NA
    warning("feature_contributions: ", sum(never), " of ", length(never),
            " rows were never out of bag; their contributions are NA.",
            call. = FALSE)
  }
  list(contributions = contributions, baseline = baseline)
}

# The response of each output: the regression response, or a 0/1 indicator
# per class.
output_responses <- function(arrays, n_outputs) {
  if (is.null(arrays$classes)) {
    return(matrix(arrays$response, ncol = 1L))
  }
  responses <- vapply(seq_len(n_outputs),
                      function(k) as.double(arrays$response == k),
                      numeric(arrays$n_obs))
  dim(responses) <- c(arrays$n_obs, n_outputs)
  responses
}

# Blocks of 1..n_rows of about chunk_size / n_trees rows each (at least
# 1024), or one block when `split` is FALSE or the job is small.
row_blocks <- function(n_rows, n_trees, chunk_size, split) {
  size <- max(1024, floor(chunk_size / max(n_trees, 1L)))
  if (!split || n_rows <= size) return(list(seq_len(n_rows)))
  consecutive_runs(n_rows, size)
}

# 1..n cut into consecutive runs of `size` (the last one shorter).
consecutive_runs <- function(n, size) {
  if (size >= n) return(list(seq_len(n)))
  size <- as.integer(size)
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(s) seq.int(s, min(s + size - 1L, n)))
}

# Consecutive chunks of 1..n_trees of about chunk_size / n_rows trees each;
# one empty chunk for a forest without trees, so that the division still
# happens.
tree_chunks <- function(n_trees, n_rows, chunk_size) {
  if (n_trees == 0L) return(list(integer(0)))
  size <- max(1, floor(chunk_size / max(n_rows, 1L)))
  consecutive_runs(n_trees, size)
}

# The engine's arguments for the given rows and trees, without the
# contributions matrix and the divisors. `rows` NULL means all rows.
engine_inputs <- function(arrays, response, rows, trees) {
  whole_trees <- length(trees) == arrays$n_trees
  cols <- function(m) if (whole_trees) m else m[, trees, drop = FALSE]
  whole_rows <- is.null(rows)
  n_rows <- if (whole_rows) arrays$n_obs else length(rows)
  bag <- arrays$bag_counts
  bag <- if (is.null(bag)) {
    NULL
  } else if (whole_rows) {
    cols(bag)
  } else {
    bag[rows, trees, drop = FALSE]
  }
  list(
    n_vars = arrays$n_vars, n_obs = n_rows, n_trees = length(trees),
    recompute = arrays$recompute_node_values,
    features = if (whole_rows) arrays$features else
      arrays$features[rows, , drop = FALSE],
    response = if (whole_rows) response else response[rows],
    left_child = cols(arrays$left_child), right_child = cols(arrays$right_child),
    node_kind = cols(arrays$node_kind), split_point = cols(arrays$split_point),
    node_value = cols(arrays$node_value), split_var = cols(arrays$split_var),
    bag_counts = bag, category_counts = arrays$category_counts
  )
}

# One engine call: adds the trees of `inputs` to `contributions` in place
# and divides its rows by `divisors`. A NULL bag_counts means every row is
# out of bag in every tree; `store` keeps the zeros made for that.
call_engine <- function(inputs, divisors, contributions,
                        store = new.env(parent = emptyenv())) {
  bag <- inputs$bag_counts
  if (is.null(bag)) bag <- zero_bag_counts(inputs$n_obs, inputs$n_trees, store)
  # The bundle was validated, so the engine has nothing to refuse; should it
  # all the same, the error still reaches the user as one of this package.
  tryCatch(
    .Call("Kestrune_recTree",
          inputs$n_vars, inputs$n_obs, inputs$n_trees, inputs$recompute,
          inputs$features, inputs$response,
          inputs$left_child, inputs$right_child, inputs$node_kind,
          inputs$split_point, inputs$node_value, inputs$split_var,
          bag, inputs$category_counts, divisors, contributions,
          PACKAGE = "Kestrune"),
    `C++Error` = function(e) {
      kestrune_stop("feature_contributions", "the engine refused the forest ",
                    "arrays: ", conditionMessage(e), ".")
    }
  )
  invisible(contributions)
}

# All-zero bag counts of the given shape. The engine only reads them, so
# the matrix last made in `store` (an environment that lives for one run)
# serves every call of the same shape.
zero_bag_counts <- function(n_rows, n_trees, store) {
  bag <- store$zeros
  if (is.null(bag) || !identical(dim(bag), c(n_rows, n_trees))) {
    bag <- matrix(0L, n_rows, n_trees)
    store$zeros <- bag
  }
  bag
}

# Sums over every tree for the rows `rows` (positions in `features`),
# chunk after chunk on one matrix; the last chunk divides.
run_chunks <- function(arrays, response, rows, tree_chunks, bar, store) {
  all_rows <- length(rows) == arrays$n_obs && identical(rows, seq_len(arrays$n_obs))
  pick <- if (all_rows) NULL else rows
  contributions <- matrix(0, length(rows), arrays$n_vars)
  ones <- rep(1L, length(rows))
  for (i in seq_along(tree_chunks)) {
    divisors <- if (i == length(tree_chunks)) {
      arrays$oob_tree_counts[rows]
    } else {
      ones
    }
    inputs <- engine_inputs(arrays, response, pick, tree_chunks[[i]])
    call_engine(inputs, divisors, contributions, store)
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
  }
  contributions
}

# The same sums with the engine calls on the workers of the future plan:
# one unit per block of rows and chunk of trees, so that each worker gets
# only its rows and its chunk's tree columns, and returns a partial sum.
# The partial sums of a block are added in tree order; one undivided sum per
# block is returned.
run_chunks_parallel <- function(arrays, response, rows, blocks, tree_chunks) {
  units <- list()
  for (block in blocks) {
    block_rows <- rows[block]
    all_rows <- length(block_rows) == arrays$n_obs &&
      identical(block_rows, seq_len(arrays$n_obs))
    for (trees in tree_chunks) {
      units[[length(units) + 1L]] <- engine_inputs(
        arrays, response, if (all_rows) NULL else block_rows, trees)
    }
  }
  partial <- future.apply::future_lapply(units, partial_sums,
                                         future.seed = NULL)
  per_block <- length(tree_chunks)
  lapply(seq_along(blocks), function(b) {
    first <- (b - 1L) * per_block
    sums <- partial[[first + 1L]]
    for (i in seq_len(per_block)[-1L]) sums <- sums + partial[[first + i]]
    sums
  })
}

# A worker's part: the undivided sums of one chunk of trees, from zero.
partial_sums <- function(inputs) {
  contributions <- matrix(0, inputs$n_obs, inputs$n_vars)
  call_engine(inputs, rep(1L, inputs$n_obs), contributions)
}

# Workers of the current future plan, or 1 without future.apply.
parallel_workers <- function() {
  if (!requireNamespace("future.apply", quietly = TRUE)) return(1L)
  as.integer(future::nbrOfWorkers())
}

# Baseline of the rows `rows`: the mean root value over the trees in which
# each is out of bag.
block_baseline <- function(arrays, rows, roots) {
  if (is.null(arrays$bag_counts)) {
    means <- colSums(roots) / arrays$n_trees
    return(matrix(means, length(rows), ncol(roots), byrow = TRUE))
  }
  used <- arrays$bag_counts[rows, , drop = FALSE] == 0L
  storage.mode(used) <- "double"
  (used %*% roots) / arrays$oob_tree_counts[rows]
}

start_progress <- function(progress, total) {
  if (!progress || total < 2L) return(NULL)
  cli::cli_progress_bar("Explaining", total = total, clear = TRUE,
                        .envir = parent.frame())
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    kestrune_stop("feature_contributions", "`", name,
                  "` must be TRUE or FALSE.")
  }
}

# What every method does: check the shared arguments, convert the model
# and its rows with the converter of its class, explain them.
explain_model <- function(model_class, convert, model, data, newdata, y,
                          progress) {
  check_flag(progress, "progress")
  arrays <- with_model_errors(model_class, convert(
    model, data = data, newdata = newdata, y = y))
  explain_forest_arrays(arrays, progress = progress)
}

#' Explain the rows of a bundle: run the engine and build the result
#' @noRd
explain_forest_arrays <- function(arrays, progress = TRUE, ...) {
  sums <- run_engine(arrays, progress = progress, ...)
  new_feature_contributions(
    contributions = sums$contributions,
    baseline = sums$baseline,
    x = arrays$x,
    oob = arrays$oob,
    classes = arrays$classes
  )
}
