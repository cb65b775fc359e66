#' Which predictors interact, read from the contributions
#'
#' Where a forest is additive in a predictor, the predictor's contributions
#' plotted against its own value lie on a curve; where it interacts, they
#' spread into a cloud, and another predictor's value tells where in the
#' cloud a row lies. `interactions()` measures both from a
#' `feature_contributions` result, with no new pass over the trees.
#'
#' For each predictor \eqn{j}, with contributions \eqn{c_j}:
#' * `own_share` is the share of the variance of \eqn{c_j} that a binned fit
#'   on \eqn{j}'s own value explains: the mean contribution within bins of
#'   the value (quantile bins of numbers, up to 20, each distinct value its
#'   own bin when there are few; one bin per level of a factor or logical
#'   predictor; missing values a bin of their own).
#' * What is left, \eqn{c_j} minus that fit, is then fitted by the means
#'   within the cells of coarser bins of \eqn{j}'s own value crossed with
#'   bins of another predictor \eqn{k} (as shap's approximate interaction
#'   index looks within bins of the own value, since an `x3 * x4` term is
#'   invisible to `x4` alone). `partner` is the predictor whose cells explain
#'   most of it and `partner_share` the share of what is left that they
#'   explain.
#'
#' Every share is computed out of fold, so that noise does not count as fit:
#' the rows are dealt into five folds in turn (row 1 to fold 1, row 2 to
#' fold 2, ..., no random numbers), each fold's rows are predicted by the
#' bin or cell means of the other folds (shrunk towards their overall mean
#' by the weight of one row), and the share is one minus the ratio of the
#' squared errors to the variance, floored at zero. Shares are thus between
#' 0 and 1; a predictor whose contributions do not vary has `NA` shares.
#' Rows without contributions (never out of bag) are left out, and of more
#' than 10000 rows, 10000 evenly spaced ones are used.
#'
#' Limits. The measure describes the contributions, not the data: it finds
#' the partners the forest used, only as far as the rows explained show
#' them. Bins make it coarse: a partner acting within one bin of the own
#' value is missed, and with few rows per cell (many levels, few rows) the
#' out-of-fold fit is poor and shares are low. Two partners acting together
#' are credited to the better one only. Correlated predictors can stand in
#' for each other as partners. A group of several columns (see `group` of
#' [feature_contributions()]) has no values of its own: its `own_share` is
#' `NA` and it is no one's partner.
#'
#' @param fc A `feature_contributions` result.
#' @param class For classification: the class whose probability is
#'   explained (a label or number); by default the one the pictures use,
#'   the class predicted for the most rows.
#' @param time For survival forests: the time whose output is described, as
#'   for [plot()][plot.feature_contributions()]; by default the one the
#'   pictures use, the middle one of the result's times.
#' @param ... Must be empty.
#' @param vars Predictors to describe, by name or number; by default all.
#'   Partners are sought among all predictors.
#' @param all_partners `TRUE` to return every pair instead: one row per
#'   predictor and candidate partner, with the `partner_share` of that
#'   partner, the best partners first within each predictor.
#' @return A data frame of class `kestrune_interactions`, one row per
#'   predictor, most important (largest mean absolute contribution) first,
#'   with columns `predictor`, `importance` (the mean absolute
#'   contribution), `own_share`, `partner` and `partner_share`. With
#'   `all_partners = TRUE`, a data frame with columns `predictor`,
#'   `own_share`, `partner` and `partner_share`.
#' @seealso [plot.feature_contributions()], whose dependence panels are
#'   coloured by each predictor's partner, and its `type = "interaction"`.
#' @export
#' @examplesIf requireNamespace("randomForest", quietly = TRUE)
#' set.seed(1)
#' n <- 600
#' d <- data.frame(x1 = runif(n, -1, 1), x2 = runif(n, -1, 1),
#'                 x3 = runif(n, -1, 1), x4 = runif(n, -1, 1))
#' d$y <- 2 * d$x1 + 3 * d$x3 * d$x4 + rnorm(n, sd = 0.1)
#' rf <- randomForest::randomForest(y ~ ., d, ntree = 100, keep.inbag = TRUE)
#' fc <- feature_contributions(rf, d)
#' # x1 explains itself; x3 is found with x4 and x4 with x3
#' interactions(fc)
#' interactions(fc, vars = "x3", all_partners = TRUE)
interactions <- function(fc, class = NULL, ..., vars = NULL,
                         all_partners = FALSE, time = NULL) {
  local_caller("interactions")
  if (!inherits(fc, "feature_contributions")) {
    kestrune_stop("`fc` must be a feature_contributions result.")
  }
  if (...length() > 0L) {
    kestrune_stop("unknown arguments: give `vars` and `all_partners` ",
                  "by their full names.")
  }
  if (!isTRUE(all_partners) && !isFALSE(all_partners)) {
    kestrune_stop("`all_partners` must be TRUE or FALSE.")
  }
  class <- picture_class(fc, picture_output(fc, class, time))
  contributions <- picture_contributions(fc, class)
  importance <- mean_abs(contributions)
  vars <- picture_vars(importance, vars, length(importance))$shown
  rows <- interaction_rows(contributions)
  if (length(rows) < 10L) {
    kestrune_stop("at least 10 rows with contributions are needed to ",
                  "tell fit from noise; `fc` has ", length(rows), ".")
  }
  shares <- partner_shares(fc$x[rows, , drop = FALSE],
                           contributions[rows, , drop = FALSE], vars)
  if (all_partners) return(partner_pairs(shares))
  best <- lapply(vars, function(v) best_partner(shares$partners[[v]]))
  structure(data.frame(
    predictor = vars, importance = unname(importance[vars]),
    own_share = unname(shares$own[vars]),
    partner = vapply(best, `[[`, character(1), "partner"),
    partner_share = vapply(best, `[[`, numeric(1), "share"),
    stringsAsFactors = FALSE),
    class = c("kestrune_interactions", "data.frame"),
    explained = explained_label(class, fc), rows = length(rows))
}

#' @rdname interactions
#' @param x A `kestrune_interactions` table.
#' @param digits Significant digits of the importance.
#' @export
print.kestrune_interactions <- function(x, digits = 3L, ...) {
  cat("Interactions in the contributions to ", attr(x, "explained"), " (",
      attr(x, "rows"), " rows, shares out of fold):\n", sep = "")
  table <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  table$importance <- signif(table$importance, digits)
  table$own_share <- round(table$own_share, 2L)
  table$partner_share <- round(table$partner_share, 2L)
  print(table, row.names = FALSE)
  cat("own_share: of a predictor's contributions, explained by its own",
      "value;\npartner_share: of the rest, explained by the partner's value",
      "with the own value.\n")
  invisible(x)
}

# The rows with contributions, at most 10000 of them evenly spaced.
interaction_rows <- function(contributions) {
  rows <- which(stats::complete.cases(contributions))
  if (length(rows) <= 10000L) return(rows)
  rows[unique(round(seq(1, length(rows), length.out = 10000L)))]
}

# For each of `vars`: the out-of-fold share of its contributions that its
# own value explains (`own`, named by predictor), and the share of what is
# left that each other predictor explains with the own value (`partners`,
# a list of named vectors). `values` and `contributions` hold complete rows.
partner_shares <- function(values, contributions, vars) {
  n <- nrow(contributions)
  fold <- (seq_len(n) - 1L) %% 5L + 1L
  fine <- max(2L, min(20L, floor(sqrt(n))))
  coarse <- max(2L, min(8L, round(n^(1 / 3))))
  has_value <- vapply(values, function(v) !all(is.na(v)), logical(1))
  candidates <- names(values)[has_value]
  coarse_bins <- lapply(values[candidates], value_bins, coarse)
  own <- stats::setNames(rep(NA_real_, length(vars)), vars)
  partners <- stats::setNames(vector("list", length(vars)), vars)
  for (v in vars) {
    y <- contributions[, v]
    fit <- if (has_value[[v]]) oof_fit(y, value_bins(values[[v]], fine), fold)
      else oof_fit(y, rep(1L, n), fold)
    if (has_value[[v]]) own[[v]] <- fit$share
    left <- y - fit$prediction
    own_bins <- if (has_value[[v]]) coarse_bins[[v]] else rep(1L, n)
    others <- setdiff(candidates, v)
    partners[[v]] <- vapply(others, function(k) {
      cells <- (own_bins - 1L) * max(coarse_bins[[k]]) + coarse_bins[[k]]
      oof_fit(left, cells, fold)$share
    }, numeric(1))
  }
  list(own = own, partners = partners)
}

# Codes 1..m of a predictor's values in at most `n_bins` bins: quantile
# bins of numbers (each distinct value its own bin when there are no more
# than `n_bins`), the levels of a factor, FALSE and TRUE; missing values
# get a bin of their own.
value_bins <- function(v, n_bins) {
  if (is.factor(v)) {
    codes <- as.integer(v)
  } else if (is.logical(v) || is.character(v)) {
    codes <- as.integer(factor(v))
  } else {
    v <- as.double(v)
    distinct <- sort(unique(v[!is.na(v)]))
    if (length(distinct) <= n_bins) {
      codes <- match(v, distinct)
    } else {
      breaks <- unique(stats::quantile(v, seq(0, 1, length.out = n_bins + 1L),
                                       na.rm = TRUE, names = FALSE))
      inner <- breaks[-c(1L, length(breaks))]
      codes <- findInterval(v, inner, left.open = TRUE) + 1L
    }
  }
  codes[is.na(codes)] <- max(0L, codes, na.rm = TRUE) + 1L
  codes
}

# Out-of-fold fit of `y` by its means within the cells `cell` (codes
# 1..m): the rows of each fold are predicted from the other folds' rows of
# their cell, shrunk towards the other folds' mean by one row's weight.
# Returns the predictions and the share of the variance of `y` they
# explain (floored at 0; NA when `y` does not vary).
oof_fit <- function(y, cell, fold) {
  n_folds <- max(fold)
  n_cells <- max(cell)
  key <- cell + n_cells * (fold - 1L)
  sums <- numeric(n_cells * n_folds)
  by_key <- rowsum(y, key)
  sums[as.integer(rownames(by_key))] <- by_key
  dim(sums) <- c(n_cells, n_folds)
  counts <- matrix(tabulate(key, n_cells * n_folds), n_cells, n_folds)
  at <- cbind(cell, fold)
  train_sum <- rowSums(sums)[cell] - sums[at]
  train_count <- rowSums(counts)[cell] - counts[at]
  fold_mean <- (sum(y) - colSums(sums)) / (length(y) - colSums(counts))
  prediction <- (train_sum + fold_mean[fold]) / (train_count + 1)
  total <- sum((y - mean(y))^2)
  share <- if (total > 0) max(0, 1 - sum((y - prediction)^2) / total) else
    NA_real_
  list(prediction = prediction, share = share)
}

# The partner of largest share (NA when there is none).
best_partner <- function(shares) {
  shares <- shares[!is.na(shares)]
  if (length(shares) == 0L) return(list(partner = NA_character_,
                                        share = NA_real_))
  best <- which.max(shares)
  list(partner = names(shares)[best], share = unname(shares[best]))
}

# Every predictor with every candidate partner, best first.
partner_pairs <- function(shares) {
  pairs <- lapply(names(shares$partners), function(v) {
    s <- sort(shares$partners[[v]], decreasing = TRUE, na.last = TRUE)
    data.frame(predictor = rep(v, length(s)),
               own_share = rep(unname(shares$own[[v]]), length(s)),
               partner = names(s), partner_share = unname(s),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, pairs)
  row.names(out) <- NULL
  out
}
