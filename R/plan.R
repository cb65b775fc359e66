# Work plan and the sequential executor. A job is the rows to explain
# with a prepared forest: their feature matrix and, out of bag, their
# training bag counts
# (NULL for new rows, which are out of bag in every tree). The plan cuts the
# job into engine calls: blocks of rows sized by the tree and a cache
# budget, and within a block, consecutive chunks of trees. An executor runs
# the plan: sequentially with a cli progress bar (here), or on the workers
# of a future plan with progress through progressr (future.R); run_job()
# (explain.R) chooses between them.
#
# Exactness: the engine adds each row's increments tree by tree, in tree
# order, into the one matrix of its block; every chunk but a block's last
# divides by 1 (exact) and the last divides by the real count. Rows do not
# interact, so the result is bit-for-bit the same for any cut into blocks,
# chunks or runs of rows sent to workers. Runs of trees sent to workers are
# added up here in tree order after each worker's own sums, an order of
# additions of its own: those results agree with the sequential one to
# rounding, not bit for bit.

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

# The trees in which each of `n` rows is out of bag: every tree for new rows
# (`bag` NULL), else the trees where its bag count is 0.
count_oob_trees <- function(forest, bag, n) {
  if (is.null(bag)) rep(forest$n_trees, n) else as.integer(rowSums(bag == 0L))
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
