#' Debiased out-of-bag MDI importance
#'
#' `mdi_oob()` measures each predictor's global importance with the
#' out-of-bag mean decrease in impurity (MDI-oob) of Li, Wang, Basu, Kumbier
#' and Yu (2019). For each tree, every out-of-bag row's contributions in that
#' tree alone are multiplied by the row's response and averaged over the
#' tree's out-of-bag rows; the importance of predictor \eqn{k} is the mean of
#' that over the trees:
#' \deqn{\mathrm{MDI\mbox{-}oob}_k = \frac{1}{T} \sum_{t=1}^{T}
#'   \frac{1}{|\mathrm{OOB}(t)|} \sum_{i \in \mathrm{OOB}(t)}
#'   f_{tk}(x_i) \, y_i}{MDI-oob_k = mean over trees t of
#'   (1 / |OOB(t)|) * sum over i in OOB(t) of f_tk(x_i) * y_i}
#' where \eqn{f_{tk}(x_i)} is row \eqn{i}'s contribution of predictor
#' \eqn{k} in tree \eqn{t}. For classification it is computed per class,
#' with \eqn{y_i} the 0/1 indicator of the class and \eqn{f_{tk}} the
#' contributions to that class's probability. Trees without out-of-bag rows
#' are left out of the mean. A row that the model's own `predict()` sends
#' down a tree at random (partykit's cforest, for a factor level that no
#' in-bag row of a node had) is not among that tree's out-of-bag rows, with
#' a warning.
#'
#' The plain MDI (the `importance` of randomForest with `type = 2`, ranger's
#' `"impurity"`) is computed on the in-bag rows that grew the trees and so
#' favours predictors with many split points, even pure noise. MDI-oob scores
#' the same splits on rows the tree did not see: a split that only fits noise
#' moves held-out predictions as often away from the response as towards it,
#' and scores near zero or below.
#'
#' This is not the mean absolute contribution that `summary()` and
#' `plot(type = "importance")` show. Those measure how far a predictor moves
#' the predictions of the rows explained, in either direction and whether
#' or not that helps; they are never negative and need no response. MDI-oob
#' weighs each move by the response, tree by tree, so it measures how much a
#' predictor's splits explain of the response out of bag, can be negative,
#' and depends on where the response is centred (the trees' contributions
#' sum to zero over the rows of each node, so for a response that is a
#' constant the importances are about zero).
#'
#' @param model A fitted forest with its in-bag counts, as for
#'   [feature_contributions()]: a [randomForest::randomForest()] or
#'   [ranger::ranger()] fit of regression or classification type, an RRF
#'   regression forest, or a regression or probability forest of
#'   partykit's or party's `cforest()`.
#' @param data The rows the model was fitted on, in the same order.
#' @param y The training response. By default the one the model keeps
#'   (randomForest) or the response column of `data` (ranger); x/y fits of
#'   ranger need it.
#' @param num.threads Threads of the native walk, as for
#'   [feature_contributions()]; the importance is the same, to the bit,
#'   for any number.
#' @return For regression, a vector named by predictor; for classification,
#'   a predictors x classes matrix.
#' @references Li, X., Wang, Y., Basu, S., Kumbier, K. and Yu, B. (2019). A
#'   debiased MDI feature importance measure for random forests. *Advances
#'   in Neural Information Processing Systems 32*.
#' @seealso [summary.feature_contributions()] for the mean absolute
#'   contribution of the rows explained.
#' @export
#' @examplesIf requireNamespace("randomForest", quietly = TRUE) && requireNamespace("MASS", quietly = TRUE)
#' set.seed(1)
#' boston <- MASS::Boston
#' boston$noise <- runif(nrow(boston))
#' rf <- randomForest::randomForest(medv ~ ., boston, ntree = 50,
#'                                  keep.inbag = TRUE)
#' # the noise column scores near zero out of bag
#' sort(mdi_oob(rf, boston), decreasing = TRUE)
#' # while its plain in-bag MDI is not small
#' rf$importance[order(-rf$importance[, 1]), ]
#'
#' rf_iris <- randomForest::randomForest(Species ~ ., iris, ntree = 50,
#'                                       keep.inbag = TRUE)
#' mdi_oob(rf_iris, iris)
mdi_oob <- function(model, data, y = NULL, num.threads = NULL) {
  if (inherits(model, c("grf", "boosted_regression_forest")) ||
      inherits(model, "kestrune_forest") && !is.null(model$combine)) {
    kestrune_stop("mdi_oob", "`model` is a grf forest, whose prediction is ",
                  "a ratio of tree sums rather than a mean of tree values, ",
                  "so it has no mean decrease in impurity of this kind; use ",
                  "feature_contributions() and summary() instead.")
  }
  if (missing(data) || is.null(data)) {
    kestrune_stop("mdi_oob", "`data` is missing: pass the rows the model ",
                  "was fitted on.")
  }
  thread_count(num.threads, "mdi_oob")
  sums <- NULL
  trees_with_oob <- NULL
  add_tree <- function(contributions, oob, output, response) {
    if (is.null(sums)) {
      sums <<- matrix(0, ncol(contributions), ncol(response))
      trees_with_oob <<- integer(ncol(response))
    }
    n_oob <- sum(oob)
    if (n_oob == 0L) return(invisible())
    y_oob <- response[oob, output]
    sums[, output] <<- sums[, output] +
      colSums(contributions[oob, , drop = FALSE] * y_oob) / n_oob
    trees_with_oob[output] <<- trees_with_oob[output] + 1L
  }
  forest <- with_threads(num.threads, "mdi_oob",
                         per_tree_oob_contributions(model, data, y, add_tree))
  if (forest$n_random > 0L) {
    kestrune_warn("mdi_oob", "in ", forest$n_random, " pairs of a tree and ",
                  "an out-of-bag row, the model's predict() sends the row ",
                  "at random (a factor level that no in-bag row of the node ",
                  "had); those pairs are left out.")
  }
  importance <- sweep(sums, 2L, trees_with_oob, "/")
  if (any(trees_with_oob == 0L)) {
    importance[, trees_with_oob == 0L] <- NA_real_
    kestrune_warn("mdi_oob", "no tree of `model` has out-of-bag rows, so ",
                  "the importance is NA; refit with fewer rows drawn per ",
                  "tree (a `sampsize` or `sample.fraction` below the rows).")
  }
  dimnames(importance) <- list(forest$vars, forest$classes)
  if (is.null(forest$classes)) importance[, 1L] else importance
}

# Every tree's out-of-bag contributions, one engine call per tree and
# output, on the forest prepared with the training rows. Calls
# `each(contributions, oob, output, response)` with the training rows x
# predictors contributions of that tree alone (zero for the rows in its
# bag), the logical out-of-bag rows of the tree, the output's number and the
# training response the importance weighs by (rows x outputs: the response
# for regression, the 0/1 indicators of the classes that the node values
# follow for classification). Rows are in the order of the fit; a row the
# model routes at random in a tree (see explain.R's unexplained_rows()) is
# not among that tree's out-of-bag rows. Returns the predictor names, the
# classes and the number of such pairs of a row and a tree.
per_tree_oob_contributions <- function(model, data, y, each) {
  fun <- "mdi_oob"
  forest <- session_forest(model, data, y, fun, oob = TRUE, request = NULL)
  if (is.null(forest$training)) {
    kestrune_stop(fun, "`model` has no in-bag counts, which out-of-bag ",
                  "contributions need; refit with `keep.inbag = TRUE`.")
  }
  response <- forest$training$response
  if (is.null(response)) {
    kestrune_stop(fun, "`y` must be the numeric training response, one ",
                  "value for each of the ", nrow(forest$training$features),
                  " training rows.")
  }
  features <- forest$training$features
  n <- nrow(features)
  native <- native_forest(forest)
  n_random <- 0L
  for (t in seq_len(forest$n_trees)) {
    oob <- forest$bag[, t] == 0L
    for (k in seq_len(n_outputs(forest))) {
      sums <- matrix(0, n, forest$n_vars)
      call_walk(native, k, t, features, forest$bag, NULL, sums)
      contributions <- predictor_contributions(forest, sums)
      explained <- oob
      if (isTRUE(forest$random_routes)) {
        # rows that reach a leaf standing for a random route (NaN)
        random <- oob & is.nan(rowSums(contributions))
        if (k == 1L) n_random <- n_random + sum(random)
        explained <- oob & !random
      }
      each(contributions, explained, k, response)
    }
  }
  list(vars = forest$predictors$names, classes = forest$classes,
       n_random = n_random)
}
