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

#' @rdname feature_contributions
#' @export
feature_contributions.randomForest <- function(model, data = NULL,
                                               newdata = NULL, y = NULL,
                                               progress = TRUE, ...) {
  check_flag(progress, "progress")
  arrays <- with_model_errors("randomForest", forest_arrays_randomforest(
    model, data = data, newdata = newdata, y = y))
  explain_forest_arrays(arrays, progress = progress)
}


#' Convert a randomForest fit and its rows into the forest arrays
#' @noRd
forest_arrays_randomforest <- function(model, data = NULL, newdata = NULL,
                                       y = NULL) {
  if (!identical(model$type, "regression") &&
      !identical(model$type, "classification")) {
    fc_stop("`model` is a randomForest of type \"", model$type,
            "\"; only regression and classification forests are supported.")
  }
  if (is.null(model$forest)) {
    fc_stop("`model` keeps no forest; refit with `keep.forest = TRUE`.")
  }
  if (!is.null(model$coefs)) {
    fc_stop("`model` was fitted with `corr.bias = TRUE`; its bias-corrected ",
            "predictions are not a sum of contributions. Refit without it.")
  }
  classification <- model$type == "classification"
  oob <- is.null(newdata)
  predictors <- rf_predictors(model)
  needs_training <- oob || classification
  inbag <- model$inbag
  if (needs_training && is.null(inbag)) {
    why <- if (oob) "out-of-bag contributions need" else
      "class probabilities need"
    fc_stop("`model` has no in-bag counts, which ", why, "; refit with ",
            "`keep.inbag = TRUE`.")
  }

  trees <- rf_node_tables(model)
  too_many <- predictors$n_levels > 31L
  if (any(too_many)) {
    split_on <- unique(trees$split_var[trees$node_kind == -3L]) + 1L
    too_many <- too_many & seq_along(predictors$names) %in% split_on
  }
  if (any(too_many)) {
    fc_stop("`model` splits on factor ", name_list(predictors$names[too_many]),
            " with more than 31 levels (",
            paste(predictors$n_levels[too_many], collapse = ", "),
            "); the category code holds at most 31 levels.")
  }

  if (needs_training) {
    n_fit <- nrow(inbag)
    if (is.null(data)) {
      fc_stop("`data` is missing: pass the rows the model was fitted on",
              if (!oob) " (class shares are recomputed from them)", ".")
    }
    training <- rf_features(model, predictors,
                            rf_fitted_rows(model, data, n_fit), "data")
    if (classification) {
      classes <- rf_class_codes(model, y, n_fit)
    }
  }
  if (!oob) {
    fresh <- rf_features(model, predictors, newdata, "newdata")
    if (nrow(fresh$features) == 0L) fc_stop("`newdata` has no rows.")
  }

  n_trees <- ncol(trees$node_kind)
  if (oob) {
    features <- training$features
    bag_counts <- inbag
    response <- if (classification) classes else rep(0, nrow(features))
    explained <- seq_len(nrow(features))
    x <- training$x
  } else if (!classification) {
    # Every new row is out of bag in every tree.
    features <- fresh$features
    bag_counts <- NULL
    response <- rep(0, nrow(features))
    explained <- seq_len(nrow(features))
    x <- fresh$x
  } else {
    # The training rows are the in-bag draws of every tree and take no part
    # otherwise (-1); the new rows are out of bag in every tree.
    features <- rbind(training$features, fresh$features)
    bag_counts <- rbind(ifelse(inbag > 0L, inbag, -1L),
                        matrix(0L, nrow(fresh$features), n_trees))
    response <- c(classes, rep(0, nrow(fresh$features)))
    explained <- nrow(training$features) + seq_len(nrow(fresh$features))
    x <- fresh$x
  }
  if (is.null(bag_counts)) {
    oob_tree_counts <- rep(n_trees, nrow(features))
  } else {
    dimnames(bag_counts) <- NULL
    oob_tree_counts <- rowSums(bag_counts == 0L)
    oob_tree_counts[-explained] <- 0L
  }

  new_forest_arrays(
    features = features,
    response = response,
    left_child = trees$left_child,
    right_child = trees$right_child,
    node_kind = trees$node_kind,
    split_point = trees$split_point,
    node_value = trees$node_value,
    split_var = trees$split_var,
    bag_counts = bag_counts,
    category_counts = pmax(predictors$n_levels, 1L),
    oob_tree_counts = oob_tree_counts,
    recompute_node_values = classification,
    classes = if (classification) model$classes,
    explained = explained,
    x = x,
    oob = oob
  )
}

# What the fit knows about each predictor: name, kind ("numeric", "factor"
# for unordered factors, "ordered") and levels.
rf_predictors <- function(model) {
  forest <- model$forest
  names <- rownames(model$importance)
  if (is.null(names)) names <- names(model$importance)
  if (is.null(names)) names <- names(forest$ncat)
  ncat <- as.integer(forest$ncat)
  levels <- forest$xlevels
  if (is.null(levels)) levels <- rep(list(0), length(ncat))
  kind <- ifelse(ncat > 1L, "factor",
                 ifelse(vapply(levels, is.character, logical(1)), "ordered",
                        "numeric"))
  list(names = as.character(names), kind = kind,
       levels = lapply(levels, function(l) if (is.character(l)) l),
       n_levels = ifelse(kind == "factor", ncat, 1L))
}

# The training rows as the fit saw them: with a formula fit whose na.action
# dropped rows, `data` may also be the full data set it started from.
rf_fitted_rows <- function(model, data, n_fit) {
  if (is.null(dim(data))) {
    fc_stop("`data` must be a data frame or a matrix.")
  }
  dropped <- model$na.action
  if (!is.null(dropped) && nrow(data) == n_fit + length(dropped)) {
    return(data[-as.integer(dropped), , drop = FALSE])
  }
  if (nrow(data) != n_fit) {
    fc_stop("`data` has ", nrow(data), " rows but the model was fitted on ",
            n_fit, ".")
  }
  data
}

# Predictor columns of `rows` in the fit's order, checked and coded.
# Returns `features` (double matrix: numeric values, 0-based level codes of
# unordered factors, 1-based codes of ordered factors, which is what the
# thresholds of randomForest refer to) and `x` (a data frame for plots).
rf_features <- function(model, predictors, rows, arg) {
  if (is.null(dim(rows))) {
    fc_stop("`", arg, "` must be a data frame or a matrix.")
  }
  names <- predictors$names
  by_position <- character(0)
  if (inherits(model, "randomForest.formula")) {
    cols <- rf_formula_frame(model, rows, arg)
    by_position <- attr(cols, "by_position")
    attr(cols, "by_position") <- NULL
  } else {
    rows <- as.data.frame(rows, stringsAsFactors = FALSE,
                          optional = is.null(colnames(rows)))
    if (is.null(colnames(rows)) || all(names(rows) == "")) {
      if (ncol(rows) != length(names)) {
        fc_stop("`", arg, "` has ", ncol(rows), " unnamed columns but the ",
                "model has ", length(names), " predictors.")
      }
      names(rows) <- names
    }
    missing <- setdiff(names, names(rows))
    if (length(missing) > 0L) {
      fc_stop("`", arg, "` lacks predictor columns: ", name_list(missing), ".")
    }
    cols <- rows[names]
  }

  has_na <- vapply(cols, anyNA, logical(1))
  if (any(has_na)) {
    fc_stop("`", arg, "` has missing values in ", name_list(names[has_na]),
            ".")
  }

  x <- cols
  features <- matrix(0, nrow(cols), length(names),
                     dimnames = list(NULL, names))
  for (j in seq_along(names)) {
    v <- cols[[j]]
    kind <- predictors$kind[j]
    if (names[j] %in% by_position && is.ordered(v)) {
      # the formula method fitted this ordered factor on its codes
      features[, j] <- as.double(as.integer(v))
      next
    }
    got <- if (is.ordered(v)) "ordered" else if (is.factor(v)) "factor" else
      if (is.numeric(v) || is.logical(v)) "numeric" else
        if (is.character(v) && kind == "factor") "factor" else class(v)[1L]
    if (!identical(got, kind)) {
      fc_stop("`", arg, "` column `", names[j], "` is ", article(got), " but ",
              "the model was fitted on ", article(kind), ".")
    }
    if (kind == "numeric") {
      features[, j] <- as.double(v)
      next
    }
    levels <- predictors$levels[[j]]
    code <- match(as.character(v), levels)
    if (anyNA(code)) {
      unknown <- unique(as.character(v)[is.na(code)])
      fc_stop("`", arg, "` column `", names[j], "` has levels unknown to the ",
              "model: ", paste(unknown, collapse = ", "), ".")
    }
    # 0-based level codes for the category bit test; ordered factors keep
    # the 1-based codes on which their thresholds were chosen.
    features[, j] <- if (kind == "factor") code - 1 else code
    x[[j]] <- factor(levels[code], levels = levels, ordered = kind == "ordered")
  }
  row.names(x) <- row.names(rows)
  list(features = features, x = x)
}

article <- function(kind) {
  switch(kind, numeric = "numeric", factor = "a factor",
         ordered = "an ordered factor", paste0("of class ", kind))
}

# Predictors of a formula fit, built from its terms as the fit built them
# (the response, if present, is dropped). The "by_position" attribute names
# the ordered factors, which randomForest's formula method replaces by their
# codes before fitting, keeping no level names.
rf_formula_frame <- function(model, rows, arg) {
  rows <- as.data.frame(rows, stringsAsFactors = FALSE)
  terms <- stats::delete.response(model$terms)
  missing <- setdiff(all.vars(terms), names(rows))
  if (length(missing) > 0L) {
    fc_stop("`", arg, "` lacks predictor columns: ", name_list(missing), ".")
  }
  frame <- stats::model.frame(terms, rows, na.action = stats::na.pass)
  names <- rownames(model$importance)
  classes <- attr(model$terms, "dataClasses")
  if (!all(names %in% names(frame))) {
    fc_stop("`", arg, "` does not give the model's predictors ",
            name_list(setdiff(names, names(frame))), ".")
  }
  frame <- frame[names]
  fitted_as <- unname(classes[names])
  for (name in names[fitted_as %in% "character"]) {
    fc_stop("predictor `", name, "` was a character column when the model ",
            "was fitted, which randomForest codes by position; refit with ",
            "it as a factor.")
  }
  row.names(frame) <- row.names(rows)
  attr(frame, "by_position") <- names[fitted_as %in% "ordered"]
  frame
}

# 1-based class codes of the training rows, from `y` or the model.
rf_class_codes <- function(model, y, n_fit) {
  arg <- "y"
  if (is.null(y)) {
    y <- model$y
    arg <- "model$y"
  }
  if (length(y) != n_fit) {
    fc_stop("`", arg, "` has ", length(y), " values but the model was ",
            "fitted on ", n_fit, ".")
  }
  code <- match(as.character(y), model$classes)
  if (anyNA(code)) {
    unknown <- unique(as.character(y)[is.na(code)])
    fc_stop("`", arg, "` has values that are not classes of the model: ",
            paste(unknown, collapse = ", "), ".")
  }
  as.double(code)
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
    fc_stop("`model$forest` is damaged: `nodestatus` is not a nodes x trees ",
            "matrix.")
  }
  # A table of the forest's shape and the given storage mode; links and
  # variables are 0-based after the shift (leaves, whose 0 meant no link or
  # variable, become -1).
  table <- function(m, mode) {
    if (identical(storage.mode(m), mode) && identical(dim(m), shape)) {
      return(m)
    }
    if (length(m) != prod(shape)) {
      fc_stop("`model$forest` is damaged: its node tables differ in size.")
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
