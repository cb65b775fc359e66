# The pipeline from a model or a prepared forest to a result: the job of
# the rows to explain (the training rows out of bag, or new rows coded),
# run by an executor (run_job(): the sequential one of plan.R, or the future
# executor of future.R), put back in the order and with the NA rows
# the user gave, and grouped.

# What the methods for fitted models (plain or wrapped) do: check the
# arguments, prepare the forest for this call (or take the one the session
# kept of the same fit, see session_forest()), explain the rows.
explain_model <- function(model, data, newdata, y, na_action, progress,
                          group = NULL, times = NULL, output = NULL, ...) {
  check_dots_empty(...)
  check_flag(progress, "progress")
  check_na_action(na_action)
  request <- survival_request(times, output)
  oob <- is.null(newdata)
  forest <- with_preparation_progress(
    progress, session_forest(model, data, y, oob = oob, request = request))
  explain_prepared(forest, newdata, na_action, progress, group = group)
}

# Explains rows with a prepared forest: the training rows it keeps (out of
# bag) or `newdata`, which go through the wrapper's preprocessing first when
# the forest was fitted through one. `group` adds up columns (see
# group_mapping()); for a wrapped fit, a column or group named like a column
# of the rows as the user passed them (`newdata`, or the training columns
# the forest kept) shows that column's values. The contributions go from the executor to the
# result without a copy: nothing between keeps a second reference to them.
explain_prepared <- function(forest, newdata, na_action, progress,
                             group = NULL) {
  check_flag(progress, "progress")
  mapping <- group_mapping(group, forest$predictors$names,
                           forest$wrapper$groups)
  oob <- is.null(newdata)
  rows <- if (oob) training_job(forest) else
    new_rows_job(forest, newdata, na_action)
  result <- with_memory_errors(nrow(rows$x), forest$n_trees,
    result_of_job(forest, rows_as_given(unexplained_rows(forest, combine_sums(
      forest, run_job(forest, rows$job, progress))), rows),
      rows$x, oob))
  # a wrapped fit's results show the values as the user passed them
  if (!is.null(forest$wrapper)) result <- user_values(result, rows$original)
  group_contributions(result, mapping, rows$original)
}

# The job of explaining the training rows out of bag, and the rows' values
# as given (`x`; `order`: the fit's rows in the order given, or NULL;
# `original`: for a wrapped fit, the training columns as the user passed
# them).
training_job <- function(forest) {
  training <- forest$training
  if (is.null(training)) {
    kestrune_stop(if (is.null(forest$bag)) paste0(
      "`model` has no in-bag counts, which out-of-bag contributions ",
      "need; refit ", inbag_advice(forest$wrapper), ".") else paste0(
      "`data` is missing: pass the rows the model was fitted on."))
  }
  order <- training$given_order
  list(job = list(features = training$features, bag = forest$bag),
       x = if (is.null(order)) training$x else
         training$x[order, , drop = FALSE],
       order = order, original = training$original)
}

# The job of explaining new rows, checked and coded; `kept`, `n_input` and
# `exclude` say which rows the job has of those given (see code_rows()),
# `original` holds the rows as the user passed them.
new_rows_job <- function(forest, newdata, na_action) {
  original <- newdata
  if (!is.null(forest$wrapper)) {
    newdata <- forest$wrapper$rows(newdata, "newdata")
  }
  rows <- with_memory_errors(
    if (!is.null(dim(newdata))) nrow(newdata) else NA, forest$n_trees,
    code_rows(newdata, forest$predictors, "newdata", na_action))
  if (rows$n_input == 0L) kestrune_stop("`newdata` has no rows.")
  # The job codes its rows for the engine a block at a time (see
  # job_features()), so that no feature matrix of all rows is made; an
  # environment, so that run_job() can let the coded columns go once they
  # are explained, before the result is built.
  rows$job <- list2env(list(columns = rows$columns, kept = rows$kept,
                            bag = NULL), parent = emptyenv())
  rows$columns <- NULL
  if (length(rows$kept) < rows$n_input && !rows$exclude) {
    rows$x <- rows$x[rows$kept, , drop = FALSE]
    # the rows as passed lose the same rows, so that groups named like
    # their columns still show them
    if (!is.null(dim(original)) && nrow(original) == rows$n_input) {
      original <- original[rows$kept, , drop = FALSE]
    }
  }
  rows$original <- original
  rows
}

# The sums of a job for the rows as given: in the order given, and with NA
# rows for rows left out under na.exclude. Unchanged sums are passed on as
# they are.
rows_as_given <- function(sums, rows) {
  if (!is.null(rows$order)) {
    return(list(
      contributions = sums$contributions[rows$order, , , drop = FALSE],
      baseline = sums$baseline[rows$order, , drop = FALSE]))
  }
  if (isTRUE(rows$exclude) && length(rows$kept) < rows$n_input) {
    return(put_back_rows(sums, rows$kept, rows$n_input))
  }
  sums
}

# The result of a job's sums. The contributions and baselines get their
# final shape and names here, in place (no other object holds them once
# they leave `sums`), so that the result keeps these arrays as they are.
result_of_job <- function(forest, sums, x, oob) {
  x <- compact_row_names(x)
  contributions <- sums$contributions
  sums$contributions <- NULL
  baseline <- sums$baseline
  sums$baseline <- NULL
  labels <- list(result_row_names(x), names(x), forest$classes)
  # one output (regression, one time, the mortality) keeps no third
  # dimension: see new_feature_contributions()
  if (length(forest$classes) <= 1L) labels <- labels[1:2]
  dim(contributions) <- c(nrow(x), lengths(labels[-1L]))
  dimnames(contributions) <- labels
  # the baselines too: a vector by row for one output, else rows x outputs
  if (length(forest$classes) <= 1L) {
    dim(baseline) <- NULL
    names(baseline) <- labels[[1L]]
  } else {
    dimnames(baseline) <- labels[c(1L, 3L)]
  }
  fingerprint <- forest$fingerprint
  if (is.null(fingerprint)) fingerprint <- forest_fingerprint(forest)
  new_feature_contributions(
    contributions = contributions, baseline = baseline, x = x,
    oob = oob, classes = forest$classes, forest = fingerprint,
    survival = forest$survival[c("output", "times")],
    explains = forest$explains)
}

# Sums of the kept rows spread over all rows given, NA for the others.
put_back_rows <- function(sums, kept, n) {
  d <- dim(sums$contributions)
  contributions <- array(NA_real_, c(n, d[2L], d[3L]))
  contributions[kept, , ] <- sums$contributions
  baseline <- matrix(NA_real_, n, ncol(sums$baseline))
  baseline[kept, ] <- sums$baseline
  list(contributions = contributions, baseline = baseline)
}

# Rows that reached a leaf standing for a route the model takes at random
# (their contributions are NaN) get NA, with a warning that says why. The
# sums of other forests pass as they are, without a copy.
unexplained_rows <- function(forest, sums) {
  if (!isTRUE(forest$random_routes)) return(sums)
  random <- is.nan(rowSums(sums$contributions))
  if (!any(random)) return(sums)
  sums$contributions[random, , ] <- NA
  sums$baseline[random, ] <- NA
  kestrune_warn(sum(random), " of ", length(random), " rows (",
                value_list(which(random)), ") reach a split where the ",
                "model's predict() sends them at random (a factor level that ",
                "no in-bag row of the node had); their contributions are NA.")
  sums
}

#' Explain the rows of a job: choose an executor and run the plan
#'
#' `job` is a list, or an environment (whose coded columns are dropped once
#' the executor is done): `bag`, and the rows as `features` (engine
#' features) or as `columns` and `kept` (coded columns and the rows of them
#' to explain, see code_rows(); coded for the engine a block at a time).
#' @return list(contributions = rows x variables x outputs array, baseline =
#'   rows x outputs matrix), NA for rows never out of bag.
#' @noRd
run_job <- function(forest, job, progress = TRUE) {
  # checked on every call, whichever executor runs it
  check_choice_option(getOption("kestrune.future_units", "auto"),
                      "kestrune.future_units", c("auto", "rows", "trees"))
  workers <- future_workers()
  n <- job_size(job)
  # No tryCatch() here (the caller says when memory runs out): a value that
  # leaves one stays referenced by its promise, so that changing it, or
  # giving it its final shape, would copy the contributions.
  sums <- if (workers > 1L && n >= 2L * 1024L) {
    run_future(forest, job, workers, progress)
  } else {
    run_sequential(forest, job, progress)
  }
  # A job held in an environment (new rows) no longer needs its columns.
  if (is.environment(job)) rm(list = "columns", envir = job)
  # In place, here: passing `sums` to a function that changes it would copy
  # the contributions (and `sums[...]` would leave them shared).
  never <- sums$counts == 0L
  if (any(never)) {
    sums$contributions[never, , ] <- NA
    sums$baseline[never, ] <- NA
    kestrune_warn(sum(never), " of ", length(never), " rows were never ",
                  "out of bag; their contributions are NA.")
  }
  sums$counts <- NULL
  if (!is.null(forest$layout)) {
    sums$contributions <- predictor_contributions(forest, sums$contributions)
  }
  sums
}
