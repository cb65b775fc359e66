# ranger fits: checks and the one converter into the forest arrays.
#
# Conventions of ranger (checked against version 0.18.0 by walking the trees
# in plain R and comparing with predict(type = "terminalNodes"), for
# regression, probability and classification forests, in every
# respect.unordered.factors mode):
# * forest$child.nodeIDs[[t]] is a list of child id vectors (left, right),
#   one entry per node, with 0-based node ids; node 0 is the root. A node is
#   terminal when both child ids are 0.
# * forest$split.varIDs[[t]] is the 0-based position of the split variable
#   in forest$independent.variable.names (the response is not counted).
# * forest$split.values[[t]]: at a split node on an ordered variable
#   (forest$is.ordered TRUE) the threshold, `x <= value` goes left; at a
#   terminal node the node's prediction (regression) or class value
#   (classification).
# * Factors are coded by matching level names against
#   forest$covariate.levels[[var]] (1-based codes, in that order), whatever
#   the level order of the rows. In "ignore" mode the levels are the fitted
#   factor's own and the codes are threshold-split numbers. In "order" mode
#   the levels are stored re-ordered (levels without training rows last) and
#   the variable is ordered. Ordered factors are ordered in every mode.
# * In "partition" mode an unordered factor has is.ordered FALSE and the
#   split value is a bit set: bit k - 1 set sends level k to the RIGHT child.
#   No bit is ever set for levels without training rows, and ranger sends
#   levels unknown to the fit (coded past the known ones) left.
# * Since 0.17.0 (na.action = "na.learn"), a fit grown on rows with missing
#   predictor values keeps a third child id vector: the child that missing
#   values go to, 0 where the node has none (they then go left). A fit
#   grown without missing values keeps two and sends missing values left.
# * inbag.counts (keep.inbag = TRUE) is a list of num.trees numeric vectors
#   of length num.samples, the times each training row was drawn. Stored
#   regression leaf values are the mean response of those draws; probability
#   leaves (forest$terminal.class.counts, positions in the order of
#   forest$class.values) hold each class's share of the draws. predictions
#   (out of bag) are the mean leaf value over the trees in which a row was
#   out of bag, NaN for rows never out of bag. Case weights and class weights
#   change the draws or the splits, not this.
# * Classes: forest$class.values are codes into forest$levels for a factor
#   response (levels the response does not use are dropped), the values
#   themselves, in order of appearance, for a numeric response (no levels).
#   The predictions columns of a probability forest follow the levels of a
#   factor response and the stored class values of a numeric one.
# * dependent.variable.name names the response column for the formula and
#   dependent.variable.name interfaces and is NULL for x/y fits.
# * Survival forests (treetype "Survival"): forest$chf[[t]] holds, per node,
#   the leaf's cumulative hazard at every one of forest$unique.death.times
#   (numeric(0) at split nodes), Nelson-Aalen over the leaf's draws with
#   their multiplicity, a draw counted at risk at death time k when its time
#   is after death time k - 1. predict()$chf is the mean of the leaf values
#   over the trees, $survival its exp(-chf); the fit's chf is the
#   out-of-bag mean (0 for rows never out of bag). dependent.variable.name
#   and status.variable.name name the time and status columns. ranger grows
#   no survival forest on rows with missing values.
# * node.stats = TRUE (checked on 0.18.0) adds forest$num.samples.nodes[[t]],
#   per node the number of in-bag draws that reach it (a row drawn c times
#   counted c times, so the root holds the sum of the tree's in-bag counts),
#   for every tree type; regression forests also keep
#   forest$node.predictions[[t]], per node the mean response of those draws
#   (at leaves the stored leaf value, to rounding). Classification forests
#   keep the majority class there, probability forests nothing more.
# * deforest() drops trees but keeps every tree's in-bag counts;
#   write.forest = FALSE leaves no forest.
# * Quantile regression fits (quantreg = TRUE) keep random.node.values, one
#   training outcome drawn per leaf, from which predict(type = "quantiles")
#   reads its quantiles; their trees, node values and mean prediction
#   (predict(type = "response"), $predictions) are those of a regression
#   forest, and so are their contributions. A quantile has no node values
#   to take differences of, and is not explained.

# Describes a ranger fit for prepare_model().
#' @noRd
#' @export
describe_model.ranger <- function(model) {
  type <- model$treetype
  supported <- c("Regression", "Classification", "Probability estimation",
                 "Survival")
  if (!is.character(type) || length(type) != 1L || !type %in% supported) {
    kestrune_stop("`model` is a ranger forest of type \"",
                  paste(type, collapse = ", "), "\"; only regression, ",
                  "probability, classification and survival forests are ",
                  "supported.")
  }
  check_ranger_kind(model, type)
  forest <- model$forest
  if (is.null(forest)) {
    kestrune_stop("`model` keeps no forest; refit with ",
                  "`write.forest = TRUE`.")
  }
  inbag <- model$inbag.counts
  if (is.null(inbag)) {
    kestrune_stop("`model` has no in-bag counts, from which the node ",
                  "values are recomputed; refit with `keep.inbag = TRUE`.")
  }
  n_trees <- as.integer(forest$num.trees)
  n_fit <- as.integer(model$num.samples)
  if (length(inbag) != n_trees || any(lengths(inbag) != n_fit)) {
    kestrune_stop("`model` has ", n_trees, " trees but in-bag counts ",
                  "for ", length(inbag), " (were trees removed with ",
                  "deforest()?); refit the forest instead.")
  }
  predictors <- ranger_predictors(forest)
  trees <- ranger_node_tables(forest, predictors$partition)
  predictors <- new_predictors(
    names = predictors$names,
    kind = ifelse(lengths(predictors$levels) > 0L, "factor", "numeric"),
    levels = predictors$levels, zero_based = predictors$partition,
    any_factor = TRUE, na_routed = trees$missing_branches, unseen_past = TRUE,
    na_hint = if (!trees$missing_branches) paste0(
      " The model was grown on complete rows and learnt no branches for ",
      "missing values.")
  )
  survival <- type == "Survival"
  classes <- if (!type %in% c("Regression", "Survival")) {
    ranger_output_classes(model, ranger_classes(forest))
  }
  values <- ranger_node_stats(forest, type, trees, classes)
  trees$fit_splits <- NULL
  new_model_description(
    model_class = "ranger",
    type = if (survival) "survival",
    classes = classes,
    # the outputs of a survival forest are chosen per call (survival_outputs())
    survival = if (survival) list(death_times = as.double(forest$unique.death.times)),
    trees = trees[c("left_child", "right_child", "node_kind", "split_point",
                    "split_var")],
    tree_sizes = trees$sizes,
    # node values from the fit's node statistics, when it keeps them
    values = values,
    values_from_rows = "the node values are recomputed from them",
    category_counts = ifelse(predictors$zero_based,
                             pmax(lengths(predictors$levels), 1L), 1L),
    predictors = predictors,
    # tree by tree: no rows x trees double copy of the fit's counts
    bag = vapply(inbag, as.integer, integer(n_fit), USE.NAMES = FALSE),
    fit = list(n = n_fit),
    missing_values = trees$missing_branches,
    missing_child = trees$missing_child,
    # what the node values found from the training rows are checked by
    leaf_values = if (is.null(values)) ranger_leaf_values(forest, type, classes),
    leaf_classes = if (type == "Classification") list(
      classes = ranger_leaf_classes(forest, trees$sizes),
      weights = ranger_class_weights(model, length(classes)))
  )
}

# Every node's value for every output, in the fit's node tables (N x
# trees, 0 past a tree's end), from the node statistics of a regression or
# probability forest grown with `node.stats = TRUE`; NULL for other fits.
# Regression: the fit's node means at split nodes, its stored leaf values
# at leaves. Probability: each class's draws at the leaves (share times
# draws, whole numbers) added up the trees and divided by the draws there,
# the numbers that the training rows' own draws give. Statistics that do
# not hold together (a parent's draws and sums not those of its children,
# leaf means or counts not the leaves') are refused as damaged.
ranger_node_stats <- function(forest, type, trees, classes) {
  counts <- forest$num.samples.nodes
  if (is.null(counts) ||
      !type %in% c("Regression", "Probability estimation")) return(NULL)
  sizes <- trees$sizes
  damaged <- function(what) {
    kestrune_stop("`model` keeps node statistics (`node.stats = TRUE`) ",
                  "that are damaged: ", what, "; refit the forest.")
  }
  # one number per node, all trees' nodes tree after tree
  per_node <- function(x, what) {
    if (!is.list(x) || length(x) != length(sizes) ||
        !identical(lengths(x), sizes) ||
        !all(vapply(x, is.numeric, logical(1)))) {
      damaged(paste0("`", what, "` does not hold one number per node"))
    }
    as.double(unlist(x, use.names = FALSE))
  }
  n <- per_node(counts, "num.samples.nodes")
  if (anyNA(n) || any(n < 1) || any(n != round(n))) {
    damaged("`num.samples.nodes` holds counts that are not whole numbers")
  }
  splits <- trees$fit_splits
  if (any(n[splits$at] != n[splits$left] + n[splits$right])) {
    damaged("a node's draws are not those of its children")
  }
  leaf <- seq_along(n)[-splits$at]
  if (type == "Probability estimation") {
    return(ranger_class_shares(forest, classes, trees, n, leaf, damaged))
  }
  values <- per_node(forest$node.predictions, "node.predictions")
  stored <- as.double(unlist(forest$split.values, use.names = FALSE))[leaf]
  # nearly every leaf holds the very same number; the others are compared
  # to rounding
  other <- which(values[leaf] != stored)
  if (!all(is.finite(values)) ||
      any(leaf_values_differ(values[leaf][other], stored[other]))) {
    damaged(paste0("`node.predictions` are not the leaf values at the ",
                   "leaves (as after ranger::hshrink(), whose shrunk leaves ",
                   "are not explained)"))
  }
  values[leaf] <- stored
  stored <- leaf <- NULL
  # each split node's sum of responses, n times its mean, is its children's
  # but for rounding (a gap under 1e-9 is within it whatever the scale);
  # the sums are made once for every split and again for the few others
  sums <- function(side, at = TRUE) {
    nodes <- splits[[side]][at]
    values[nodes] * n[nodes]
  }
  wide <- which(abs(sums("at") - sums("left") - sums("right")) > 1e-9)
  if (any(abs(sums("at", wide) - sums("left", wide) - sums("right", wide)) >
          1e-9 * pmax(1, abs(sums("left", wide)) + abs(sums("right", wide))))) {
    damaged("a node's mean is not that of its children's draws")
  }
  n <- NULL
  list(node_stat_table(values, sizes))
}

# Each class's share of the draws at every node of a probability forest,
# one N x trees table per class (0 past a tree's end), from the draws `n`
# at every node (all trees' nodes, tree after tree; `leaf` their leaves):
# the stored leaf shares times the draws there, which must be whole
# numbers adding up to the draws, added up the trees and divided by the
# draws at each node.
ranger_class_shares <- function(forest, classes, trees, n, leaf, damaged) {
  shares <- ranger_leaf_values(forest, "Probability estimation", classes)
  whole <- lapply(shares, function(by_tree) {
    share <- unlist(by_tree, use.names = FALSE)
    if (length(share) != length(leaf)) damaged("a leaf holds no class shares")
    draws <- share * n[leaf]
    out <- round(draws)
    if (anyNA(out) || any(abs(draws - out) > 1e-6)) out[] <- NA
    out
  })
  if (anyNA(unlist(whole)) || any(Reduce(`+`, whole) != n[leaf])) {
    damaged("the class shares of a leaf are not shares of its draws")
  }
  sizes <- trees$sizes
  at_leaf <- numeric(length(n))
  tables <- lapply(whole, function(w) {
    at_leaf[leaf] <- w
    node_stat_table(at_leaf, sizes)
  })
  draws <- node_stat_table(n, sizes)
  tables <- sum_up_trees(trees[c("left_child", "right_child", "node_kind")],
                         tables)
  lapply(tables, function(total) {
    v <- total / draws
    v[draws == 0] <- 0
    v
  })
}

# One number per node (all trees' nodes, tree after tree) as an N x trees
# table, 0 past a tree's end.
node_stat_table <- function(x, sizes) {
  n_nodes <- max(sizes, 1L)
  m <- matrix(0, n_nodes, length(sizes))
  m[sequence(sizes) + n_nodes * rep(seq_along(sizes) - 1L, sizes)] <-
    as.double(x)
  m
}

# What a ranger fit holds must be what its type says, and its trees must
# have split on the rows as the package can route them again: a type
# changed after the fit, the cumulative hazards of a survival forest, its
# death times, and forests grown with `importance = "impurity_corrected"`
# (or its other name "impurity_unbiased"), whose trees split on permuted
# copies of the predictors, so that their in-bag draws reached other nodes
# than the rows' own values reach.
check_ranger_kind <- function(model, type) {
  forest <- model$forest
  has_chf <- !is.null(forest$chf) || !is.null(model$unique.death.times)
  if (type != "Survival" && has_chf) {
    kestrune_stop("`model` is a ranger forest of type \"", type, "\" ",
                  "that holds the cumulative hazards of a survival forest ",
                  "(its `treetype` was changed after the fit); refit the ",
                  "forest, or restore its type.")
  }
  if (type == "Survival") {
    times <- forest$unique.death.times
    if (!is.numeric(times) || length(times) == 0L || anyNA(times) ||
        is.unsorted(times, strictly = TRUE)) {
      kestrune_stop("`model` is a survival forest whose death times ",
                    "(`unique.death.times`) are not distinct increasing ",
                    "numbers; it was changed after the fit: refit the forest.")
    }
  }
  mode <- model$importance.mode
  if (is.character(mode) && length(mode) == 1L &&
      mode %in% c("impurity_corrected", "impurity_unbiased")) {
    kestrune_stop("`model` is a ranger forest grown with `importance = ",
                  "\"", mode, "\"`, whose trees split on permuted ",
                  "copies of the predictors, so the node values of its ",
                  "rows cannot be recovered from them; refit with another ",
                  "`importance` (for example \"impurity\" or ",
                  "\"permutation\").")
  }
}

# The class that each leaf of a classification forest predicts, as a
# 1-based position in the forest's classes, in a nodes x trees table shaped
# like the node tables (NA at split nodes and past a tree's end). A leaf
# keeps its class value: a code into the levels of a factor response
# (classes in code order), the value itself for a numeric one (classes in
# their stored order).
ranger_leaf_classes <- function(forest, sizes) {
  values <- forest$class.values
  order <- if (is.null(forest$levels)) values else sort(values)
  n_nodes <- max(sizes, 1L)
  out <- matrix(NA_integer_, n_nodes, length(sizes))
  for (t in seq_along(sizes)) {
    terminal <- which(ranger_terminal(forest, t))
    out[terminal, t] <- match(forest$split.values[[t]][terminal], order)
  }
  out
}

# Which nodes of tree `t` are leaves (both child ids 0).
ranger_terminal <- function(forest, t) {
  ids <- forest$child.nodeIDs[[t]]
  ids[[1L]] == 0L & ids[[2L]] == 0L
}

#' @noRd
#' @export
model_predictors.ranger <- function(model) {
  ranger_predictors(model$forest)$names
}

# The leaf values the fit stores, one list per output of one vector per
# tree: regression leaf means, or each class's share at the probability
# leaves (NULL for a classification forest, whose leaves keep a class).
ranger_leaf_values <- function(forest, type, classes) {
  trees <- seq_len(forest$num.trees)
  if (type == "Regression") {
    return(list(lapply(trees, function(t) {
      forest$split.values[[t]][ranger_terminal(forest, t)]
    })))
  }
  if (type != "Probability estimation") return(NULL)
  values <- forest$class.values
  at <- if (is.null(forest$levels)) seq_along(values) else
    match(sort(values), values)
  # each tree's leaf shares as one classes x leaves matrix
  shares <- lapply(trees, function(t) {
    counts <- forest$terminal.class.counts[[t]][ranger_terminal(forest, t)]
    if (any(lengths(counts) != length(values))) {
      stop("a leaf of tree ", t, " does not hold one share per class")
    }
    matrix(as.double(unlist(counts, use.names = FALSE)), length(values))
  })
  lapply(at, function(k) lapply(shares, function(m) m[k, ]))
}

# What the forest knows about each predictor: its name, its levels (NULL
# for a numeric predictor) and whether it is split by partitions of its
# levels rather than by thresholds.
ranger_predictors <- function(forest) {
  names <- as.character(forest$independent.variable.names)
  levels <- forest$covariate.levels
  levels <- if (is.null(levels)) vector("list", length(names)) else
    lapply(unname(levels), function(l) if (!is.null(l)) as.character(l))
  list(names = names, levels = levels,
       partition = !as.logical(forest$is.ordered))
}

# The node tables, 0-based, padded to the largest tree. Partition splits get
# their children swapped: ranger sends a level whose bit is set right, the
# engine sends it left.
ranger_node_tables <- function(forest, partition) {
  n_trees <- as.integer(forest$num.trees)
  children <- forest$child.nodeIDs
  left <- lapply(children, `[[`, 1L)
  sizes <- lengths(left)
  n_nodes <- max(sizes, 1L)
  left <- as.integer(unlist(left, use.names = FALSE))
  right <- as.integer(unlist(lapply(children, `[[`, 2L), use.names = FALSE))
  split <- which(left != 0L | right != 0L)
  left <- left[split]
  right <- right[split]
  # for node statistics: split nodes and their children among all trees'
  # nodes, tree after tree
  fit_splits <- if (!is.null(forest$num.samples.nodes)) {
    start <- rep.int(c(0L, cumsum(sizes))[seq_along(sizes)], sizes)[split]
    list(at = split, left = left + 1L + start, right = right + 1L + start)
  }
  var <- as.integer(unlist(forest$split.varIDs, use.names = FALSE))[split]
  swap <- which(partition[var + 1L])
  swapped <- left[swap]
  left[swap] <- right[swap]
  right[swap] <- swapped
  # linear index of each split node in a nodes x trees table
  at <- sequence(sizes) + n_nodes * rep(seq_len(n_trees) - 1L, sizes)
  at <- at[split]

  # `values` are those of the split nodes. The tables are made one at a
  # time, each vector going once its table is made, so that few copies of
  # the fit's nodes are held at once.
  node_table <- function(values, fill) {
    m <- matrix(fill, n_nodes, n_trees)
    m[at] <- values
    m
  }
  tables <- list(left_child = node_table(left, -1L))
  left <- NULL
  tables$right_child <- node_table(right, -1L)
  right <- NULL
  tables$node_kind <- node_table(-3L, -1L)
  tables$split_var <- node_table(var, -1L)
  var <- NULL
  tables$split_point <- node_table(
    as.double(unlist(forest$split.values, use.names = FALSE))[split], 0)
  tables <- tables[c("left_child", "right_child", "node_kind", "split_point",
                     "split_var")]
  tables$missing_branches <- any(lengths(children) > 2L)
  # the child that missing values go to, 0 where a node has none
  tables$missing_child <- if (tables$missing_branches) {
    third <- lapply(children, function(ids) {
      if (length(ids) > 2L) ids[[3L]] else integer(length(ids[[1L]]))
    })
    node_table(as.integer(unlist(third, use.names = FALSE))[split], 0L)
  }
  tables$sizes <- sizes
  tables$fit_splits <- fit_splits
  tables
}

# Class labels in the order of the fit's probability columns: the order of
# the levels for a factor response, the stored order of the class values
# (their order of appearance) for a numeric one.
ranger_classes <- function(forest) {
  values <- forest$class.values
  if (is.null(forest$levels)) as.character(values) else
    as.character(forest$levels[sort(values)])
}

# The class labels of a fit's outputs. A probability forest grown on a
# logical response names its columns TRUE and FALSE for its 0/1 class
# values; its outputs are named so too.
ranger_output_classes <- function(model, classes) {
  named <- colnames(model$predictions)
  if (identical(model$treetype, "Probability estimation") &&
      is.null(model$forest$levels) && all(classes %in% c("0", "1")) &&
      identical(named, as.character(as.logical(as.integer(classes))))) {
    return(named)
  }
  classes
}

# The response of a formula fit as far as the fit tells it for certain.
# ranger keeps its call, not its formula: a formula written in the call
# (`log(y) ~ .`, `factor(y > 0) ~ .`), one kept in the call as an object,
# or one the call builds from constants alone (`as.formula("log(y) ~ a")`,
# `reformulate(c("a", "b"), "y")`) says it, with where to evaluate it (the
# formula's environment when it is an object, else the global one, where
# formulas written at the console live). NULL when the fit was not given a
# formula or its left side is a column name (the dependent variable).
# A formula the call names by a variable (`ranger(fo, d)` inside a
# function) or builds from variables is not evidence of the response: no
# name is looked up anywhere. Then `unknown` says how the call gives it,
# and the response is taken from the dependent variable's column only
# where the fit's own figures confirm it (see guessed_response()).
ranger_response_expr <- function(model) {
  call <- model$call
  if (!is.call(call)) return(NULL)
  # a call made inside a function may pass on its `...`, which match.call()
  # cannot match here: they are left out
  args <- as.list(call)
  dots <- vapply(args, identical, logical(1), as.name("..."))
  call <- as.call(args[!dots])
  call <- tryCatch(match.call(getExportedValue("ranger", "ranger"), call),
                   error = function(e) call)
  formula <- call$formula
  if (is.null(formula)) {
    # no formula, no response named and no x: they came through the `...`
    named <- c("dependent.variable.name", "x", "y")
    if (any(dots) && !any(named %in% names(call))) {
      return(list(unknown = "..."))
    }
    return(NULL)
  }
  env <- globalenv()
  if (is_constant_formula_call(formula)) {
    formula <- tryCatch(eval(formula, formula_builders(), baseenv()),
                        error = function(e) NULL)
  }
  if (inherits(formula, "formula")) {
    env <- environment(formula)
    if (is.null(env) || !is.null(call$formula) && is.call(call$formula) &&
        !identical(call$formula[[1L]], as.name("~"))) {
      env <- globalenv()
    }
  } else if (!is.call(formula) || !identical(formula[[1L]], as.name("~"))) {
    return(list(unknown = deparse1(call$formula)))
  }
  if (length(formula) != 3L || !is.call(formula[[2L]])) return(NULL)
  list(lhs = formula[[2L]], env = env)
}

# The functions that build a formula from constants, as a call may use
# them.
formula_builders <- function() {
  list(as.formula = stats::as.formula, formula = stats::formula,
       reformulate = stats::reformulate, c = base::c, paste = base::paste,
       paste0 = base::paste0)
}

# Whether `expr` builds a formula from constants alone: a call of those
# functions whose arguments name no variable.
is_constant_formula_call <- function(expr) {
  is.call(expr) && length(all.vars(expr)) == 0L &&
    all(all.names(expr) %in% c(names(formula_builders()), "::", "stats",
                               "base")) &&
    !identical(expr[[1L]], as.name("c"))
}

# The refusal of a fit whose response expression is not known for certain
# (`formula`: how its call gives the formula), and its words.
stop_unknown_response <- function(formula) {
  kestrune_stop(unknown_response_text(formula))
}

unknown_response_text <- function(formula) {
  paste0("the response expression of `model` could not be recovered from ",
         "the fit: its call gives the formula as `", formula, "`, which the ",
         "fit does not keep; `y =` gives it (the training response as the ",
         "model saw it).")
}

# The weights of a classification forest's leaf votes: NULL for a fit
# grown without class weights, the weights when its call gives them as
# plain numbers for a factor response, NA otherwise (an expression, whose
# value the fit does not keep): the leaf check then finds weights that fit
# the leaves.
ranger_class_weights <- function(model, n_classes) {
  given <- if (is.call(model$call)) model$call$class.weights
  if (is.null(given)) return(NULL)
  literal <- all(all.names(given) %in% c("c", "(", "+", "-", "*", "/")) &&
    length(all.vars(given)) == 0L
  weights <- if (literal) {
    tryCatch(eval(given, envir = baseenv()), error = function(e) NULL)
  }
  # They are in the order of the response's levels, that of the classes;
  # for a numeric response that order is not known, so they are found.
  if (is.null(model$forest$levels) || !is.numeric(weights) ||
      length(weights) != n_classes || !all(is.finite(weights)) ||
      any(weights <= 0)) {
    return(NA_real_)
  }
  as.double(weights)
}

# The training response: `y` when given (the values, or the name of a
# column of `data`), else the column of `data` that the fit names as its
# dependent variable. Regression: the values; probability and
# classification: one 0/1 column per class.
#' @noRd
#' @export
training_response.ranger <- function(model, desc, data, y) {
  if (identical(desc$type, "survival")) {
    return(survival_response(model, desc, data, y))
  }
  n_fit <- desc$fit$n
  name <- NULL
  expr <- if (is.null(y)) ranger_response_expr(model)
  unknown <- expr$unknown
  if (is.character(y) && length(y) == 1L && n_fit != 1L) {
    name <- y
    if (!name %in% colnames(data)) {
      kestrune_stop("`y` names the response column `", name, "`, but ",
                    "`data` has no such column.")
    }
  } else if (!is.null(expr$lhs)) {
    y <- response_of_rows(data, expr$lhs, expr$env, "data")
  } else if (is.null(y)) {
    name <- model$dependent.variable.name
    if (is.null(name) || !name %in% colnames(data)) {
      kestrune_stop("no response available: ",
                    if (is.null(name)) "the model does not name its response"
                    else paste0("`data` has no column `", name, "`"),
                    "; pass the training response as `y` (its values or ",
                    "the name of its column in `data`).")
    }
  }
  arg <- "y"
  if (!is.null(name)) {
    y <- if (is.data.frame(data)) data[[name]] else data[, name]
    arg <- paste0("data$", name)
  }
  if (is.null(unknown)) return(response_matrix(y, desc, n_fit, arg))
  guessed_response(model, y, desc, n_fit, arg, unknown)
}

# The training response `y` as training_response() gives it: regression,
# the values; probability and classification, one 0/1 column per class.
response_matrix <- function(y, desc, n_fit, arg) {
  if (length(y) != n_fit) {
    kestrune_stop("`", arg, "` has ", length(y), " values but the ",
                  "model was fitted on ", n_fit, ".")
  }
  if (anyNA(y)) kestrune_stop("`", arg, "` has missing values.")
  if (is.logical(y) && !is.null(desc$classes) &&
      all(desc$classes %in% c("0", "1"))) {
    # ranger grows a classification forest on a logical response as on
    # its 0/1 codes
    y <- as.integer(y)
  }
  if (!is.null(desc$classes)) {
    return(class_indicators(y, desc$classes, n_fit, arg))
  }
  if (!is.numeric(y)) {
    kestrune_stop("`", arg, "` must be numeric for a regression forest.")
  }
  matrix(as.double(y))
}

# The dependent variable's column taken as the response of a fit whose
# formula is not known (`unknown`): it must be a response of the model
# (numbers for regression, its classes otherwise), and for classification,
# whose leaves are checked less strictly, give the fit's count of each
# class (the rows of its confusion matrix, which do not depend on the order
# of the rows); else it is the response that could not be recovered. The
# response comes with the attribute "unknown", so that leaves the rows then
# do not give back say that the response may be at fault (see
# with_unknown_response()).
guessed_response <- function(model, y, desc, n_fit, arg, unknown) {
  # a column of another length or with missing values is refused as such
  if (length(y) != n_fit || anyNA(y)) {
    return(response_matrix(y, desc, n_fit, arg))
  }
  response <- tryCatch(response_matrix(y, desc, n_fit, arg),
                       kestrune_error = function(e) NULL)
  if (is.null(response)) stop_unknown_response(unknown)
  if (identical(model$treetype, "Classification")) {
    counts <- rowSums(as.matrix(model$confusion.matrix))
    given <- stats::setNames(colSums(response), desc$classes)
    # by class where the matrix names the classes as the forest does (a
    # logical response names them FALSE and TRUE, its classes are 0 and 1)
    given <- if (all(names(counts) %in% names(given))) {
      given[names(counts)]
    } else {
      counts <- sort(counts)
      sort(given)
    }
    if (length(counts) != length(given) || sum(counts) != n_fit ||
        !identical(as.double(given), as.double(counts))) {
      stop_unknown_response(unknown)
    }
  }
  attr(response, "unknown") <- unknown
  response
}

# Runs `code`, the node values of a fit from its rows and `response`: for
# a response guessed for a fit whose formula is not known, a refusal of
# the rows says that the response may be what is not the fit's.
with_unknown_response <- function(response, code) {
  unknown <- attr(response, "unknown")
  if (is.null(unknown)) return(code)
  tryCatch(code, kestrune_error = function(e) {
    e$message <- paste0(conditionMessage(e), " Or the response is not ",
                        "that column: ", unknown_response_text(unknown))
    stop(e)
  })
}

# The training response of a survival forest: a rows x 2 matrix of time and
# 0/1 status. From `y` (a Surv object, or a matrix or data frame of time and
# status), else the left side of the fit's formula (`Surv(time, status)`,
# evaluated on `data`, with Surv() found in the survival package if need
# be), else the columns of `data` that the fit names.
survival_response <- function(model, desc, data, y) {
  n_fit <- desc$fit$n
  arg <- "y"
  expr <- if (is.null(y)) ranger_response_expr(model)
  if (!is.null(expr$lhs)) {
    y <- survival_of_rows(data, expr)
    arg <- deparse1(expr$lhs)
  } else if (is.null(y)) {
    names <- c(model$dependent.variable.name, model$status.variable.name)
    if (!is.null(expr$unknown) &&
        (length(names) != 2L || !all(names %in% colnames(data)))) {
      stop_unknown_response(expr$unknown)
    }
    if (length(names) != 2L || !all(names %in% colnames(data))) {
      kestrune_stop("no response available: `data` has no time and ",
                    "status columns named by the model; pass the training ",
                    "response as `y` (a Surv object).")
    }
    y <- cbind(data[, names[1L]], data[, names[2L]])
    arg <- paste0("data$", names, collapse = " and ")
  }
  if (is.null(expr$unknown)) return(survival_matrix(y, n_fit, arg))
  # the named columns, for a fit whose formula is not known: they must be
  # a time and status whose death times are the fit's
  y <- tryCatch(survival_matrix(y, n_fit, arg),
                kestrune_error = function(e) NULL)
  if (is.null(y) || !identical(sort(unique(y[y[, 2L] == 1, 1L])),
                               as.double(model$forest$unique.death.times))) {
    stop_unknown_response(expr$unknown)
  }
  attr(y, "unknown") <- expr$unknown
  y
}

# `y` (a Surv object, or a matrix or data frame of time and status, named
# `arg` in messages) as a rows x 2 matrix of time and 0/1 status.
survival_matrix <- function(y, n_fit, arg) {
  if (inherits(y, "Surv") && !identical(attr(y, "type"), "right")) {
    kestrune_stop("`", arg, "` is a Surv object of type \"",
                  attr(y, "type"), "\"; the forest was grown on ",
                  "right-censored times.")
  }
  if (is.data.frame(y)) y <- as.matrix(y)
  if (!is.numeric(y) && !is.logical(y) || length(dim(y)) != 2L ||
      ncol(y) != 2L) {
    kestrune_stop("`", arg, "` must give the time and status of each ",
                  "training row: a Surv object or a two-column matrix.")
  }
  if (nrow(y) != n_fit) {
    kestrune_stop("`", arg, "` has ", nrow(y), " rows but the model ",
                  "was fitted on ", n_fit, ".")
  }
  y <- matrix(as.double(y), n_fit, 2L)
  if (anyNA(y)) kestrune_stop("`", arg, "` has missing values.")
  if (!all(y[, 2L] %in% c(0, 1))) {
    kestrune_stop("the status in `", arg, "` must be 0 (censored) or 1 ",
                  "(death).")
  }
  y
}

# The left side of a survival formula evaluated on the training rows.
survival_of_rows <- function(data, expr) {
  rows <- as.data.frame(data, stringsAsFactors = FALSE)
  env <- expr$env
  if (requireNamespace("survival", quietly = TRUE)) {
    env <- list2env(list(Surv = survival::Surv), parent = env)
  }
  tryCatch(eval(expr$lhs, rows, env), error = function(e) {
    kestrune_stop("the model's response `", deparse1(expr$lhs), "` ",
                  "cannot be worked out from `data`: ", conditionMessage(e),
                  "; pass the response as `y` (a Surv object).")
  })
}
