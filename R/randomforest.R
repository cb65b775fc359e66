# randomForest fits: checks and the one converter into the forest arrays.
#
# Conventions of randomForest (checked against version 4.7-1.1):
# * Node tables are nrnodes x ntree with 1-based node rows; a child link of 0
#   marks a leaf. Regression keeps leftDaughter/rightDaughter; classification
#   keeps treemap, an nrnodes x 2 x ntree array (left, right).
# * nodestatus: regression -3 = split, -1 = leaf; classification 1 = split,
#   -1 = leaf; 0 marks rows past the end of a smaller tree.
# * bestvar is the 1-based predictor column (0 at leaves).
# * xbestsplit: for a numeric or ordered predictor the threshold (x <= it goes
#   left); for an unordered factor (ncat > 1) a bit set over the 1-based level
#   codes, bit k - 1 set meaning level k goes left.
# * ncat: 1 for numeric and ordered predictors, the number of levels for
#   unordered factors. Ordered factors are split on their 1-based codes.
# * forest$xlevels holds the levels of every factor column given to the x/y
#   interface, ordered ones included; the formula interface turns ordered
#   factors into their codes before fitting, so it keeps no levels for them.
# * nodepred: regression node means (root = mean of the in-bag draws);
#   classification stores only leaf classes, so class shares are recomputed.
# * inbag (keep.inbag = TRUE) is n x ntree, the times each row was drawn.
# * y is the response after na.action; na.action holds the dropped rows.
# * coefs is set when the fit used corr.bias = TRUE.

# RRF (regularized random forests, checked against version 1.9.4.1) keeps
# randomForest's object, classes "RRF" and "RRF.formula", with one
# difference: `inbag` marks each row in bag (1) or out of bag (0) rather
# than counting its draws. Regression node means are stored (nodepred), so
# the marks serve out of bag alone; classification trees keep only leaf
# classes, whose in-bag shares the marks cannot give.
#' @noRd
#' @export
describe_model.RRF <- function(model) {
  if (identical(model$type, "classification")) {
    kestrune_stop("`model` is an RRF classification forest, which is ",
                  "not supported: its leaves keep a class alone and its ",
                  "in-bag marks (0/1, not draw counts) cannot give the ",
                  "class shares of its nodes.")
  }
  desc <- describe_model.randomForest(model)
  desc$model_class <- "RRF"
  desc$marked_bag <- TRUE
  desc
}

#' @noRd
#' @export
model_predictors.RRF <- function(model) {
  model_predictors.randomForest(model)
}

#' @noRd
#' @export
training_response.RRF <- function(model, desc, data, y) {
  training_response.randomForest(model, desc, data, y)
}

# Describes a randomForest fit for prepare_model().
#' @noRd
#' @export
describe_model.randomForest <- function(model) {
  if (!identical(model$type, "regression") &&
      !identical(model$type, "classification")) {
    kestrune_stop("`model` is a randomForest of type \"", model$type,
                  "\"; only regression and classification forests are ",
                  "supported.")
  }
  if (is.null(model$forest)) {
    kestrune_stop("`model` keeps no forest; refit with ",
                  "`keep.forest = TRUE`.")
  }
  if (!is.null(model$coefs)) {
    kestrune_stop("`model` was fitted with `corr.bias = TRUE`; its ",
                  "bias-corrected predictions are not a sum of ",
                  "contributions. Refit without it.")
  }
  classification <- model$type == "classification"
  if (classification && is.null(model$inbag)) {
    kestrune_stop("`model` has no in-bag counts, which class ",
                  "probabilities need; refit with `keep.inbag = TRUE`.")
  }
  predictors <- rf_predictors(model)
  trees <- rf_node_tables(model)
  bag <- model$inbag
  if (is.matrix(bag) && is.integer(bag)) {
    dimnames(bag) <- NULL
  } else if (!is.null(bag)) {
    bag <- matrix(as.integer(bag), nrow(bag), ncol(bag))
  }
  new_model_description(
    model_class = "randomForest",
    classes = if (classification) as.character(model$classes),
    trees = trees[c("left_child", "right_child", "node_kind", "split_point",
                    "split_var")],
    tree_sizes = colSums(trees$node_kind != 0L),
    values = if (!classification) list(trees$node_value),
    values_from_rows = "class shares are recomputed from them",
    category_counts = predictors$n_levels,
    predictors = predictors,
    bag = bag,
    fit = rf_fit_rows(model),
    leaf_classes = if (classification) rf_leaf_classes(model, trees)
  )
}

# The class each classification leaf predicts (1-based), and the weights of
# the vote that chose it: randomForest keeps as `pid` each class's weight
# (classwt) over its share of the rows, all 1 without class weights.
rf_leaf_classes <- function(model, trees) {
  classes <- matrix(as.integer(model$forest$nodepred), nrow(trees$node_kind))
  classes[trees$node_kind == -3L | classes < 1L] <- NA_integer_
  weights <- as.double(model$forest$pid)
  if (length(weights) != length(model$classes) || !all(is.finite(weights)) ||
      any(weights <= 0)) {
    weights <- NA_real_
  } else if (all(weights == 1)) {
    weights <- NULL
  }
  list(classes = classes, weights = weights)
}

#' @noRd
#' @export
model_predictors.randomForest <- function(model) {
  rf_predictors(model)$names
}

# What the fit kept of its training rows, for check_training_rows().
rf_fit_rows <- function(model) {
  n <- if (!is.null(model$inbag)) nrow(model$inbag) else length(model$y)
  # Automatic row names of the fit are kept as "1", "2", ...; they still
  # identify the rows of a data frame whose own row names are not automatic.
  names <- names(model$predicted)
  response <- rf_response_term(model)
  list(n = n, dropped = model$na.action,
       row_names = names, response = unname(model$y),
       response_name = if (is.name(response)) as.character(response),
       response_expr = if (is.call(response)) response,
       response_env = if (is.call(response)) environment(model$terms))
}

# The response of a formula fit as its formula gives it: a name, or an
# expression such as `log(y)`; NULL for x/y fits.
rf_response_term <- function(model) {
  terms <- model$terms
  if (is.null(terms) || attr(terms, "response") != 1L) return(NULL)
  response <- attr(terms, "variables")[[2L]]
  if (is.name(response) || is.call(response)) response
}

#' @noRd
#' @export
training_response.randomForest <- function(model, desc, data, y) {
  arg <- "y"
  if (is.null(y)) {
    y <- model$y
    arg <- "model$y"
  }
  indicators <- class_indicators(y, desc$classes, desc$fit$n, arg)
  # The class shares of the nodes are those of the fit's own response; a
  # `y` that is not it would give shares that are not the model's.
  if (arg == "y" && !is.null(model$y)) {
    differ <- responses_differ(y, unname(model$y))
    if (any(differ)) {
      kestrune_stop("`y` differs from the response the model was ",
                    "fitted on in ", sum(differ), " of ", length(differ),
                    " rows; pass the model's own response, in the order ",
                    "of its rows, or leave `y` out.")
    }
  }
  indicators
}

# What the fit knows about each predictor, for the row layer: names, kinds
# ("numeric", "factor" for unordered factors, "ordered"), levels, and the
# coding of factor levels (0-based bit positions for unordered factors,
# 1-based codes for ordered ones, on which their thresholds were chosen).
rf_predictors <- function(model) {
  forest <- model$forest
  names <- rownames(model$importance)
  if (is.null(names)) names <- names(model$importance)
  if (is.null(names)) names <- names(forest$ncat)
  ncat <- as.integer(forest$ncat)
  levels <- forest$xlevels
  if (is.null(levels)) levels <- rep(list(0), length(ncat))
  if (length(levels) != length(ncat) || length(names) != length(ncat)) {
    kestrune_stop("`model$forest` is damaged: its predictors' levels ",
                  "do not match its predictors.")
  }
  kind <- ifelse(ncat > 1L, "factor",
                 ifelse(vapply(levels, is.character, logical(1)), "ordered",
                        "numeric"))
  terms <- NULL
  by_position <- character(0)
  if (inherits(model, c("randomForest.formula", "RRF.formula"))) {
    terms <- model$terms
    fitted_as <- unname(attr(terms, "dataClasses")[names])
    for (name in names[fitted_as %in% "character"]) {
      kestrune_stop("predictor `", name, "` was a character column ",
                    "when the model was fitted, which randomForest codes by ",
                    "position; refit with it as a factor.")
    }
    # The formula method replaces ordered factors by their codes before
    # fitting, keeping no level names for them.
    by_position <- names[fitted_as %in% "ordered"]
  }
  predictors <- new_predictors(
    names = names, kind = kind,
    levels = lapply(levels, function(l) if (is.character(l)) l),
    zero_based = kind == "factor", by_position = by_position, terms = terms,
    na_hint = rf_na_hint(model)
  )
  predictors$n_levels <- ifelse(kind == "factor", ncat, 1L)
  predictors
}

# For fits grown on rows completed by na.roughfix(), how to explain rows
# with missing values the same way.
rf_na_hint <- function(model) {
  used <- model$call$na.action
  if (!is.null(used) && grepl("roughfix", paste(deparse(used), collapse = ""))) {
    paste0(" The model was fitted on rows completed with na.roughfix(); ",
           "pass `na.roughfix()` of the rows to explain them the same way.")
  }
}

# The node tables, 0-based: child links and split variables shifted by one
# (-1 where the node does not split), node kinds mapped to -3 (split) and -1.
rf_node_tables <- function(model) {
  forest <- model$forest
  classification <- model$type == "classification"
  if (classification) {
    split <- forest$nodestatus == 1L
    left <- forest$treemap[, 1L, , drop = TRUE]
    right <- forest$treemap[, 2L, , drop = TRUE]
  } else {
    split <- forest$nodestatus == -3L
    left <- forest$leftDaughter
    right <- forest$rightDaughter
  }
  shape <- dim(forest$nodestatus)
  if (length(shape) != 2L) {
    kestrune_stop("`model$forest` is damaged: `nodestatus` is not a ",
                  "nodes x trees matrix.")
  }
  # A table of the forest's shape and the given storage mode; links and
  # variables are 0-based after the shift (leaves, whose 0 meant no link or
  # variable, become -1).
  table <- function(m, mode) {
    if (identical(storage.mode(m), mode) && identical(dim(m), shape)) {
      return(m)
    }
    if (length(m) != prod(shape)) {
      kestrune_stop("`model$forest` is damaged: its node tables ",
                    "differ in size.")
    }
    m <- as.vector(m, mode)
    dim(m) <- shape
    m
  }
  # Regression trees already mark splits with -3 (leaves -1, unused rows 0,
  # both of which end the walk).
  if (classification) {
    kind <- rep(-1L, prod(shape))
    kind[split] <- -3L
    dim(kind) <- shape
  } else {
    kind <- table(forest$nodestatus, "integer")
  }
  list(
    left_child = table(left, "integer") - 1L,
    right_child = table(right, "integer") - 1L,
    node_kind = kind,
    split_point = table(forest$xbestsplit, "double"),
    node_value = if (classification) matrix(0, shape[1L], shape[2L]) else
      table(forest$nodepred, "double"),
    split_var = table(forest$bestvar, "integer") - 1L
  )
}
