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
#'   fits of type regression or classification.
#' @param data The rows the model was fitted on, in the same order, as a data
#'   frame or matrix. A response column is ignored. Needed in out-of-bag mode
#'   and, for classification, in new-data mode.
#' @param newdata Rows to explain with every tree, or `NULL` for out-of-bag
#'   mode.
#' @param y The training response, used only when node values are recomputed
#'   (classification); defaults to the one stored in the model.
#' @param ... Passed to methods.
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
                                  y = NULL, ...) {
  UseMethod("feature_contributions")
}

#' @export
feature_contributions.default <- function(model, data = NULL, newdata = NULL,
                                          y = NULL, ...) {
  stop("feature_contributions: `model` of class ",
       paste(class(model), collapse = "/"),
       " is not supported; supported: randomForest.", call. = FALSE)
}

#' Run the engine over a bundle of forest arrays
#'
#' The one place that calls the native entry point. For every output (the
#' single regression output, or each class in turn with a 0/1 response) it
#' makes a fresh zero contributions matrix that no other R object shares, lets
#' the engine add every tree's increments to it in place, and divides each
#' explained row by its out-of-bag tree count.
#'
#' Division: the engine always gets divisors of 1 (dividing by 1 is exact)
#' and the real divisor is applied here, once, after the last tree. Since the
#' sums are additive over trees and the engine adds in tree order, running
#' the trees as successive `tree_chunks` on the same matrix performs the same
#' additions in the same order as one call over all trees, so any split into
#' consecutive chunks gives a bit-for-bit identical result.
#'
#' @param arrays A bundle from [new_forest_arrays()].
#' @param tree_chunks List of consecutive, ascending 1-based tree index
#'   vectors that together cover every tree once.
#' @return A list with `contributions` (explained rows x variables x outputs)
#'   and `baseline` (explained rows x outputs), `NA` for rows never out of
#'   bag.
#' @noRd
run_engine <- function(arrays, tree_chunks = list(seq_len(arrays$n_trees))) {
  validate_forest_arrays(arrays)
  all_trees <- seq_len(arrays$n_trees)
  if (!identical(as.integer(unlist(tree_chunks, use.names = FALSE)),
                 all_trees)) {
    stop("run_engine: `tree_chunks` must cover the trees once, in order.",
         call. = FALSE)
  }
  explained <- arrays$explained
  n_outputs <- if (is.null(arrays$classes)) 1L else length(arrays$classes)

  responses <- if (is.null(arrays$classes)) {
    matrix(arrays$response, ncol = 1L)
  } else {
    vapply(seq_len(n_outputs), function(k) as.double(arrays$response == k),
           numeric(arrays$n_obs))
  }
  dim(responses) <- c(arrays$n_obs, n_outputs)
  ones <- rep(1L, arrays$n_obs)

  sums <- array(0, c(length(explained), arrays$n_vars, n_outputs))
  for (k in seq_len(n_outputs)) {
    contributions <- matrix(0, arrays$n_obs, arrays$n_vars)
    response <- responses[, k]
    for (trees in tree_chunks) {
      whole <- length(trees) == arrays$n_trees
      pick <- function(m) if (whole) m else m[, trees, drop = FALSE]
      .Call("Kestrune_recTree",
            arrays$n_vars, arrays$n_obs, length(trees),
            arrays$recompute_node_values, arrays$features, response,
            pick(arrays$left_child), pick(arrays$right_child),
            pick(arrays$node_kind), pick(arrays$split_point),
            pick(arrays$node_value), pick(arrays$split_var),
            pick(arrays$bag_counts), arrays$category_counts, ones,
            contributions, PACKAGE = "Kestrune")
    }
    sums[, , k] <- contributions[explained, , drop = FALSE]
  }

  divisor <- arrays$oob_tree_counts[explained]
  used <- arrays$bag_counts[explained, , drop = FALSE] == 0L
  storage.mode(used) <- "double"
  baseline <- (used %*% root_values(arrays, responses)) / divisor
  contributions <- sums / divisor
  never <- divisor == 0L
  if (any(never)) {
    contributions[never, , ] <- NA
    baseline[never, ] <- NA
    warning("feature_contributions: ", sum(never), " of ", length(never),
            " rows were never out of bag; their contributions are NA.",
            call. = FALSE)
  }
  list(contributions = contributions, baseline = baseline)
}

#' Explain the rows of a bundle: run the engine and build the result
#' @noRd
explain_forest_arrays <- function(arrays) {
  sums <- run_engine(arrays)
  new_feature_contributions(
    contributions = sums$contributions,
    baseline = sums$baseline,
    x = arrays$x,
    oob = arrays$oob,
    classes = arrays$classes
  )
}
