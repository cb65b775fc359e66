# Work plan and executors. A job is the rows to explain with a prepared
# forest: their feature matrix and, out of bag, their training bag counts
# (NULL for new rows, which are out of bag in every tree). The plan cuts the
# job into engine calls: blocks of rows sized by the tree and a cache
# budget, and within a block, consecutive chunks of trees. An executor runs
# the plan: sequentially with a cli progress bar, or on the workers of a
# future plan with progress through progressr.
#
# Exactness: the engine adds each row's increments tree by tree, in tree
# order, into the one matrix of its block; every chunk but a block's last
# divides by 1 (exact) and the last divides by the real count. Rows do not
# interact, so the result is bit-for-bit the same for any cut into blocks,
# chunks or runs of rows sent to workers. Runs of trees sent to workers are
# added up here in tree order after each worker's own sums, an order of
# additions of its own: those results agree with the sequential one to
# rounding, not bit for bit.

# The most row-tree pairs of one engine call. The engine does not look for
# interrupts, so this bounds the time (a fraction of a second) before R can
# act on one, whatever `kestrune.chunk_size` says.
max_pairs_per_call <- 2^22

#' Rows per block and trees per engine call
#'
#' Rule "tree" (the default), with `by_tree` = `kestrune.rows_per_node`
#' (default 8) rows per node of the mean tree and `by_cache` the rows whose
#' feature and contribution values fill `kestrune.cache_budget` bytes
#' (default 2^23): new rows, which every tree walks in full, come in blocks
#' of min(by_tree, by_cache) rows, so that a block stays in cache; out-of-bag
#' rows, of which each tree walks only its own (about a third), come in
#' blocks of max(by_tree, by_cache), so that a large tree's nodes are
#' visited by enough rows at a time. Never fewer than 1024 rows; new rows
#' no more than let one call take all trees (2^22 / trees), when that is
#' 1024 or more.
#' Rule "pairs" (the former rule, `options(kestrune.block_rule = "pairs")`):
#' about `kestrune.chunk_size` row-tree pairs per call, at least 1024 rows.
#' Either way an engine call has at most `kestrune.chunk_size` and at most
#' 2^22 row-tree pairs, so that interrupts stay prompt; the trees of a
#' block are cut into runs of even length within that.
#' @return list(rows = rows per block, trees = trees per call).
#' @noRd
# The value of a numeric option of the package, or its default when unset;
# anything but one number of at least `min` is an error that names it.
number_option <- function(name, default, min) {
  value <- getOption(name, default)
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value < min) {
    kestrune_stop("feature_contributions", "`options(", name, ")` must be ",
                  "one number >= ", min, ".")
  }
  value
}

# The value of a TRUE/FALSE option of the package, or its default when
# unset; anything else is an error that names it.
flag_option <- function(name, default) {
  value <- getOption(name, default)
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    kestrune_stop("feature_contributions", "`options(", name, ")` must be ",
                  "TRUE or FALSE.")
  }
  value
}

# `value`, the value of option `name`, if it is one of `choices`; else an
# error that names the option and its choices.
check_choice_option <- function(value, name, choices) {
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    quoted <- paste0("\"", choices, "\"")
    kestrune_stop("feature_contributions", "`options(", name, ")` must be ",
                  paste(utils::head(quoted, -1L), collapse = ", "), " or ",
                  utils::tail(quoted, 1L), ".")
  }
  value
}

plan_blocks <- function(forest, n_rows, oob = FALSE,
                        rule = getOption("kestrune.block_rule", "tree")) {
  check_choice_option(rule, "kestrune.block_rule", c("tree", "pairs"))
  chunk <- number_option("kestrune.chunk_size", 2^22, 1)
  n_trees <- max(forest$n_trees, 1L)
  pairs <- min(chunk, max_pairs_per_call)
  if (identical(rule, "pairs")) {
    rows <- max(1024, floor(chunk / n_trees))
  } else {
    per_node <- number_option("kestrune.rows_per_node", 8, 0)
    budget <- number_option("kestrune.cache_budget", 2^23, 0)
    by_tree <- per_node * forest$mean_nodes
    by_cache <- budget / (16 * max(forest$n_vars, 1L) + 4)
    rows <- if (oob) max(by_tree, by_cache) else min(by_tree, by_cache)
    rows <- min(max(1024, rows), max_pairs_per_call)
    # New rows: no more rows than let one call take every tree of the
    # block (1024 at least), so that a block is one call and its arrays
    # stay small.
    if (!oob) rows <- min(rows, max(1024, floor(pairs / n_trees)))
  }
  rows <- as.integer(min(rows, max(n_rows, 1L)))
  # trees per call: evenly cut runs of at most `pairs / rows` trees, so that
  # no call has only a few trees left over
  most <- max(1L, floor(pairs / rows))
  trees <- ceiling(n_trees / ceiling(n_trees / most))
  list(rows = rows, trees = as.integer(min(trees, n_trees)))
}

# 1..n cut into consecutive runs of `size` (the last one shorter).
consecutive_runs <- function(n, size) {
  if (n == 0L) return(list())
  if (size >= n) return(list(seq_len(n)))
  size <- as.integer(size)
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(s) seq.int(s, min(s + size - 1L, n)))
}

# Consecutive chunks of the trees; one empty chunk for a forest without
# trees, so that the division still happens.
tree_chunks <- function(n_trees, size) {
  if (n_trees == 0L) return(list(integer(0)))
  consecutive_runs(n_trees, size)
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
run_job <- function(forest, job, progress = TRUE, fun = "feature_contributions") {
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
    kestrune_warn(fun, sum(never), " of ", length(never), " rows were never ",
                  "out of bag; their contributions are NA.")
  }
  sums$counts <- NULL
  if (!is.null(forest$layout)) {
    sums$contributions <- predictor_contributions(forest, sums$contributions)
  }
  sums
}

# Workers of the current future plan; 1 without future.apply.
future_workers <- function() {
  if (!requireNamespace("future.apply", quietly = TRUE)) return(1L)
  as.integer(future::nbrOfWorkers())
}

# The sequential executor: block after block on this process, with a cli
# progress bar (shown only for jobs of more than about two seconds).
run_sequential <- function(forest, job, progress, divide = TRUE) {
  n <- job_size(job)
  size <- plan_blocks(forest, n, oob = !is.null(job$bag))
  blocks <- consecutive_runs(n, size$rows)
  # The bar is closed here rather than by cli's own exit handler: when the
  # job ends in an error (an interrupt, or a time limit that would strike
  # again in cli's handler), closing it must not replace that error.
  bar <- if (progress && length(blocks) > 1L) {
    cli::cli_progress_bar("Explaining", total = length(blocks), clear = TRUE,
                          .auto_close = FALSE)
  }
  on.exit(if (!is.null(bar)) {
    try(cli::cli_progress_done(id = bar), silent = TRUE)
  }, add = TRUE)
  # Filled block by block in place: the three are local to this frame and
  # shared with no other object.
  k_out <- n_outputs(forest)
  contributions <- array(0, c(n, forest$n_vars, k_out))
  baseline <- matrix(0, n, k_out)
  counts <- integer(n)
  chunks <- tree_chunks(forest$n_trees, size$trees)
  native <- native_forest(forest)
  garbage <- block_garbage(forest, n, !is.null(job$bag))
  for (rows in blocks) {
    block <- run_block(forest, job, rows, chunks, native, divide)
    contributions[rows, , ] <- block$contributions
    baseline[rows, ] <- block$baseline
    counts[rows] <- block$counts
    block <- NULL
    garbage(length(rows))
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
  }
  list(contributions = contributions, baseline = baseline, counts = counts)
}

# The garbage counter of a job of `n_total` rows (see garbage_counter()),
# which takes a block's rows: the garbage stays within an eighth of the
# job's sums (one number per row, variable and output), 16 MB at least.
# Out of bag, each engine call also takes its trees' bag counts. A job
# whose blocks make less than `least` bytes in all collects nothing
# itself: its garbage cannot pass that, and collecting would move the
# job's arrays that live on (its result, the zero bag counts) into R's
# older generations, where, once garbage, only R's rarer and dearer
# collections free them; with large namespaces loaded (ranger's Matrix,
# say) a full one takes some 0.2 s.
block_garbage <- function(forest, n_total, oob, least = 2^26) {
  per_row <- 8 * ((3 * forest$n_vars + 2) * n_outputs(forest) +
                    2 * forest$n_vars) +
    if (oob) 4 * forest$n_trees * n_outputs(forest) else 0
  if (per_row * n_total < least) return(keep_garbage)
  n_sums <- n_total * forest$n_vars * n_outputs(forest)
  count <- garbage_counter(max(2^24, n_sums))
  function(n_rows) count(per_row * n_rows)
}

# The garbage counter of a job that collects nothing itself. It is made
# at the top level, so that it keeps no call's frame alive: a caller's
# frame kept alive would hold a second reference to the caller's
# contributions, which would then be copied when the result is shaped.
keep_garbage <- function(n_rows) invisible()

# The node-value tables the engine sums: one per output, or per statistic
# for a family that combines them into its outputs (see combine.R).
n_outputs <- function(forest) {
  if (!is.null(forest$values)) return(length(forest$values))
  if (is.null(forest$classes)) 1L else length(forest$classes)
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
  kept <- if (!by_trees) keep_on_workers(forest)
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
      list(core = kept$core, key = kept$key, divide = TRUE,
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
      "feature_contributions", "a worker of the future plan ", kind,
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

# The trees in which each of `n` rows is out of bag: every tree for new rows
# (`bag` NULL), else the trees where its bag count is 0.
count_oob_trees <- function(forest, bag, n) {
  if (is.null(bag)) rep(forest$n_trees, n) else as.integer(rowSums(bag == 0L))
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
  core <- unit_core(task)
  if (is.null(core)) return(list(missing = TRUE))
  out <- with_threads(task$threads, "feature_contributions",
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

# The rows of a job.
job_size <- function(job) {
  if (is.null(job$features)) length(job$kept) else nrow(job$features)
}

# The engine features of the rows `rows` of a job (positions among its
# rows).
job_features <- function(forest, job, rows) {
  if (!is.null(job$features)) return(job$features[rows, , drop = FALSE])
  engine_features(forest, coded_matrix(job$columns, job$kept[rows]))
}

# The job of the rows `rows` of a job, still to be coded: its coded columns
# are shared, not copied.
job_part <- function(job, rows) {
  list(features = if (!is.null(job$features)) job$features[rows, , drop = FALSE],
       columns = job$columns, kept = if (!is.null(job$kept)) job$kept[rows],
       bag = if (!is.null(job$bag)) job$bag[rows, , drop = FALSE])
}

# The job of the rows `rows` of a job, with their engine features.
job_rows <- function(forest, job, rows) {
  list(features = job_features(forest, job, rows),
       bag = if (!is.null(job$bag)) job$bag[rows, , drop = FALSE])
}

# Sums, baselines and tree counts of the rows `rows` of the job, for every
# output, over every tree, one walk per chunk of the trees (runs of
# consecutive trees) on the native forest `native` (native_forest()); the
# sums are divided by the counts unless `divide` is FALSE. The sums come as
# a rows x variables matrix for one output, else as a rows x variables x
# outputs array.
run_block <- function(forest, job, rows, chunks, native, divide = TRUE) {
  block <- job_rows(forest, job, rows)
  bag <- block$bag
  features <- block$features
  block <- NULL
  n <- length(rows)
  counts <- count_oob_trees(forest, bag, n)
  k_out <- n_outputs(forest)
  # One output: its sums matrix goes back as it is, not copied into an
  # array of its own.
  contributions <- if (k_out > 1L) array(0, c(n, forest$n_vars, k_out))
  for (k in seq_len(k_out)) {
    sums <- matrix(0, n, forest$n_vars)
    for (i in seq_along(chunks)) {
      # (dividing by 1 changes no number, so chunks but the last divide by
      # nothing)
      divisors <- if (divide && i == length(chunks)) counts
      call_walk(native, k, chunks[[i]], features, bag, divisors, sums)
    }
    if (k_out == 1L) {
      contributions <- sums
    } else {
      contributions[, , k] <- sums
    }
  }
  list(contributions = contributions,
       baseline = block_baseline(forest, bag, counts), counts = counts)
}

# Baseline of a block: each row's mean root value over the trees in which it
# is out of bag, summed tree by tree (so that it does not depend on the
# block).
block_baseline <- function(forest, bag, counts) {
  roots <- forest$roots
  n <- length(counts)
  if (is.null(bag)) {
    means <- colSums(roots) / forest$n_trees
    return(matrix(means, n, ncol(roots), byrow = TRUE))
  }
  # Adding 0 (a finite root times 0, where a row is in bag) leaves a sum as
  # it is, so the sums are those of adding each row's own trees only,
  # without a subset of the rows per tree.
  baseline <- matrix(0, n, ncol(roots))
  for (k in seq_len(ncol(roots))) {
    sums <- numeric(n)
    for (t in seq_len(forest$n_trees)) {
      out <- bag[, t] == 0L
      if (is.finite(roots[t, k])) {
        sums <- sums + out * roots[t, k]
      } else {
        sums[out] <- sums[out] + roots[t, k]
      }
    }
    baseline[, k] <- sums
  }
  baseline / counts
}
