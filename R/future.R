# The future executor: the work plan of a job (plan.R) run on the workers
# of a future plan, one unit of rows or of trees per worker, with progress
# through progressr. It runs each unit with the sequential executor on its
# worker and keeps the forest on workers that outlive a call.

# Workers of the current future plan; 1 without future.apply.
future_workers <- function() {
  if (!requireNamespace("future.apply", quietly = TRUE)) return(1L)
  as.integer(future::nbrOfWorkers())
}

# The future executor: one unit per worker. Row units are runs of
# consecutive rows; each worker receives its own rows only, and the forest's
# core at most once per plan (see keep_on_workers()); the result is
# bit-for-bit the sequential one. Tree units are
# runs of consecutive trees with all rows, so each worker receives only its
# own trees; the workers' undivided sums are added in tree order here, which
# agrees with the sequential result to rounding. Progress goes through
# progressr when it is installed.
run_future <- function(forest, job, workers, progress) {
  by_trees <- identical(future_units(forest, job, workers), "trees")
  n <- job_size(job)
  units <- if (by_trees) {
    consecutive_runs(forest$n_trees, ceiling(forest$n_trees / workers))
  } else {
    consecutive_runs(n, ceiling(n / workers))
  }
  # what the row units take of the forest: its core, or the key of the
  # core their workers keep
  sent <- if (!by_trees) keep_on_workers(forest)
  # Forked workers share the session's memory: each codes its own rows.
  # Other workers are sent their rows coded, and nothing more.
  forked <- inherits(future::plan(), "multicore")
  tasks <- lapply(units, function(at) {
    if (by_trees) {
      list(core = forest_trees(forest, at), divide = FALSE,
           job = list(features = job$features, columns = job$columns,
                      kept = job$kept,
                      bag = if (!is.null(job$bag)) job$bag[, at, drop = FALSE]))
    } else {
      list(core = sent$core, key = sent$key, divide = TRUE,
           job = if (forked) job_part(job, at) else job_rows(forest, job, at))
    }
  })
  # Forked workers share the session's memory, its native forest among it:
  # built here, it is built once.
  if (forked) native_forest(forest)
  threads <- engine_threads()
  tasks <- lapply(tasks, function(task) c(task, list(threads = threads)))
  use_progressr <- progress && requireNamespace("progressr", quietly = TRUE)
  step <- if (use_progressr) progressr::progressor(steps = length(tasks))
  results <- run_tasks(tasks, step)
  if (!by_trees) results <- resend_missing(forest, tasks, results, step)
  if (by_trees) add_tree_units(forest, job, results) else
    join_row_units(forest, n, units, results)
}

run_tasks <- function(tasks, step) {
  # a worker speaks in the name of the function the user called
  caller <- caller_name()
  tasks <- lapply(tasks, function(task) {
    task$caller <- caller
    task
  })
  with_worker_errors(
    future.apply::future_lapply(tasks, run_unit, step = step,
                                future.seed = NULL,
                                future.packages = "Kestrune"))
}

# Keeping the forest on the workers. Multisession and cluster workers are
# R sessions that outlive a call: a row unit that comes with the forest's
# core leaves it in the worker's `worker_store`, under a key, and later
# units of the same forest on the same plan come with the key alone. The
# session records, in `sent_store`, the forest (a reference, not a copy),
# the plan and the key it sent last. Which worker runs a unit is future's
# choice, so a worker may lack the forest (a new or restarted worker, or
# one that kept another forest since): its unit comes back as missing and
# is sent again with the core. A plan whose workers keep nothing between
# futures (units came back missing on two calls in a row) is sent the core
# every time. Forked (multicore) workers share the session's memory and are
# always sent the core, which costs nothing; so are all workers under
# `options(kestrune.reuse = FALSE)`. The session's reference keeps the last
# forest sent alive until another one is sent.
worker_store <- new.env(parent = emptyenv())

sent_store <- new.env(parent = emptyenv())

# The core and key for the row units of a call: the key alone when the
# workers of the current plan were sent this forest already; else the core
# and, where workers may keep it, a new key, recorded as sent.
keep_on_workers <- function(forest) {
  plan <- future::plan()
  if (inherits(plan, "multicore") || !flag_option("kestrune.reuse", TRUE)) {
    return(list(core = forest_core(forest), key = NULL))
  }
  if (forest_is_kept(forest, plan)) return(list(core = NULL, key = sent_store$key))
  if (keeps_nothing(plan)) return(list(core = forest_core(forest), key = NULL))
  sent_store$count <- (if (is.null(sent_store$count)) 0 else sent_store$count) + 1
  key <- sprintf("%d-%.6f-%.0f", Sys.getpid(), as.numeric(Sys.time()),
                 sent_store$count)
  list2env(list(forest = forest, plan = plan, key = key, keeps = TRUE),
           envir = sent_store)
  list(core = forest_core(forest), key = key)
}

# Whether the workers of `plan` were found to keep nothing between futures.
keeps_nothing <- function(plan) {
  identical(sent_store$plan, plan) && isFALSE(sent_store$keeps)
}

# Whether the workers of `plan` were sent `forest` (the very object, or one
# identical to it) and keep it.
forest_is_kept <- function(forest, plan) {
  isTRUE(sent_store$keeps) && identical(sent_store$plan, plan) &&
    identical(sent_store$forest, forest)
}

# The results, with the units that came back missing (their worker did not
# hold the forest) run again with the forest's core. When that happens on
# two calls in a row, the plan's workers are taken not to keep it.
resend_missing <- function(forest, tasks, results, step) {
  missing <- vapply(results, function(r) isTRUE(r$missing), logical(1))
  missed_before <- isTRUE(sent_store$missed)
  sent_store$missed <- any(missing)
  if (!any(missing)) return(results)
  if (missed_before) sent_store$keeps <- FALSE
  core <- forest_core(forest)
  again <- lapply(tasks[missing], function(task) {
    task$core <- core
    task
  })
  results[missing] <- run_tasks(again, step)
  results
}

# Runs the future executor's work. A worker that could not be started, ran
# out of memory or was killed surfaces as future's FutureError (its
# FutureLaunchError and FutureInterruptError among others): said as what
# happened and what to change, with future's condition kept as the parent.
# Errors of the package raised in a worker come back as themselves.
with_worker_errors <- function(code) {
  tryCatch(code, FutureError = function(e) {
    kind <- if (inherits(e, "FutureInterruptError")) "was interrupted or killed"
      else if (inherits(e, "FutureLaunchError")) "could not be started"
      else "failed"
    kestrune_stop(
      "a worker of the future plan ", kind,
      " (", class(e)[1L], ": ", conditionMessage(e), "). Workers that run ",
      "out of memory are killed: use fewer workers, each with more memory ",
      "(`future::plan(..., workers = )`), or explain `newdata` in smaller ",
      "parts.", parent = e)
  })
}

# Whether the units of a future plan are runs of rows or of trees:
# `options(kestrune.future_units = )` "rows" or "trees", or by default
# ("auto") rows, unless the workers are not forked (forked workers share
# the forest's memory), do not keep the forest between calls (reuse is off,
# or the plan was found to keep nothing, see keep_on_workers()) and sending
# the forest to every worker would move more data than sending every
# worker the rows and taking back their sums.
future_units <- function(forest, job, workers) {
  choice <- check_choice_option(getOption("kestrune.future_units", "auto"),
                                "kestrune.future_units",
                                c("auto", "rows", "trees"))
  if (choice %in% c("rows", "trees")) return(choice)
  plan <- future::plan()
  if (inherits(plan, "multicore")) return("rows")
  # Workers that keep the forest are sent it once, and from then on their
  # own rows alone.
  if (flag_option("kestrune.reuse", TRUE) && !keeps_nothing(plan)) {
    return("rows")
  }
  rows_bytes <- 8 * job_size(job) * forest$n_vars * (1 + n_outputs(forest))
  if (forest_bytes(forest) > rows_bytes) "trees" else "rows"
}

join_row_units <- function(forest, n, units, results) {
  k_out <- n_outputs(forest)
  contributions <- array(0, c(n, forest$n_vars, k_out))
  baseline <- matrix(0, n, k_out)
  counts <- integer(n)
  for (u in seq_along(units)) {
    rows <- units[[u]]
    contributions[rows, , ] <- results[[u]]$contributions
    baseline[rows, ] <- results[[u]]$baseline
    counts[rows] <- results[[u]]$counts
    results[u] <- list(NULL)
  }
  list(contributions = contributions, baseline = baseline, counts = counts)
}

# The undivided sums of tree units added in tree order, then divided.
add_tree_units <- function(forest, job, results) {
  contributions <- results[[1L]]$contributions
  for (u in seq_along(results)[-1L]) {
    contributions <- contributions + results[[u]]$contributions
    results[u] <- list(NULL)
  }
  counts <- count_oob_trees(forest, job$bag, job_size(job))
  list(contributions = contributions / counts,
       baseline = block_baseline(forest, job$bag, counts), counts = counts)
}

# The forest's core with only the trees `trees`.
forest_trees <- function(forest, trees) {
  core <- forest_core(forest)
  # its tables are its own: the forest's native forest is not for them
  core$session <- NULL
  core$trees <- lapply(core$trees, function(m) m[, trees, drop = FALSE])
  core$values <- lapply(core$values, function(m) m[, trees, drop = FALSE])
  core$roots <- core$roots[trees, , drop = FALSE]
  core$n_trees <- length(trees)
  core
}

# A worker's part. A function of the namespace, so that what goes to the
# worker is the task and not the frame of the caller.
run_unit <- function(task, step = NULL) {
  local_caller(task$caller)
  core <- unit_core(task)
  if (is.null(core)) return(list(missing = TRUE))
  out <- with_threads(task$threads,
                      run_sequential(core, task$job, progress = FALSE,
                                     divide = task$divide))
  if (!is.null(step)) step()
  out
}

# The forest of a unit, on the worker: the core that came with it (kept
# under the unit's key, if it has one, in place of any other), or the one
# kept under its key; NULL when the worker holds no forest under that key.
unit_core <- function(task) {
  if (is.null(task$key)) return(task$core)
  if (!is.null(task$core)) {
    worker_store$core <- NULL
    worker_store$key <- task$key
    worker_store$core <- task$core
    return(task$core)
  }
  if (identical(worker_store$key, task$key)) worker_store$core
}

# What a worker needs of the forest: everything but the training rows kept
# for out-of-bag calls (a job carries its own rows) and the wrapper's row
# function (its rows are coded already).
forest_core <- function(forest) {
  forest$training <- NULL
  forest$bag <- NULL
  forest$wrapper <- NULL
  forest
}
