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
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "libraries.R"))
args <- commandArgs(trailingOnly = TRUE)
numbers <- function(name, default) {
  as.integer(strsplit(option_value(args, name, default), ",")[[1]])
}
blocks <- numbers("blocks", "5349,41943")
workers <- numbers("workers", "1,8")
reps <- numbers("reps", "3")
forest <- bench_forest(bench_cache(args))
ns <- asNamespace("Kestrune")
rows <- readRDS(file.path(bench_cache(args), "rows-1000000.rds"))[
  seq_len(max(blocks)), ]
coded <- ns$code_rows(rows, forest$predictors, "newdata", "engine-pairs")
features <- ns$engine_features(forest, ns$coded_matrix(coded$columns, coded$kept))
# each build's entry point, from a copy of its shared object
entry <- list()
for (so in strsplit(strsplit(option_value(args, "sos", ""), ",")[[1]], "=")) {
  copy <- tempfile(fileext = ".so")
  file.copy(so[2], copy)
  entry[[so[1]]] <- getNativeSymbolInfo("Kestrune_recTree", dyn.load(copy))
}
all_trees <- list(trees = seq_len(forest$n_trees), tables = forest$trees,
                  values = forest$values)
call_once <- function(symbol, a, n) {
  sums <- matrix(0, n, forest$n_vars)
  seconds <- system.time(.Call(symbol, a$n_vars, a$n_obs, a$n_trees,
    a$recompute, a$features, a$response, a$left_child, a$right_child,
    a$node_kind, a$split_point, a$node_value, a$split_var, a$bag_counts,
    a$category_counts, rep(forest$n_trees, n), sums))[["elapsed"]]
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
  a <- ns$engine_inputs(forest, all_trees, features[seq_len(b), , drop = FALSE],
                        NULL, 1L, new.env())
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
