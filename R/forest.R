# The prepared forest (class "kestrune_forest"): the one meeting point of
# every model class. A converter describes its model (describe_model(): node
# tables, predictors, bag counts, what the fit kept of its rows) and reads
# its training response (training_response()); this file builds the forest
# from that once (reshaped for the engine, validated, with its roots), and
# holds its per-call check, its checksum and its print method. The training
# rows and the node values found from them are training.R's.
#
# Fields (node tables are N x trees, 0-based, typed for the engine):
# * model_class, type ("regression", "classification" or "survival"),
#   classes (NULL for regression, else the labels of the outputs: the
#   classes, or for survival the times and "mortality"), survival (NULL, or
#   what the outputs of a survival forest are: see survival.R).
# * n_trees, n_vars (engine columns), n_nodes (nodes of all trees as the
#   fit has them), tree_sizes (nodes per tree), mean_nodes (per tree).
# * trees: left_child, right_child, node_kind (-3 split, other values end
#   the walk), split_point, split_var (-1 where a node does not split).
# * values: one N x trees matrix of node values per output (NULL only while
#   a forest whose node values come from the training rows has none yet).
# * category_counts: per engine column, 1 for a threshold column, its level
#   count else.
# * layout: NULL when the engine columns are the predictors; else how the
#   node tables were reshaped (see reshape_forest()): the engine columns
#   and the predictor each belongs to.
# * roots: trees x outputs, each tree's root value per output.
# * predictors: the row layer's description (new_predictors()).
# * bag: training rows x trees in-bag counts (NULL when the fit keeps none);
#   training: NULL, or the training rows (engine features, x, given_order,
#   and `response`, the training response of each output that mdi_oob()
#   weighs by, NULL when not known) for out-of-bag calls, and for a wrapped
#   fit `original`, the training columns as the user passed them that
#   groups may be named like.
# * wrapper: NULL for a plain fit; for a fit through caret, parsnip,
#   workflows or mlr3, what later calls need of the wrapper (see
#   wrapper_part()): its row function, grouping and words for messages.
# * random_routes: whether some leaves hold NaN, standing for the rows that
#   the model's own predict() routes at random (see partykit.R); the rows
#   that reach one are not explained.
# * fingerprint: forest_fingerprint() of the forest, which results carry so
#   that those of one forest can be bound together.
# * digest: top_rows_digest() of the forest, checked on every call.
# * version, checksum: for a forest prepare_forest() hands out, the package
#   version that made it and the content hash of all it holds, checked on
#   every call (see seal_forest()).

#' Prepare a fitted forest once for many calls
#'
#' `prepare_forest()` converts and checks a fitted forest once, with
#' whatever later calls need: the node tables in the engine's layout, each
#' node's value for every output, each tree's root value and, when `data` is
#' given, the training rows for out-of-bag calls. Pass the result to
#' [feature_contributions()] in place of the model: a call then costs time in
#' proportion to the rows it explains, not to the size of the forest.
#' `feature_contributions(model, ...)` on a fitted model prepares the forest
#' within the call; the session keeps the last one so made, and the next
#' call on the same fit with the same `data` and `y` takes it instead of
#' preparing again (see "Reuse within a session" in
#' [feature_contributions()]). A forest from `prepare_forest()` is yours to
#' keep, save and pass on; the session keeps nothing of it.
#'
#' A prepared forest is a plain R object: it can be saved with [saveRDS()]
#' and read back in another session. It records the version of Kestrune
#' that prepared it and a checksum of all it holds, the preprocessing of a
#' wrapped fit included. Every call verifies the checksum, a content hash
#' read at several GB per second (some 30 ms for a forest of 250 MB); a
#' forest changed or damaged since it was prepared, in memory or on disk,
#' or prepared by another version of the package, is refused.
#'
#' @param model A fitted forest: [randomForest::randomForest()] (regression
#'   or classification), [ranger::ranger()] (see
#'   [feature_contributions.ranger()]) or a grf forest (see
#'   [feature_contributions.grf()]), directly or through caret, parsnip,
#'   workflows or mlr3 (see [feature_contributions-wrappers]); the prepared
#'   forest then keeps the framework's preprocessing for later rows.
#' @param data The rows the model was fitted on, as for
#'   [feature_contributions()]. Needed for out-of-bag calls and for the
#'   forests whose node values come from the training rows (randomForest
#'   classification, every ranger forest).
#' @param y The training response, as for [feature_contributions()].
#' @param times For a survival forest, the times at which the forest keeps
#'   the cumulative hazard for later calls, as for [feature_contributions()]
#'   (by default a few times spread over the death times; `"all"` for every
#'   one). The forest also keeps the mortality. Each time adds a node-value
#'   table as large as the node tables' split points, so `times = "all"`
#'   makes a forest with hundreds of death times hundreds of times larger.
#' @param quantiles For a prepared grf quantile forest, the quantile levels
#'   a call explains (by default the forest's own); the forest keeps every
#'   distinct outcome's statistics, so each call takes any levels. Rows
#'   whose quantile ties a level to rounding are refused: explain them with
#'   the grf forest itself (see [feature_contributions.grf()]).
#' @param progress Whether to show a progress bar while the forest is
#'   prepared, as [feature_contributions()] does for long jobs (after about
#'   two seconds, by cli's option `cli.progress_show_after`).
#' @param num.threads Threads of the native walks of the preparation (the
#'   node values found from the training rows), as for
#'   [feature_contributions()].
#' @param ... Not used; an unknown argument is an error.
#' @param scale For a partykit cforest fit, the `scale` of its `predict()`
#'   that the forest explains (see [feature_contributions.cforest()]);
#'   other fits take only `TRUE`.
#' @return An object of class `kestrune_forest`; `print()` shows its model
#'   class, trees, nodes, predictors and size in memory.
#' @export
#' @examplesIf requireNamespace("randomForest", quietly = TRUE)
#' set.seed(1)
#' rf <- randomForest::randomForest(Sepal.Length ~ ., iris, ntree = 50,
#'                                  keep.inbag = TRUE)
#' prepared <- prepare_forest(rf, iris)
#' prepared
#' fc <- feature_contributions(prepared, newdata = iris[1:5, ])
#' all.equal(fc$prediction, unname(predict(rf, iris[1:5, ])))
#' # out of bag: the training rows come from the prepared forest
#' fc_oob <- feature_contributions(prepared)
#' all.equal(fc_oob$prediction, unname(rf$predicted))
prepare_forest <- function(model, data = NULL, y = NULL, times = NULL,
                           progress = TRUE, ..., scale = TRUE,
                           num.threads = NULL) {
  fun <- "prepare_forest"
  check_dots_empty(fun, ...)
  check_flag(progress, "progress", fun)
  thread_count(num.threads, fun)
  request <- survival_request(times, NULL, fun)
  if (inherits(model, "kestrune_forest")) {
    if (is.null(data) && is.null(y) && is.null(times) && isTRUE(scale)) {
      return(model)
    }
    kestrune_stop(fun, "`model` is already a prepared forest; ",
                  "prepare the fitted model itself with `data` and `y`.")
  }
  model <- cforest_scaled(model, scale, fun)
  forest <- with_threads(num.threads, fun, with_preparation_progress(
    progress, prepare_model(model, data, y, fun = fun, request = request,
                            prepared = TRUE)))
  seal_forest(forest)
}

#' The prepared forest of a fitted model
#'
#' A fit wrapped by a modelling framework is unwrapped first: the inner
#' forest is prepared on the training rows as the framework turned them
#' into the rows it saw, and the forest keeps what later calls need to do
#' the same to new rows (see wrapper_part()).
#' @param keep_training whether to code and keep the training rows of
#'   `data` (for out-of-bag calls) when the node values do not need them.
#' @param oob whether this call explains the training rows out of bag.
#' @param request for a survival forest, the outputs the call asks for (see
#'   survival_request()); NULL for a caller that takes no survival forest.
#' @param prepared whether the forest is for prepare_forest(), which keeps
#'   every output of a survival forest that later calls take.
#' @noRd
prepare_model <- function(model, data, y, fun, keep_training = TRUE,
                          oob = FALSE, request = list(), prepared = FALSE) {
  unwrapped <- unwrap_fit(model, fun = fun)
  # a wrapper that holds its training rows (tune's last_fit()) gives them
  if (is.null(data)) data <- unwrapped$data
  model <- unwrapped$fit
  model_class <- supported_class(model, fun)
  data <- model_training_rows(model, data, y, fun)
  check_wrapped_inbag(unwrapped, oob, fun)
  # the user's training rows that the fit was grown on, for their values
  given <- if (!is.null(data)) unwrapped$kept(data)
  if (!is.null(data)) {
    if (is.null(y)) y <- wrapped_response(unwrapped, data, fun)
    data <- unwrapped$rows(data, "data", fun)
  }
  forest <- with_model_errors(fun, model_class, {
    desc <- requested_outputs(describe_model(model, fun), request, model,
                              prepared, fun)
    # stored node values and no training rows to keep: the bag counts serve
    # nothing
    if (!is.null(desc$values) && !keep_training) desc$bag <- NULL
    if (is.null(desc$values) && is.null(data)) {
      kestrune_stop(fun, "`data` is missing: pass the rows the model was ",
                    "fitted on (", desc$values_from_rows, ").")
    }
    reshaped <- reshape_model_trees(desc)
    forest <- new_kestrune_forest(desc, reshaped)
    # the placeholder values of a forest whose values come from its rows
    if (is.null(desc$values)) reshaped$tables$node_value <- NULL
    validate_forest(forest, fun)
  })
  if (!is.null(data) && (is.null(forest$values) || keep_training)) {
    forest <- with_model_errors(fun, model_class,
                                add_training_rows(forest, desc, reshaped,
                                                  model, data, y, fun))
  }
  forest$roots <- root_values(forest)
  forest$wrapper <- wrapper_part(unwrapped)
  if (!is.null(forest$training) && !is.null(forest$wrapper)) {
    # the training rows' columns as the user passed them, for groups named
    # like them
    forest$training$original <- group_columns(
      given, c(unwrapped$groups, forest$predictors$names))
  }
  forest$fingerprint <- forest_fingerprint(forest)
  forest$digest <- top_rows_digest(forest)
  # where the native forest will be kept (see native_forest())
  forest$session <- new.env(parent = emptyenv())
  desc <- reshaped <- given <- data <- NULL
  release_preparation_memory(forest)
  forest
}

# The converter's node tables as the engine can take them: a factor of more
# than 31 levels spread over several engine columns, and missing values
# routed as the fit routes them (see reshape_forest()).
reshape_model_trees <- function(desc) {
  tables <- desc$trees
  shape <- dim(tables$node_kind)
  tables$node_value <- if (!is.null(desc$values)) desc$values[[1L]] else
    matrix(0, shape[1L], shape[2L])
  reshape_forest(tables, desc$category_counts, desc$predictors$names,
                 missing_child = desc$missing_child,
                 missing_values = isTRUE(desc$missing_values))
}

new_kestrune_forest <- function(desc, reshaped) {
  tables <- reshaped$tables
  layout <- reshaped$layout
  identity <- length(layout$source) == length(desc$predictors$names) &&
    all(is.na(layout$na_value)) && all(is.infinite(layout$width))
  structure(list(
    model_class = desc$model_class,
    type = if (!is.null(desc$type)) desc$type else
      if (is.null(desc$classes)) "regression" else "classification",
    classes = desc$classes,
    survival = desc$survival,
    n_trees = ncol(tables$node_kind),
    n_vars = length(layout$source),
    n_nodes = sum(desc$tree_sizes),
    tree_sizes = as.integer(desc$tree_sizes),
    mean_nodes = if (length(desc$tree_sizes)) mean(desc$tree_sizes) else 1,
    trees = tables[c("left_child", "right_child", "node_kind", "split_point",
                     "split_var")],
    # further outputs or statistics in the rows of the reshaped tables
    values = if (!is.null(desc$values)) {
      c(list(tables$node_value), lapply(desc$values[-1L], reshaped_values,
                                        reshaped = reshaped))
    },
    combine = desc$combine,
    explains = desc$explains,
    category_counts = as.integer(layout$category_counts),
    layout = if (!identity) layout,
    roots = NULL,
    predictors = desc$predictors,
    bag = desc$bag,
    training = NULL,
    fit = desc$fit,
    random_routes = isTRUE(desc$random_routes)
  ), class = "kestrune_forest")
}

# Stored node values of a further output (one N x trees table in the fit's
# layout) in the rows of the reshaped tables: a row takes the value of the
# fit's node it stands for (a chain's links their split's), 0 where it
# stands for none, as reshaping gives the first output's.
reshaped_values <- function(values, reshaped) {
  origin <- reshaped$origin
  at <- origin + 1L + nrow(values) * (col(origin) - 1L)
  # as a vector: a matrix of two columns would index rows and columns
  out <- values[as.vector(ifelse(origin < 0L, NA_integer_, at))]
  out[origin < 0L] <- 0
  dim(out) <- dim(origin)
  out
}

# Each tree's root value, one column per output.
root_values <- function(forest) {
  if (is.null(forest$values)) return(NULL)
  roots <- vapply(forest$values, function(v) v[1L, ], numeric(forest$n_trees))
  matrix(roots, forest$n_trees)
}

# A prepared forest handed back by the user, checked on every call: the
# shapes of the tables and training rows, the roots, which must be the root
# rows of the node values, and the sums of the top rows of every tree
# (top_rows_digest()), which say what changed; then its checksum, which
# catches any other change since prepare_forest() (the full check of every
# node happened at preparation).
# Once checked, its native forest is built from the tables just checked,
# unless the one kept was built from these very tables (see
# native_forest()).
check_prepared <- function(forest, fun) {
  changed <- function(what) {
    kestrune_stop(fun, "`model` is a prepared forest that was changed after ",
                  "prepare_forest() (", what, "); prepare the fitted model ",
                  "again.")
  }
  n_trees <- forest$n_trees
  shape <- dim(forest$trees$node_kind)
  if (!is.integer(n_trees) || length(n_trees) != 1L || is.na(n_trees) ||
      length(shape) != 2L || shape[2L] != n_trees ||
      !is.list(forest$values) || length(forest$values) < 1L) {
    changed("its node tables")
  }
  for (m in c(forest$trees, forest$values)) {
    if (!is.matrix(m) || !identical(dim(m), shape)) changed("its node tables")
  }
  if (!identical(forest$roots, root_values(forest))) changed("its roots")
  if (!is.null(forest$digest) &&
      !identical(forest$digest, top_rows_digest(forest))) {
    changed("its node tables")
  }
  training <- forest$training
  if (!is.null(training)) {
    features <- training$features
    if (!is.matrix(features) || is.null(forest$bag) ||
        !identical(dim(forest$bag), c(nrow(features), n_trees)) ||
        ncol(features) != forest$n_vars || !is.data.frame(training$x) ||
        nrow(training$x) != nrow(features)) {
      changed("its training rows")
    }
  }
  verify_sealed(forest, fun)
  if (!native_is_current(forest)) native_forest(forest)
  invisible(forest)
}

# Sums of the top node rows of every tree, one per table: cheap enough to
# check on every call (a few thousand values for hundreds of trees), and
# changed by any change of a value in those rows.
top_rows_digest <- function(forest) {
  top <- seq_len(min(nrow(forest$trees$node_kind), 8L))
  vapply(c(forest$trees, forest$values), function(table) {
    sum(as.double(table[top, , drop = FALSE]))
  }, numeric(1))
}

# A forest that prepare_forest() hands out carries the checksum of all it
# holds, the wrapper's preprocessing included, and the version of the
# package that prepared it. Every call on it checks both (verify_sealed()):
# the checksum is a content hash read at memory speed (content_hash()), so
# a call gives the numbers of the forest as it was prepared and checked, or
# refuses it, however it was changed since (in memory, in place, or on
# disk). A forest prepared inside one call is used there and never handed
# out, so it needs no checksum.
seal_forest <- function(forest) {
  forest$checksum <- NULL
  forest$version <- kestrune_version()
  forest$checksum <- forest_checksum(forest)
  forest
}

kestrune_version <- function() as.character(utils::packageVersion("Kestrune"))

# The content hash of everything a call reads of the forest, all but the
# checksum itself: its tables, training rows, row description, roots and
# wrapper, whose row function counts with what it keeps (the framework's
# preprocessing: a recipe or blueprint, caret's preProcess, parsnip's
# terms, mlr3's features). Other environments (such as a formula's) count
# by kind alone, as they change as their owner's code runs.
forest_checksum <- function(forest) {
  parts <- forest[setdiff(names(forest), "checksum")]
  if (!is.null(parts$wrapper)) {
    parts$wrapper <- lapply(parts$wrapper, closure_state)
  }
  content_hash(parts)
}

# A function made by one of this package's functions (a wrapper's row
# function) as its code and the values its frame keeps, those that are such
# functions in turn likewise; anything else as it is.
closure_state <- function(x) {
  env <- if (is.function(x)) environment(x)
  if (!is.environment(env) ||
      !identical(parent.env(env), environment(closure_state))) {
    return(x)
  }
  names <- ls(env, all.names = TRUE, sorted = TRUE)
  list(code = x, state = lapply(mget(names, envir = env), closure_state))
}

# The check of a prepared forest on every call: made by this version of the
# package, and holding what it held when it was prepared.
verify_sealed <- function(forest, fun) {
  version <- forest$version
  if (!is.character(version) || length(version) != 1L ||
      !identical(version, kestrune_version())) {
    kestrune_stop(fun, "`model` is a forest prepared by ",
                  if (is.character(version) && length(version) == 1L)
                    paste0("Kestrune ", version) else "an earlier Kestrune",
                  ", not by this version (", kestrune_version(), "); ",
                  "prepare the fitted model again.")
  }
  checksum <- forest$checksum
  if (!is.character(checksum) || length(checksum) != 1L ||
      !identical(checksum, forest_checksum(forest))) {
    kestrune_stop(fun, "`model` is a prepared forest that was changed or ",
                  "damaged after prepare_forest() (its checksum differs); ",
                  "prepare the fitted model again.")
  }
  invisible(forest)
}

#' @export
print.kestrune_forest <- function(x, ...) {
  through <- if (!is.null(x$wrapper)) paste0(" (", x$wrapper$label, ")")
  cat("<kestrune_forest> ", x$model_class, through, " ", x$type, ": ",
      x$n_trees, " trees, ", x$n_nodes, " nodes, ",
      length(x$predictors$names), " predictors, ",
      format(utils::object.size(x), units = "auto", standard = "SI"), "\n",
      sep = "")
  invisible(x)
}

# The forest of one call on a prepared survival forest: the outputs the
# call asks for, taken from those the forest keeps (the CHF at its times and
# the mortality). A time between two of the forest's times takes the CHF
# step function's value there, so it is kept when the forest keeps the
# last death time at or before it. A forest that combines hazards (grf)
# keeps every event time's statistics, so any times are taken anew.
# Other forests take no request.
survival_view <- function(forest, request, fun) {
  if (!identical(forest$type, "survival")) {
    refuse_survival_request(request, fun)
    return(forest)
  }
  if (!is.null(forest$combine$hazard)) {
    forest <- hazard_outputs(forest, request, fun)
    forest$fingerprint <- forest_fingerprint(forest)
    return(forest)
  }
  kept <- forest$survival
  output <- if (is.null(request$output)) "chf" else request$output
  n_kept <- length(kept$index)
  if (output == "mortality") {
    take <- n_kept + 1L
    times <- NULL
  } else {
    times <- if (is.null(request$times)) kept$times else
      survival_times(request$times, kept$death_times)
    index <- findInterval(times, kept$death_times)
    take <- match(index, kept$index)
    # before the first death time the CHF is 0, whatever the times kept
    missing <- is.na(take) & index != 0L
    if (any(missing)) {
      kestrune_stop(fun, "`model` is a forest prepared with the cumulative ",
                    "hazard at times ", value_list(time_labels(kept$times)),
                    ", which gives none at ", value_list(time_labels(
                      times[missing])), "; prepare the model with these ",
                    "`times` (or `times = \"all\"`).")
    }
  }
  zero <- if (anyNA(take)) forest$values[[1L]] * 0
  values <- lapply(take, function(k) if (is.na(k)) zero else forest$values[[k]])
  if (output == "log_survival") values <- lapply(values, `-`)
  forest$values <- values
  forest$classes <- c(if (!is.null(times)) time_labels(times),
                      if (output == "mortality") "mortality")
  forest$survival <- list(output = output, death_times = kept$death_times,
                          times = times, index = if (!is.null(times)) index)
  forest$roots <- root_values(forest)
  forest$fingerprint <- forest_fingerprint(forest)
  forest
}
