# The two steps of a first call that read every node of a prepared forest
# besides the walk: laying out its native forest (Kestrune_native_forest,
# with the increments of its node values) and checking its split nodes
# (check_splits()), on the cached randomForest fit of 1e5 rows x 100 trees
# (about 6.7M nodes), one thread. Medians of bench::mark().
#
#   R_LIBS=<library with Kestrune> taskset -c N Rscript bench/layout.R
#
# Uses the fit and training rows cached by bench/run.R in
# KESTRUNE_BENCH_CACHE (default /tmp/kestrune-bench-cache). Prints one line
# of times, and the nanoseconds per node.

suppressPackageStartupMessages(library(Kestrune))
cache <- Sys.getenv("KESTRUNE_BENCH_CACHE", "/tmp/kestrune-bench-cache")
ns <- asNamespace("Kestrune")
rf <- readRDS(file.path(cache, "rf_100k_100.rds"))
train <- readRDS(file.path(cache, "train-100000.rds"))
forest <- prepare_forest(rf, train$x, train$y, progress = FALSE)
tables <- ns$node_tables(forest)
damaged <- function(...) stop(...)
times <- bench::mark(
  layout = .Call("Kestrune_native_forest", tables, forest$category_counts,
                 forest$values, 1L, PACKAGE = "Kestrune"),
  check_splits = ns$check_splits(forest, damaged),
  min_iterations = 10, check = FALSE, filter_gc = FALSE)
seconds <- as.numeric(times$median)
cat(sprintf("%s: %.1f ms (%.1f ns a node)\n", times$expression, 1000 * seconds,
            1e9 * seconds / forest$n_nodes), sep = "")
