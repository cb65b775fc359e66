# Contributions of columns added up into groups. Contributions are additive,
# so the sum over a group's columns is exactly that group's contribution, and
# baseline plus contributions still equals the prediction.

#' The grouping of a fit's columns into the predictors you passed
#'
#' Modelling frameworks may turn one predictor into several columns before
#' the forest sees them: caret's formula interface and a recipe's
#' `step_dummy()` make indicator columns of a factor. `feature_groups()`
#' maps each column the forest saw to the predictor it came from, which is
#' what `group = TRUE` of [feature_contributions()] uses, and its default
#' where the framework made new columns. Edit it and pass it as `group` to
#' group otherwise.
#'
#' @param model A fitted forest, directly (randomForest, ranger) or through
#'   a framework (see [feature_contributions-wrappers]), or such a forest
#'   prepared with [prepare_forest()].
#' @return A character vector named by the columns the forest saw, in its
#'   order, giving each column's group: the predictor the column came from,
#'   or the column itself where the framework kept no such link.
#' @export
#' @examples
#' if (requireNamespace("caret", quietly = TRUE) &&
#'     requireNamespace("randomForest", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- caret::train(Sepal.Length ~ ., iris, method = "rf",
#'                       trControl = caret::trainControl(method = "none"),
#'                       tuneGrid = data.frame(mtry = 2), ntree = 20)
#'   feature_groups(fit)
#' }
feature_groups <- function(model) {
  local_caller("feature_groups")
  if (inherits(model, "kestrune_forest")) {
    return(complete_groups(model$wrapper$groups, fit_columns(model)))
  }
  unwrapped <- unwrap_fit(model)
  complete_groups(unwrapped$groups, fit_columns(unwrapped$fit))
}

# The columns a forest saw, in its order: those of a prepared forest, or,
# for a fit not yet prepared, those its converter describes.
fit_columns <- function(fit) {
  if (inherits(fit, "kestrune_forest")) return(fit$predictors$names)
  model_predictors(fit)
}

# The columns of the rows the user passed that give the values of a group
# named like them (see group_values()), or NULL.
group_columns <- function(rows, groups) {
  if (!is.data.frame(rows)) return(NULL)
  named <- intersect(unique(unname(groups)), names(rows))
  if (length(named) == 0L) return(NULL)
  rows[named]
}

# Every column mapped to its group: the given ones as given, the others to
# themselves.
complete_groups <- function(groups, columns) {
  out <- stats::setNames(columns, columns)
  known <- intersect(names(groups), columns)
  out[known] <- unname(groups[known])
  out
}

#' Check `group` and turn it into a group per column
#'
#' @param group `NULL`, `FALSE`, `TRUE`, a named list (group -> columns) or a
#'   named character vector (column -> group). `NULL` stands for `TRUE`
#'   where `default` puts several columns, or a column named otherwise, in
#'   a group (a framework made new columns), and for `FALSE` elsewhere.
#' @param columns The columns of the result, in order.
#' @param default The grouping `TRUE` stands for (a partial mapping, or
#'   `NULL` for every column on its own).
#' @return `NULL` for no grouping, else a character vector of groups named
#'   by `columns`.
#' @noRd
group_mapping <- function(group, columns, default = NULL) {
  if (is.null(group)) group <- made_new_columns(default, columns)
  if (identical(group, FALSE)) return(NULL)
  bad <- function(...) kestrune_stop("`group` ", ...)
  if (identical(group, TRUE)) {
    return(complete_groups(default, columns))
  } else if (is.list(group)) {
    if (length(group) == 0L) bad("is an empty list.")
    check_group_names(names(group), bad, "groups")
    ok <- vapply(group, function(g) is.character(g) && !anyNA(g), logical(1))
    if (!all(ok)) bad("must give each group's columns as a character vector.")
    group <- stats::setNames(rep(names(group), lengths(group)),
                             unlist(group, use.names = FALSE))
    twice <- unique(names(group)[duplicated(names(group))])
    if (length(twice) > 0L) {
      bad("puts columns in more than one group: ", name_list(twice), ".")
    }
  } else if (is.character(group)) {
    check_group_names(names(group), bad, "columns")
    if (anyNA(group) || !all(nzchar(group))) {
      bad("has a missing or empty group name.")
    }
  } else {
    bad("must be TRUE, a named list of columns per group or a character ",
        "vector of groups named by column.")
  }
  unknown <- setdiff(names(group), columns)
  if (length(unknown) > 0L) {
    bad("names columns the model did not see: ", name_list(unknown),
        "; its columns are ", name_list(columns), ".")
  }
  # a column left out of every group is a group of its own: a group named
  # like it would take it in
  clash <- setdiff(intersect(unique(unname(group)), columns), names(group))
  if (length(clash) > 0L) {
    bad("names groups like columns outside them: ", name_list(clash),
        "; rename those groups, or put those columns in them.")
  }
  complete_groups(group, columns)
}

# Whether a framework's grouping puts some of the columns in a group named
# otherwise: columns it made of a predictor (indicators, polynomials).
made_new_columns <- function(groups, columns) {
  known <- intersect(names(groups), columns)
  any(unname(groups[known]) != known)
}

check_group_names <- function(names, bad, what) {
  if (is.null(names) || anyNA(names) || !all(nzchar(names))) {
    bad("must be named by its ", what, ".")
  }
  twice <- unique(names[duplicated(names)])
  if (length(twice) > 0L) bad("names ", what, " twice: ", name_list(twice), ".")
}

#' Add up the contributions of a result's columns into groups
#'
#' @param result A `feature_contributions` result.
#' @param mapping A character vector of groups named by the result's
#'   columns, from [group_mapping()], or `NULL` to return `result` as it is.
#' @param original The rows the user passed, or `NULL`: a group named like
#'   one of its columns takes that column's values.
#' @return A `feature_contributions` result with one column per group, in
#'   the order of each group's first column.
#' @noRd
group_contributions <- function(result, mapping, original = NULL) {
  if (is.null(mapping)) return(result)
  d <- dimnames(result)
  columns <- d[[2L]]
  if (!setequal(names(mapping), columns) || anyDuplicated(names(mapping))) {
    kestrune_stop("`group` does not map the result's columns.")
  }
  of <- unname(mapping[columns])
  groups <- unique(of)
  members <- lapply(groups, function(g) which(of == g))
  contributions <- result$contributions
  n <- nrow(result)
  n_outputs <- if (has_outputs(result)) length(d[[3L]]) else 1L
  dim(contributions) <- c(n, length(columns), n_outputs)
  summed <- array(0, c(n, length(groups), n_outputs))
  for (k in seq_len(n_outputs)) {
    for (g in seq_along(groups)) {
      summed[, g, k] <- rowSums(contributions[, members[[g]], k, drop = FALSE])
    }
  }
  x <- as.data.frame(lapply(seq_along(groups), function(g) {
    group_values(groups[g], result$x[members[[g]]], original)
  }), col.names = groups, optional = TRUE)
  names(x) <- groups
  attr(x, "row.names") <- .row_names_info(result$x, 0L)
  new_feature_contributions(summed, result$baseline, x, result$oob,
                            classes = if (has_outputs(result)) d[[3L]],
                            forest = result$forest,
                            survival = survival_of(result))
}

# The result with the values the user passed in each column named like one
# of the rows passed (`original`), in the rows' order, where the forest saw
# numbers that the framework may have rescaled (caret's preProcess, a
# recipe's step_normalize()); a factor the forest saw keeps the model's
# level order. Results of other rows (some left out) are kept as they are.
user_values <- function(result, original) {
  if (!is.null(dim(original)) && !is.data.frame(original)) {
    original <- as.data.frame(original, stringsAsFactors = FALSE,
                              optional = TRUE)
  }
  x <- result$x
  if (!is.data.frame(original) || nrow(original) != nrow(x)) return(result)
  named <- intersect(names(x), names(original))
  named <- named[!vapply(x[named], is.factor, logical(1))]
  for (column in named) x[[column]] <- original[[column]]
  result$x <- x
  result
}

# A group's values: the passed predictor of that name, the one column of a
# group of one, or NA.
group_values <- function(group, columns, original) {
  n <- nrow(columns)
  if (is.data.frame(original) && group %in% names(original) &&
      nrow(original) == n) {
    return(original[[group]])
  }
  if (ncol(columns) == 1L) return(columns[[1L]])
  rep(NA_real_, n)
}
