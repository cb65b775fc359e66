# Paired timings of the engine alone: the shared objects of several builds
# of Kestrune (say, main's and a branch's) loaded into one process and
# called in turn on the same block of new rows, so that the machine's noise
# falls on all of them alike. The block is the first `--blocks` rows of
# bench/parallel.R's job, coded by the installed Kestrune, with every tree
# of its forest in one call; each build is called `--reps` times in turn,
# in one process or in w forked processes at once (`--workers`). ns/pair =
# the call's time over rows x trees; `same` says whether every build gave
# the same bits.
#
#   Rscript bench/engine-pairs.R --sos=LABEL=PATH.so,LABEL=PATH.so
#       [--blocks=5349,41943] [--workers=1,8] [--reps=3] [--cache=DIR]
#       [--forest=rg_reg_100k_100]
#
# --forest names the cached ranger regression fit (bench/run.R's names:
# rg_reg_100k_100, 67,000 nodes a tree; rg_reg_20k_100, 13,500).
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "libraries.R"))
args <- commandArgs(trailingOnly = TRUE)
numbers <- function(name, default) {
  as.integer(strsplit(option_value(args, name, default), ",")[[1]])
}
blocks <- numbers("blocks", "5349,41943")
workers <- numbers("workers", "1,8")
reps <- numbers("reps", "3")
forest <- bench_forest(bench_cache(args),
                       option_value(args, "forest", "rg_reg_100k_100"))
ns <- asNamespace("Kestrune")
rows <- readRDS(file.path(bench_cache(args), "rows-1000000.rds"))[
  seq_len(max(blocks)), ]
coded <- ns$code_rows(rows, forest$predictors, "newdata", "engine-pairs")
features <- ns$engine_features(forest, ns$coded_matrix(coded$columns, coded$kept))
# Each build's walks, from a copy of its shared object: the sixteen-argument
# entry point ("LABEL"), and, where the build has one, the walk of its
# native forest on one thread ("LABEL-native"; the native forest is built
# once, untimed, as a prepared forest's is).
entry <- list()
for (so in strsplit(strsplit(option_value(args, "sos", ""), ",")[[1]], "=")) {
  copy <- tempfile(fileext = ".so")
  file.copy(so[2], copy)
  dll <- dyn.load(copy)
  entry[[so[1]]] <- list(rec = getNativeSymbolInfo("Kestrune_recTree", dll))
  if (is.loaded("Kestrune_walk", PACKAGE = dll[["name"]])) {
    tables <- unname(forest$trees[c("left_child", "right_child", "node_kind",
                                    "split_point", "split_var")])
    native <- .Call(getNativeSymbolInfo("Kestrune_native_forest", dll),
                    tables, forest$category_counts, forest$values, 4L)
    entry[[paste0(so[1], "-native")]] <- list(
      walk = getNativeSymbolInfo("Kestrune_walk", dll), native = native)
  }
}
# the engine's arguments for the first n rows, every tree in one call
engine_args <- function(n) {
  list(n_vars = forest$n_vars, n_obs = n, n_trees = forest$n_trees,
       features = features[seq_len(n), , drop = FALSE],
       bag_counts = matrix(0L, n, forest$n_trees))
}
call_once <- function(e, a, n) {
  sums <- matrix(0, n, forest$n_vars)
  t <- forest$trees
  divisors <- rep(forest$n_trees, n)
  seconds <- system.time(if (!is.null(e$rec)) {
    .Call(e$rec, a$n_vars, a$n_obs, a$n_trees, FALSE, a$features, numeric(0),
          t$left_child, t$right_child, t$node_kind, t$split_point,
          forest$values[[1]], t$split_var, a$bag_counts,
          forest$category_counts, divisors, sums)
  } else {
    .Call(e$walk, e$native, 0L, 0L, a$n_trees, a$features, NULL, FALSE,
          divisors, sums, 1L)
  })[["elapsed"]]
  list(seconds = seconds, sums = sums)
}
in_turn <- function(a, n) {
  times <- matrix(NA, reps, length(entry))
  first <- NULL
  same <- TRUE
  for (r in seq_len(reps)) for (j in seq_along(entry)) {
    got <- call_once(entry[[j]], a, n)
    times[r, j] <- got$seconds
    if (is.null(first)) first <- got$sums else same <- same && identical(first, got$sums)
  }
  list(times = times, same = same)
}
out <- list()
for (b in blocks) {
  a <- engine_args(b)
  for (w in workers) {
    res <- if (w == 1L) list(in_turn(a, b)) else
      parallel::mclapply(seq_len(w), function(i) in_turn(a, b), mc.cores = w)
    times <- do.call(rbind, lapply(res, `[[`, "times"))
    out[[length(out) + 1L]] <- data.frame(
      block = b, workers = w, build = names(entry),
      median_ns = 1e9 * apply(times, 2, stats::median) / (b * forest$n_trees),
      min_ns = 1e9 * apply(times, 2, min) / (b * forest$n_trees),
      same = all(vapply(res, `[[`, TRUE, "same")))
  }
}
print(do.call(rbind, out), digits = 4, row.names = FALSE)
