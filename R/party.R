# party::cforest fits (S4 class "RandomForest"): checks and the one
# converter into the forest arrays.
#
# Conventions of party (checked against version 1.3.23 by walking the trees
# in plain R and comparing with predict(), on new data, with OOB = TRUE and
# with missing values in new data, for regression and probability forests
# with numeric, ordered and unordered factor predictors):
# * model@ensemble[[b]] is tree b, a nested node list: [[1]] the node id,
#   [[4]] TRUE at a leaf, [[5]] the primary split, [[6]] its surrogate
#   splits, [[7]] the node's prediction (the in-bag-weighted mean response,
#   or the class shares, at every node, inner ones included), [[8]] and
#   [[9]] the left and right daughters, [[10]] the node's in-bag weight sum.
# * A split: [[1]] the predictor's column in model@data@get("input"), [[2]]
#   TRUE for a threshold (numeric predictors, and ordered factors on their
#   1-based codes), [[3]] the threshold (x <= it goes left) or, for an
#   unordered factor, one 0/1 per level (1 goes left; levels without rows in
#   the node are 0 and go right), [[5]] 1 (left is the side of x <= the
#   threshold).
# * A missing value in new data goes to a surrogate split's side where the
#   node has surrogates; else to the left daughter when its in-bag weight
#   sum ([[10]]) is larger than the right one's, and right otherwise (ties
#   go right). cforest_unbiased() grows no surrogates (maxsurrogate = 0).
# * predict() is the mean over trees of the leaf predictions; with
#   OOB = TRUE the mean over the trees in which the row's weight
#   (model@weights[[b]]) is 0.
# * model@responses@variables[[1]] is the response.

# Describes a party cforest fit for prepare_model().
#' @noRd
#' @export
describe_model.RandomForest <- function(model) {
  input <- party_input(model)
  y <- party_response_values(model)
  classes <- if (is.factor(y)) levels(y)
  predictors <- party_predictors(input)
  n_trees <- length(model@ensemble)
  weights <- model@weights
  if (length(weights) != n_trees || any(lengths(weights) != nrow(input)) ||
      !all(vapply(weights, is.numeric, logical(1)))) {
    kestrune_stop("`model` is damaged: it has ", n_trees, " trees and ",
                  nrow(input), " training rows, but in-bag weights of ",
                  "another length.")
  }
  bag <- unlist(weights, use.names = FALSE)
  if (anyNA(bag) || any(bag < 0)) {
    kestrune_stop("`model` is damaged: its in-bag weights are missing ",
                  "or negative.")
  }
  trees <- party_node_tables(model@ensemble, predictors,
                             max(length(classes), 1L))
  surrogates <- trees$surrogates
  predictors$na_routed <- !surrogates
  if (surrogates) {
    predictors$na_hint <- paste0(" The model routes missing values by ",
                                 "surrogate splits, which are not followed.")
  }
  new_model_description(
    model_class = "RandomForest",
    classes = classes,
    trees = trees[c("left_child", "right_child", "node_kind", "split_point",
                    "split_var")],
    tree_sizes = trees$sizes,
    values = trees$values,
    values_from_rows = "",
    category_counts = set_split_counts(predictors),
    predictors = predictors,
    bag = matrix(as.integer(bag > 0), nrow(input), n_trees),
    marked_bag = TRUE,
    fit = party_fit_rows(input, y),
    class_response = if (is.factor(y)) {
      1 * outer(as.integer(y), seq_along(classes), "==")
    },
    missing_values = !surrogates,
    missing_child = if (!surrogates) trees$missing_child
  )
}

#' @noRd
#' @export
model_predictors.RandomForest <- function(model) {
  names(party_input(model))
}

party_input <- function(model) {
  input <- tryCatch(model@data@get("input"), error = function(e) NULL)
  if (!is.data.frame(input) || !is.list(model@ensemble)) {
    kestrune_stop("`model` is not a cforest fit of party: it keeps no ",
                  "training frame or trees.")
  }
  input
}

# The response: numeric (regression) or a factor (probability forest).
party_response_values <- function(model) {
  responses <- tryCatch(model@responses@variables, error = function(e) NULL)
  y <- if (is.data.frame(responses) && ncol(responses) == 1L) responses[[1L]]
  if (is.null(y) || !(is.factor(y) || is.numeric(y)) || !is.null(dim(y)) ||
      inherits(y, "Surv")) {
    kestrune_stop("`model` is a cforest of party whose response is ",
                  "not one numeric or factor column; only regression and ",
                  "probability forests are supported.")
  }
  y
}

party_predictors <- function(input) {
  kind <- vapply(input, function(v) {
    if (is.ordered(v)) "ordered" else if (is.factor(v)) "factor" else
      if (is.numeric(v) || is.logical(v)) "numeric" else NA_character_
  }, character(1))
  if (anyNA(kind)) {
    bad <- names(input)[is.na(kind)][1L]
    kestrune_stop("predictor `", bad, "` of `model` is of class ",
                  class(input[[bad]])[1L], ", which is not supported.")
  }
  new_predictors(
    names = names(input), kind = unname(kind),
    levels = lapply(input, function(v) if (is.factor(v)) levels(v)),
    zero_based = kind == "factor", terms = attr(input, "terms")
  )
}

party_fit_rows <- function(input, y) {
  list(n = nrow(input),
       row_names = if (.row_names_info(input) > 0L) row.names(input),
       response = if (is.factor(y)) y else unname(as.double(y)))
}

# The node tables of all trees (0-based, padded to the largest tree), the
# stored node values per output, the daughter a missing value goes to, and
# whether any split has surrogates.
party_node_tables <- function(ensemble, predictors, n_outputs) {
  trees <- lapply(ensemble, party_tree, predictors = predictors,
                  n_outputs = n_outputs)
  sizes <- vapply(trees, function(t) length(t$kind), integer(1))
  n_nodes <- max(sizes, 1L)
  table <- function(get, fill) {
    m <- matrix(fill, n_nodes, length(trees))
    for (b in seq_along(trees)) m[seq_len(sizes[b]), b] <- get(trees[[b]])
    m
  }
  list(left_child = table(function(t) t$left, -1L),
       right_child = table(function(t) t$right, -1L),
       node_kind = table(function(t) t$kind, -1L),
       split_point = table(function(t) t$point, 0),
       split_var = table(function(t) t$var, -1L),
       missing_child = table(function(t) t$missing, 0L),
       values = lapply(seq_len(n_outputs), function(k) {
         table(function(t) t$value[, k], 0)
       }),
       sizes = sizes,
       surrogates = any(vapply(trees, `[[`, logical(1), "surrogates")))
}

# One tree, depth first from its root (children after their parent). The
# fields are set with <<- in this function's frame.
party_tree <- function(root, predictors, n_outputs) {
  damaged <- function(...) kestrune_stop("`model` is damaged: ", ..., ".")
  # nodes are numbered depth first: the last one's id is their number
  last <- root
  while (is.list(last) && length(last) >= 10L && !isTRUE(last[[4L]])) {
    last <- last[[9L]]
  }
  cap <- if (is.list(last)) max(as.integer(last[[1L]]), 1L) else 1L
  n <- 0L
  left <- right <- kind <- var <- rep(-1L, cap)
  missing <- integer(cap)
  point <- numeric(cap)
  value <- matrix(0, cap, n_outputs)
  surrogates <- FALSE
  add <- function(node_value) {
    n <<- n + 1L
    if (n > cap) damaged("its nodes are not numbered depth first")
    value[n, ] <<- node_value
    n
  }
  visit <- function(node) {
    if (!is.list(node) || length(node) < 10L) {
      damaged("a tree has a node without its fields")
    }
    node_value <- as.double(node[[7L]])
    if (length(node_value) != n_outputs || !all(is.finite(node_value))) {
      damaged("a node's prediction is not one number per output")
    }
    r <- add(node_value)
    if (isTRUE(node[[4L]])) return(r)
    split <- node[[5L]]
    j <- split[[1L]]
    if (!is.numeric(j) || length(j) != 1L || is.na(j) || j < 1 ||
        j > length(predictors$names)) {
      damaged("a split is on a variable that is not one of its predictors")
    }
    if (length(node[[6L]]) > 0L) surrogates <<- TRUE
    kind[r] <<- -3L
    var[r] <<- as.integer(j) - 1L
    point[r] <<- party_split_point(split, predictors$kind[j],
                                   length(predictors$levels[[j]]), damaged)
    l <- visit(node[[8L]])
    rr <- visit(node[[9L]])
    left[r] <<- l - 1L
    right[r] <<- rr - 1L
    # a missing value goes to the heavier daughter, right on a tie
    missing[r] <<- if (node[[8L]][[10L]] > node[[9L]][[10L]]) l - 1L else
      rr - 1L
    r
  }
  visit(root)
  at <- seq_len(n)
  list(left = left[at], right = right[at], kind = kind[at], var = var[at],
       point = point[at], missing = missing[at],
       value = value[at, , drop = FALSE], surrogates = surrogates)
}

# The engine's split point: the threshold, or for an unordered factor the
# bit set of the levels that go left.
party_split_point <- function(split, kind, n_levels, damaged) {
  point <- split[[3L]]
  if (kind == "factor") {
    if (isTRUE(split[[2L]]) || length(point) != n_levels ||
        !all(point %in% c(0, 1))) {
      damaged("a split on a factor does not say which levels go left")
    }
    return(sum(2^(which(point == 1) - 1)))
  }
  if (!isTRUE(split[[2L]]) || length(point) != 1L || !is.finite(point) ||
      !identical(as.double(split[[5L]]), 1)) {
    damaged("a split on a number does not have one threshold")
  }
  as.double(point)
}
