# Benchmark of forest_node_values(): every node's in-bag value of a forest,
# once per forest, for 1e4 and 1e5 training rows and 100 trees of about 1e3
# and 1e4 nodes.
#
# Run from the repository root, with Kestrune installed in a library of your
# own:
#   R_LIBS=/tmp/klib-bench Rscript bench/node-values.R
# Writes bench/RESULTS-node-values.md.

suppressPackageStartupMessages({
  library(Kestrune)
})
stopifnot(requireNamespace("ranger", quietly = TRUE),
          requireNamespace("bench", quietly = TRUE))
kestrune <- asNamespace("Kestrune")
results_file <- file.path("bench", "RESULTS-node-values.md")

# What to measure: a ranger regression forest of 100 trees on `n_rows` rows
# of 8 numeric predictors, with leaves of at least `min_node_size` rows, and
# the inputs forest_node_values() takes.
grow_case <- function(n_rows, min_node_size, seed = 1) {
  set.seed(seed)
  d <- data.frame(matrix(rnorm(n_rows * 8), n_rows))
  d$y <- d$X1 + sin(3 * d$X2) + d$X3 * d$X4 + rnorm(n_rows, sd = 0.5)
  fit <- ranger::ranger(y ~ ., d, num.trees = 100, keep.inbag = TRUE,
                        min.node.size = min_node_size, seed = seed,
                        num.threads = 2)
  forest <- fit$forest
  predictors <- kestrune$ranger_predictors(forest)
  trees <- kestrune$ranger_node_tables(forest, predictors$partition)
  trees$node_value <- matrix(0, nrow(trees$node_kind), forest$num.trees)
  tables <- trees[c("left_child", "right_child", "node_kind", "split_point",
                    "node_value", "split_var")]
  reshaped <- kestrune$reshape_forest(tables, rep(1L, 8), predictors$names)
  list(
    label = sprintf("%g rows, min.node.size %d", n_rows, min_node_size),
    n_rows = n_rows,
    nodes = mean(lengths(lapply(forest$child.nodeIDs, `[[`, 1L))),
    reshaped = reshaped,
    features = as.matrix(d[predictors$names]),
    bag = matrix(as.integer(unlist(fit$inbag.counts)), n_rows),
    regression = matrix(d$y),
    classes = outer(cut(d$y, 3, labels = FALSE), 1:3, "==") * 1
  )
}

# How to measure it: median of a few runs, for one output (regression) and
# three (class indicators), and for the routing alone.
time_case <- function(case) {
  run <- function(responses) {
    kestrune$forest_node_values(case$reshaped, case$features, case$bag,
                                responses)
  }
  marks <- bench::mark(
    regression = run(case$regression),
    three_classes = run(case$classes),
    routing_only = kestrune$draw_leaves(case$reshaped$tables, case$features,
                                        case$bag,
                                        case$reshaped$layout$category_counts),
    iterations = 5, check = FALSE, filter_gc = FALSE
  )
  data.frame(case = case$label, nodes_per_tree = round(case$nodes),
             what = as.character(marks$expression),
             median_s = round(as.numeric(marks$median), 3))
}

# How to report it.
write_report <- function(timings) {
  lines <- c(
    "# forest_node_values() benchmark", "",
    "Produced by `bench/node-values.R`; do not edit by hand.", "",
    "```", "R CMD INSTALL -l /tmp/klib-bench .",
    "R_LIBS=/tmp/klib-bench Rscript bench/node-values.R", "```", "",
    sprintf("Run at commit `%s` on %s UTC; load average before: %s",
            system("git rev-parse --short HEAD", intern = TRUE),
            format(Sys.time(), tz = "UTC", "%Y-%m-%d %H:%M"),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")),
    "(the machine is shared, so timings are noisy).", "",
    "100 trees; median of 5 runs. `routing_only` is the engine's routing of",
    "the in-bag draws (one engine call per tree), which the two others",
    "include.", "",
    "| case | nodes per tree | what | median (s) |", "|---|---|---|---|",
    sprintf("| %s | %d | %s | %.3f |", timings$case, timings$nodes_per_tree,
            timings$what, timings$median_s)
  )
  writeLines(lines, results_file)
}

cases <- list(c(1e4, 10), c(1e4, 2), c(1e5, 100), c(1e5, 12))
timings <- do.call(rbind, lapply(cases, function(size) {
  time_case(grow_case(size[1], size[2]))
}))
print(timings)
write_report(timings)
