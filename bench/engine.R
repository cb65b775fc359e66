# Engine benchmark: Kestrune's native walk against a plain baseline.
#
# Run from the repository root, with Kestrune installed in a library of your
# own:
#   R_LIBS=/tmp/klib-bench Rscript bench/engine.R
#
# Fits a randomForest regression on simulated data (20,000 rows, 10 variables,
# two of them factors, 100 trees), takes the engine's arguments as the
# package makes them, checks them against predict() with the plain-R
# reference walk, checks that the baseline
# (bench/baseline/recTree_baseline.cpp) and the engine give identical results
# that reproduce the forest's out-of-bag predictions, times both in
# out-of-bag mode and in recompute mode, times the engine on a 200,000 level
# chain, and writes bench/RESULTS-engine.md.
#
# Internal use: `Rscript bench/engine.R --deep-baseline CACHE_DIR` runs only
# the baseline on the deep chain (the parent runs it in a child process,
# since the recursive baseline is expected to overflow the C stack).

suppressPackageStartupMessages({
  library(Rcpp)
})

baseline_file <- file.path("bench", "baseline", "recTree_baseline.cpp")
results_file <- file.path("bench", "RESULTS-engine.md")
if (!file.exists(baseline_file)) {
  stop("run this script from the repository root: Rscript bench/engine.R")
}

args <- commandArgs(trailingOnly = TRUE)

# The engine's arguments, the chain and the plain-R walk come from the
# reference the tests use.
source(file.path("tests", "testthat", "helper-reference.R"))

# Deep chain: D split nodes in a row, each sending the single row left to the
# next one; the right children are leaves. Node i has value i, so the row's
# contribution in column 0 is exactly D.
chain_depth <- 200000L
deep_chain <- function() {
  chain_args(chain_depth, values = c(0:chain_depth, rep(0, chain_depth)),
             point = 0.5)
}

compile_baseline <- function(cache_dir) {
  sourceCpp(baseline_file, cacheDir = cache_dir, env = globalenv())
}

# Runs the baseline (fun = baseline_recTree) or the engine (rec_tree_native)
# on the arguments `a`, adding into and returning `cm`.
call_native <- function(fun, a, recompute, cm) {
  a$recompute_node_values <- recompute
  a$contributions <- cm
  with_engine_args(fun, a)
  invisible(cm)
}

if (length(args) >= 1L && args[1L] == "--deep-baseline") {
  compile_baseline(args[2L])
  a <- deep_chain()
  cm <- matrix(0, 1L, 1L)
  call_native(baseline_recTree, a, FALSE, cm)
  cat("baseline deep chain result:", format(cm[1, 1]), "\n")
  quit(save = "no", status = 0L)
}

suppressPackageStartupMessages({
  library(randomForest)
  library(bench)
})
if (!requireNamespace("Kestrune", quietly = TRUE)) {
  stop("Kestrune is not installed in the libraries given by R_LIBS")
}
invisible(loadNamespace("Kestrune"))

cache_dir <- file.path(tempdir(), "kestrune-baseline")
dir.create(cache_dir, showWarnings = FALSE)
t_compile <- system.time(compile_baseline(cache_dir))[["elapsed"]]
cat(sprintf("baseline compiled in %.1f s\n", t_compile))

# ---------------------------------------------------------------------------
# Data and forest
# ---------------------------------------------------------------------------
n_rows <- 20000L
n_trees <- 100L
set.seed(20240611)
X <- data.frame(
  x1 = rnorm(n_rows),
  x2 = runif(n_rows, -2, 2),
  x3 = rexp(n_rows),
  x4 = rnorm(n_rows),
  x5 = round(runif(n_rows, 0, 50)),   # numeric with many ties
  x6 = rnorm(n_rows),
  x7 = runif(n_rows),
  x8 = rnorm(n_rows),
  f5 = factor(sample(paste0("a", 1:5), n_rows, replace = TRUE)),
  f12 = factor(sample(paste0("b", 1:12), n_rows, replace = TRUE))
)
f5_effect <- c(-1, 0, 0.5, 1, 2)
f12_effect <- rep(c(-1, 1, 0), 4)
y <- 2 * sin(X$x1) + X$x2^2 + 0.5 * X$x3 + X$x4 * X$x6 + X$x5 / 25 +
  f5_effect[as.integer(X$f5)] + f12_effect[as.integer(X$f12)] +
  rnorm(n_rows, sd = 0.5)

set.seed(20240612)
t_fit <- system.time(
  model <- randomForest(x = X, y = y, ntree = n_trees, keep.inbag = TRUE)
)[["elapsed"]]
cat(sprintf("randomForest fitted in %.1f s\n", t_fit))

# ---------------------------------------------------------------------------
# The engine's arguments as the package makes them: its internal
# call_walk() is traced during one out-of-bag call whose job is a single
# engine call (the former block rule with 2^22 row-tree pairs per call), and
# the arguments of that call are kept. The response is set for recompute
# mode.
# ---------------------------------------------------------------------------
package_engine_args <- function(model, X, y) {
  ns <- asNamespace("Kestrune")
  seen <- new.env()
  # call_walk() has the native forest's tables, the rows and their bag
  # counts: the engine's sixteen arguments are made of them
  suppressMessages(trace("call_walk", where = ns, print = FALSE,
    tracer = bquote(if (is.null(.(seen)$inputs)) {
      assign("inputs", c(list(n_vars = ncol(features), n_obs = nrow(features),
                              n_trees = length(trees), recompute = FALSE,
                              features = features, response = numeric(0),
                              node_value = native$values[[k]],
                              bag_counts = bag,
                              category_counts = native$category_counts),
                         native$trees), envir = .(seen))
      assign("divisors", divisors, envir = .(seen))
    })))
  on.exit(suppressMessages(untrace("call_walk", where = ns)))
  old <- options(kestrune.block_rule = "pairs", kestrune.chunk_size = 2^22)
  on.exit(options(old), add = TRUE)
  invisible(Kestrune::feature_contributions(model, data = X, progress = FALSE))
  inputs <- seen$inputs
  if (inputs$n_obs != nrow(X) || inputs$n_trees != model$ntree) {
    stop("the package cut the job into several engine calls")
  }
  names(inputs)[names(inputs) == "recompute"] <- "recompute_node_values"
  c(inputs[setdiff(names(inputs), "response")],
    list(response = as.double(y), oob_tree_counts = seen$divisors,
         contributions = NULL))
}
a <- package_engine_args(model, X, y)

# Converter check: walk every tree for every row with the reference walk and
# compare the leaf values with predict()'s per-tree predictions.
walk <- lapply(seq_len(a$n_trees), function(t) ref_leaves(a, t))
leaf_values <- vapply(seq_len(a$n_trees), function(t) {
  a$node_value[cbind(walk[[t]] + 1L, t)]
}, numeric(a$n_obs))
depth <- vapply(walk, function(w) max(attr(w, "splits")), 1L)
oob_steps <- vapply(seq_len(a$n_trees), function(t) {
  sum(attr(walk[[t]], "splits")[a$bag_counts[, t] == 0L])
}, 1)
rf_individual <- unname(predict(model, X, predict.all = TRUE)$individual)
converter_diff <- max(abs(leaf_values - rf_individual))
cat(sprintf("converter check: max |R walk - predict()| = %g\n", converter_diff))
if (converter_diff != 0) stop("the arrays do not reproduce predict()")

# ---------------------------------------------------------------------------
# Correctness: baseline and engine identical, and baseline + contributions
# reproduce the forest's out-of-bag predictions.
# ---------------------------------------------------------------------------
fresh <- function() matrix(0, a$n_obs, a$n_vars)
base_oob <- call_native(baseline_recTree, a, FALSE, fresh())
eng_oob <- call_native(rec_tree_native, a, FALSE, fresh())
base_rec <- call_native(baseline_recTree, a, TRUE, fresh())
eng_rec <- call_native(rec_tree_native, a, TRUE, fresh())

same_oob <- identical(base_oob, eng_oob)
same_rec <- identical(base_rec, eng_rec)
cat("identical(baseline, engine), out-of-bag mode:", same_oob, "\n")
cat("identical(baseline, engine), recompute mode: ", same_rec, "\n")

oob <- a$bag_counts == 0L
root_value <- a$node_value[1L, ]
row_baseline <- drop(oob %*% root_value) / a$oob_tree_counts
oob_repro <- max(abs(row_baseline + rowSums(base_oob) - model$predicted))
cat(sprintf("max |baseline + contributions - model$predicted| = %g\n", oob_repro))

# Recompute mode: node values are in-bag means recomputed from the response;
# randomForest's own node means are formed in a different order, so this is
# only expected to agree to rounding.
inbag_root <- colSums(a$bag_counts * a$response) / colSums(a$bag_counts)
row_baseline_rec <- drop(oob %*% inbag_root) / a$oob_tree_counts
rec_repro <- max(abs(row_baseline_rec + rowSums(base_rec) - model$predicted))
cat(sprintf("recompute mode: max |baseline + contributions - model$predicted| = %g\n",
            rec_repro))

mismatch_report <- function(b, e) {
  if (identical(b, e)) return("none")
  bad <- which(!(b == e | (is.na(b) & is.na(e))), arr.ind = TRUE)
  sprintf("%d entries differ (first at row %d, column %d: baseline %s, engine %s)",
          nrow(bad), bad[1, 1], bad[1, 2],
          format(b[bad[1, 1], bad[1, 2]], digits = 17),
          format(e[bad[1, 1], bad[1, 2]], digits = 17))
}

# ---------------------------------------------------------------------------
# Timing: each iteration gets a fresh zero matrix, made outside the timed
# region; only the native call is timed.
# ---------------------------------------------------------------------------
time_native <- function(fun, a, recompute, iterations) {
  call_native(fun, a, recompute, matrix(0, a$n_obs, a$n_vars))  # warm-up
  times <- numeric(iterations)
  for (i in seq_len(iterations)) {
    cm <- matrix(0, a$n_obs, a$n_vars)
    start <- bench::hires_time()
    call_native(fun, a, recompute, cm)
    times[i] <- bench::hires_time() - start
  }
  times
}
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}
load_before <- load_average()
iters_base <- 11L
iters_eng <- 50L
timings <- list(
  oob = list(baseline = time_native(baseline_recTree, a, FALSE, iters_base),
             engine = time_native(rec_tree_native, a, FALSE, iters_eng)),
  recompute = list(baseline = time_native(baseline_recTree, a, TRUE, iters_base),
                   engine = time_native(rec_tree_native, a, TRUE, iters_eng))
)
load_after <- load_average()
for (mode in names(timings)) {
  tm <- timings[[mode]]
  cat(sprintf("%-9s baseline median %8.2f ms, engine median %8.2f ms, ratio %.1f\n",
              mode, 1e3 * median(tm$baseline), 1e3 * median(tm$engine),
              median(tm$baseline) / median(tm$engine)))
}

# ---------------------------------------------------------------------------
# Deep chain: the engine alone; the baseline in a child process.
# ---------------------------------------------------------------------------
chain <- deep_chain()
chain_cm <- call_native(rec_tree_native, chain, FALSE, matrix(0, 1L, 1L))
chain_ok <- identical(chain_cm[1, 1], as.double(chain_depth))
cat("deep chain engine result:", format(chain_cm[1, 1]), "(expected",
    chain_depth, ")\n")
chain_times <- numeric(10L)
for (i in seq_along(chain_times)) {
  cm <- matrix(0, 1L, 1L)
  start <- bench::hires_time()
  call_native(rec_tree_native, chain, FALSE, cm)
  chain_times[i] <- bench::hires_time() - start
}
cat(sprintf("deep chain engine median %.2f ms\n", 1e3 * median(chain_times)))

rscript <- file.path(R.home("bin"), "Rscript")
child_out <- suppressWarnings(system2(
  rscript, c("bench/engine.R", "--deep-baseline", shQuote(cache_dir)),
  stdout = TRUE, stderr = TRUE, timeout = 240
))
child_status <- attr(child_out, "status")
if (is.null(child_status)) child_status <- 0L
cat("deep chain baseline (child process) exit status:", child_status, "\n")
cat(paste0("  | ", child_out, collapse = "\n"), "\n")

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------
cpuinfo <- readLines("/proc/cpuinfo")
cpu_model <- unique(trimws(sub("^model name\\s*:", "",
                               grep("^model name", cpuinfo, value = TRUE))))
git_rev <- tryCatch(
  system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE, stderr = FALSE),
  error = function(e) "unknown", warning = function(w) "unknown"
)
n_nodes <- model$forest$ndbigtree
oob_per_tree <- colSums(oob)
ms <- function(x) sprintf("%.2f", 1e3 * x)
timing_row <- function(mode, label) {
  tm <- timings[[mode]]
  sprintf("| %s | %s (min %s) | %s (min %s) | %.1fx |", label,
          ms(median(tm$baseline)), ms(min(tm$baseline)),
          ms(median(tm$engine)), ms(min(tm$engine)),
          median(tm$baseline) / median(tm$engine))
}
child_lines <- if (length(child_out)) child_out else "(no output)"
child_tail <- utils::tail(child_lines[nzchar(child_lines)], 6L)

report <- c(
  "# Engine benchmark",
  "",
  "Produced by `bench/engine.R`; do not edit by hand.",
  "",
  "## Command",
  "",
  "```",
  "R CMD INSTALL -l /tmp/klib-bench .",
  "R_LIBS=/tmp/klib-bench Rscript bench/engine.R",
  "```",
  "",
  sprintf("Run from the repository root at commit `%s`, on %s.", git_rev[1],
          format(Sys.time(), "%Y-%m-%d %H:%M %Z")),
  "",
  "## Machine",
  "",
  sprintf("- CPU: %s", paste(cpu_model, collapse = "; ")),
  sprintf("- Cores: %d (the benchmark is single-threaded)", parallel::detectCores()),
  sprintf("- %s; Rcpp %s; randomForest %s; bench %s", R.version.string,
          packageVersion("Rcpp"), packageVersion("randomForest"),
          packageVersion("bench")),
  sprintf("- C stack: %s bytes (Cstack_info)", format(Cstack_info()[["size"]])),
  sprintf("- Load average before / after the timings: %s / %s (the machine is shared)",
          load_before, load_after),
  "",
  "## Data set and forest",
  "",
  sprintf(paste("- Simulated regression: %d rows, 10 variables: 8 numeric (one with",
                "many ties) and 2 factors with 5 and 12 levels; response from",
                "smooth terms, an interaction, both factors and Gaussian noise."),
          n_rows),
  sprintf("- `randomForest(x, y, ntree = %d, keep.inbag = TRUE)`, default mtry (%d) and nodesize; seeds fixed (set.seed).",
          n_trees, model$mtry),
  sprintf("- Nodes per tree: median %d (range %d to %d); depth of the deepest leaf reached: median %d, max %d.",
          as.integer(median(n_nodes)), min(n_nodes), max(n_nodes),
          as.integer(median(depth)), max(depth)),
  sprintf("- Out-of-bag rows per tree: median %d; out-of-bag trees per row: %d to %d.",
          as.integer(median(oob_per_tree)), min(a$oob_tree_counts),
          max(a$oob_tree_counts)),
  sprintf("- Out-of-bag row passes through split nodes (the rows divided, summed over all visited split nodes and trees): %s, i.e. %.1f per out-of-bag row and tree.",
          format(sum(oob_steps), big.mark = ","), sum(oob_steps) / sum(oob)),
  "",
  "## Checks",
  "",
  sprintf("- The package's engine arguments reproduce `predict(model, predict.all = TRUE)$individual` in the plain-R reference walk: max abs difference %g.",
          converter_diff),
  sprintf("- `identical(baseline, engine)`, out-of-bag mode: %s (mismatch: %s).",
          same_oob, mismatch_report(base_oob, eng_oob)),
  sprintf("- `identical(baseline, engine)`, recompute mode: %s (mismatch: %s).",
          same_rec, mismatch_report(base_rec, eng_rec)),
  sprintf("- Out-of-bag mode: row baseline (mean root value over the row's out-of-bag trees) + row sum of contributions vs `model$predicted`: max abs difference %.3g (%s 1e-10).",
          oob_repro, if (oob_repro <= 1e-10) "within" else "NOT within"),
  sprintf("- Recompute mode, same identity with in-bag mean roots: max abs difference %.3g (randomForest forms its node means in its own order, so only rounding agreement is expected).",
          rec_repro),
  "",
  "## Times",
  "",
  sprintf(paste("Time of the native call alone (milliseconds), %d iterations for the",
                "baseline and %d for the engine after one warm-up call each; every",
                "iteration adds into a fresh zero `contributions` matrix made outside",
                "the timed region (`bench::hires_time()`)."),
          iters_base, iters_eng),
  "",
  "| mode | baseline median | engine median | speed-up (median ratio) |",
  "|---|---|---|---|",
  timing_row("oob", "out-of-bag (`recompute_node_values = FALSE`)"),
  timing_row("recompute", "recompute (`TRUE`, with the response)"),
  "",
  "The baseline is `bench/baseline/recTree_baseline.cpp`: the same walk written",
  "plainly (recursion on the C stack, four new R integer vectors per visited",
  "split node, every array passed by value as an Rcpp handle, Rcpp element",
  "access), compiled by `Rcpp::sourceCpp()` with R's default flags.",
  "",
  "## Deep chain",
  "",
  sprintf(paste("One tree that is a chain of %s split nodes (each sending the single",
                "out-of-bag row left), %s nodes in all; node i has value i, so the",
                "expected contribution is %s."),
          format(chain_depth, big.mark = ","), format(2L * chain_depth + 1L, big.mark = ","),
          format(chain_depth, big.mark = ",")),
  "",
  sprintf("- Engine: result %s (%s), median %s ms over %d calls (min %s ms).",
          format(chain_cm[1, 1]), if (chain_ok) "as expected" else "WRONG",
          ms(median(chain_times)), length(chain_times), ms(min(chain_times))),
  sprintf("- Baseline, run in a child process (`Rscript bench/engine.R --deep-baseline DIR`): exit status %s; last lines of its output:",
          child_status),
  "",
  "```",
  child_tail,
  "```"
)
writeLines(report, results_file)
cat("wrote", results_file, "\n")

if (!same_oob || !same_rec || oob_repro > 1e-10 || !chain_ok) {
  quit(save = "no", status = 1L)
}
