# The sweep: the simulated data, the forests, and the cases with their
# targets. A case is one row of bench_cases(): the Kestrune call to make,
# what it is compared with, and the target the comparison must meet.
#
# Columns of a case:
#   id          name in the report
#   forest      key of bench_forests(): model class, response, training rows
#               and trees of the fitted forest
#   mode        "new" (new rows) or "oob" (the training rows, out of bag)
#   rows        rows explained ("oob": the forest's training rows)
#   prepared    TRUE: time feature_contributions(prepare_forest(...), ...)
#               with the preparation made beforehand; FALSE: the call on the
#               fitted model, which prepares it within the call
#   workers     1: sequential; w > 1: plan(multisession, workers = w)
#   block_rule  how rows per engine call are chosen, the value of the
#               package option kestrune.block_rule: "tree" (rows from the
#               tree size and a cache budget; the default) or "pairs" (the
#               former rule: a fixed count of row-tree pairs)
#   against     "predict": predict() on the same rows (ranger: 1 thread);
#               "threads": ranger's predict() with `workers` threads;
#               "sequential": the same call without workers (speed-up);
#               "pairs_rule": the same call with block_rule = "pairs";
#               "memory": peak memory beyond the inputs, in children
#   limit       the target figure; for "memory" it is computed from the
#               result's and the prepared forest's sizes (2 x result +
#               prepared forest), in units of the result
#   direction   "at most" or "at least"
#   full        TRUE: run in full mode only

# Ten uniform numeric predictors and two factors (5 and 12 levels);
# `y` is Friedman's first regression function plus the factors' effects and
# noise, `cls` three classes cut from it (with `classes`, for training rows).
bench_data <- function(n, seed, classes = TRUE) {
  set.seed(seed)
  x <- as.data.frame(matrix(stats::runif(n * 10), n,
                            dimnames = list(NULL, paste0("x", 1:10))))
  x$f5 <- factor(sample(paste0("a", 1:5), n, replace = TRUE),
                 levels = paste0("a", 1:5))
  x$f12 <- factor(sample(paste0("b", 1:12), n, replace = TRUE),
                  levels = paste0("b", 1:12))
  y <- 10 * sin(pi * x$x1 * x$x2) + 20 * (x$x3 - 0.5)^2 + 10 * x$x4 +
    5 * x$x5 + c(-1, 0, 0.5, 1, 2)[as.integer(x$f5)] +
    rep(c(-1, 1, 0), 4)[as.integer(x$f12)] + stats::rnorm(n)
  cls <- if (classes) {
    cut(y, stats::quantile(y, c(0, 0.3, 0.7, 1)), include.lowest = TRUE,
        labels = c("lo", "mid", "hi"))
  }
  list(x = x, y = y, cls = cls)
}

forest_spec <- function(package, response, train_rows, trees,
                        node_stats = FALSE) {
  list(package = package, response = response, train_rows = train_rows,
       trees = trees, node_stats = node_stats)
}

# Every forest a case may name. Forests are fitted on bootstrap samples of
# all their training rows, so trees grow with the training rows: the
# forests on 1e3 rows have about 670 nodes per tree, those on 1e4 rows
# about 6,700, those on 1e5 rows about 67,000 (randomForest).
bench_forests <- function() {
  list(
    rf_1k_100 = forest_spec("randomForest", "regression", 1e3, 100),
    rf_5k_100 = forest_spec("randomForest", "regression", 5e3, 100),
    rf_10k_100 = forest_spec("randomForest", "regression", 1e4, 100),
    rf_100k_100 = forest_spec("randomForest", "regression", 1e5, 100),
    rf_1k_500 = forest_spec("randomForest", "regression", 1e3, 500),
    rf_5k_500 = forest_spec("randomForest", "regression", 5e3, 500),
    rg_reg_10k_100 = forest_spec("ranger", "regression", 1e4, 100),
    rg_reg_10k_500 = forest_spec("ranger", "regression", 1e4, 500),
    rg_reg_100k_100 = forest_spec("ranger", "regression", 1e5, 100),
    rg_prob_10k_100 = forest_spec("ranger", "probability", 1e4, 100),
    # first calls: fits of 2e4 rows (about 13.5k nodes per tree) and 1e5
    # rows (about 67.7k), ranger with and without node.stats = TRUE
    rf_20k_100 = forest_spec("randomForest", "regression", 2e4, 100),
    rg_reg_20k_100 = forest_spec("ranger", "regression", 2e4, 100),
    rg_reg_20k_100_ns = forest_spec("ranger", "regression", 2e4, 100, TRUE),
    rg_reg_100k_100_ns = forest_spec("ranger", "regression", 1e5, 100, TRUE)
  )
}

bench_case <- function(id, forest, mode = "new", rows, prepared = FALSE,
                       workers = 1L, block_rule = "tree", against = "predict",
                       limit = NA_real_, direction = "at most",
                       full = FALSE) {
  data.frame(id = id, forest = forest, mode = mode, rows = rows,
             prepared = prepared, workers = as.integer(workers),
             block_rule = block_rule, against = against, limit = limit,
             direction = direction, full = full, stringsAsFactors = FALSE)
}

# The cases whose targets the package's plan sets, at quick sizes, with
# their full-size counterparts (full = TRUE).
bench_cases <- function() {
  rbind(
    speed_cases_randomforest(),
    speed_cases_ranger(),
    memory_cases(),
    parallel_cases(),
    block_rule_cases()
  )
}

speed_cases_randomforest <- function() {
  rbind(
    bench_case("rf new 1e3 rows", "rf_5k_100", rows = 1e3, limit = 1),
    bench_case("rf new 1e4 rows", "rf_5k_100", rows = 1e4, limit = 0.5),
    bench_case("rf new 1e5 rows", "rf_5k_100", rows = 1e5, limit = 0.5),
    bench_case("rf one row, prepared, 500 trees", "rf_1k_500", rows = 1,
               prepared = TRUE, limit = 1),
    bench_case("rf one row, prepared, 500 trees (5e3-row fit)", "rf_5k_500",
               rows = 1, prepared = TRUE, limit = 1, full = TRUE),
    bench_case("rf out of bag 1e4 rows", "rf_10k_100", mode = "oob",
               rows = 1e4, limit = 0.5),
    bench_case("rf out of bag 1e5 rows", "rf_100k_100", mode = "oob",
               rows = 1e5, limit = 0.5, full = TRUE)
  )
}

# First calls on fitted models (each call prepares its forest; see
# bench/reuse.R --first-calls), against predict() on one thread: fits of
# 2e4 and 1e5 rows, ranger with and without node.stats = TRUE.
first_call_cases <- function() {
  fc <- function(id, forest, rows, limit) {
    bench_case(paste("first call,", id), forest, rows = rows, limit = limit,
               full = TRUE)
  }
  rbind(
    fc("rf 2e4 fit, 1e3 rows", "rf_20k_100", 1e3, 1),
    fc("rf 2e4 fit, 1e4 rows", "rf_20k_100", 1e4, 0.5),
    fc("rf 1e5 fit, 1e4 rows", "rf_100k_100", 1e4, 0.5),
    fc("ranger 2e4 fit, 1e4 rows", "rg_reg_20k_100", 1e4, 1),
    fc("ranger 2e4 fit, 1 row", "rg_reg_20k_100", 1, NA),
    fc("ranger 2e4 node.stats fit, 1e4 rows", "rg_reg_20k_100_ns", 1e4, 1),
    fc("ranger 2e4 node.stats fit, 1 row", "rg_reg_20k_100_ns", 1, 2),
    fc("ranger 1e5 fit, 1e4 rows", "rg_reg_100k_100", 1e4, 1.5),
    fc("ranger 1e5 fit, 1 row", "rg_reg_100k_100", 1, NA),
    fc("ranger 1e5 node.stats fit, 1e4 rows", "rg_reg_100k_100_ns", 1e4, 0.5),
    fc("ranger 1e5 node.stats fit, 1 row", "rg_reg_100k_100_ns", 1, 2)
  )
}

speed_cases_ranger <- function() {
  one_class <- function(forest, label) {
    rbind(
      bench_case(paste(label, "new 1e4 rows, prepared"), forest, rows = 1e4,
                 prepared = TRUE, limit = 0.6),
      bench_case(paste(label, "new 1e5 rows, prepared"), forest, rows = 1e5,
                 prepared = TRUE, limit = 0.6),
      bench_case(paste(label, "one row, prepared"), forest, rows = 1,
                 prepared = TRUE, limit = 1),
      bench_case(paste(label, "new 1e4 rows"), forest, rows = 1e4, limit = 1),
      bench_case(paste(label, "new 1e5 rows"), forest, rows = 1e5, limit = 1),
      bench_case(paste(label, "out of bag 1e4 rows"), forest, mode = "oob",
                 rows = 1e4, limit = 1)
    )
  }
  rbind(one_class("rg_reg_10k_100", "ranger regression"),
        one_class("rg_prob_10k_100", "ranger probability"))
}

memory_cases <- function() {
  mem <- function(id, forest, rows, full, prepared = FALSE) {
    bench_case(id, forest, rows = rows, against = "memory", full = full,
               prepared = prepared)
  }
  full_size <- function(prepared) {
    label <- if (prepared) ", prepared" else ""
    rbind(
      mem(paste0("rf memory 1e6 rows x 100 trees", label), "rf_5k_100", 1e6,
          TRUE, prepared),
      mem(paste0("rf memory 1e6 rows x 500 trees", label), "rf_5k_500", 1e6,
          TRUE, prepared),
      mem(paste0("ranger memory 1e6 rows x 100 trees", label),
          "rg_reg_10k_100", 1e6, TRUE, prepared),
      mem(paste0("ranger memory 1e6 rows x 500 trees", label),
          "rg_reg_10k_500", 1e6, TRUE, prepared)
    )
  }
  rbind(
    mem("rf memory 1e5 rows x 100 trees", "rf_5k_100", 1e5, FALSE),
    mem("ranger memory 1e5 rows x 100 trees", "rg_reg_10k_100", 1e5, FALSE),
    full_size(FALSE),
    full_size(TRUE)
  )
}

# Speed-up over sequential (at least 0.7 w) and, for ranger, time against
# ranger's predict() on as many threads (at most 1).
parallel_cases <- function() {
  one <- function(package, forest, rows, w, full) {
    n <- sub("e\\+0*", "e", format(rows, scientific = TRUE))
    speed <- bench_case(sprintf("%s parallel %d workers, %s rows", package, w,
                                n),
                        forest, rows = rows, workers = w,
                        against = "sequential", limit = 0.7 * w,
                        direction = "at least", full = full)
    if (package == "rf") return(speed)
    rbind(speed,
          bench_case(sprintf("ranger %d workers vs predict() on %d threads, %s rows",
                             w, w, n),
                     forest, rows = rows, workers = w, against = "threads",
                     limit = 1, full = full))
  }
  rbind(
    one("rf", "rf_5k_100", 2e5, 2L, FALSE),
    one("ranger", "rg_reg_10k_100", 2e5, 2L, FALSE),
    do.call(rbind, lapply(c(2L, 4L, 8L), function(w) {
      rbind(one("rf", "rf_100k_100", 1e6, w, TRUE),
            one("ranger", "rg_reg_100k_100", 1e6, w, TRUE))
    }))
  )
}

# The rule that sizes row blocks by the tree against the fixed count of
# row-tree pairs, out of bag and on new data, on small (1e3-row fit) and
# large (1e4 or 1e5-row fit) trees.
block_rule_cases <- function() {
  rule <- function(id, forest, mode, rows, full = FALSE) {
    bench_case(id, forest, mode = mode, rows = rows, against = "pairs_rule",
               limit = 1, full = full)
  }
  rbind(
    rule("block rule, out of bag, small trees", "rf_1k_100", "oob", 1e3),
    rule("block rule, out of bag, large trees", "rf_10k_100", "oob", 1e4),
    rule("block rule, new data, small trees", "rf_1k_100", "new", 1e5),
    rule("block rule, new data, large trees", "rf_10k_100", "new", 1e5),
    rule("block rule, out of bag, very large trees", "rf_100k_100", "oob",
         1e5, full = TRUE),
    rule("block rule, new data, very large trees", "rf_100k_100", "new",
         1e5, full = TRUE)
  )
}

# ---------------------------------------------------------------------------
# Inputs: data and forests, made once and kept in `cache_dir`, so that reruns
# only measure. Fitting is not timed.

cached <- function(path, make) {
  if (file.exists(path)) return(readRDS(path))
  value <- make()
  saveRDS(value, path, compress = FALSE)
  value
}

# Files of a case's inputs: the training rows (list of x, y, cls), the
# fitted forest and, for new data, the explained rows (a data frame).
input_paths <- function(case, cache_dir) {
  spec <- bench_forests()[[case$forest]]
  list(
    train = file.path(cache_dir, sprintf("train-%d.rds", spec$train_rows)),
    model = file.path(cache_dir, paste0(case$forest, ".rds")),
    rows = if (case$mode == "new") {
      file.path(cache_dir, sprintf("rows-%d.rds", as.integer(case$rows)))
    }
  )
}

fit_forest <- function(spec, train, threads) {
  message(sprintf("  fitting %s %s, %d trees on %d rows", spec$package,
                  spec$response, spec$trees, spec$train_rows))
  set.seed(spec$trees + spec$train_rows)
  if (spec$package == "randomForest") {
    return(randomForest::randomForest(train$x, train$y, ntree = spec$trees,
                                      keep.inbag = TRUE))
  }
  y <- if (spec$response == "probability") train$cls else train$y
  ranger::ranger(x = train$x, y = y, num.trees = spec$trees,
                 probability = spec$response == "probability",
                 keep.inbag = TRUE, num.threads = threads, seed = 1L,
                 node.stats = isTRUE(spec$node_stats))
}

# The model, its training rows (x and the response the forest was fitted
# on, as y) and the explained rows of a case (the training rows out of bag).
case_inputs <- function(case, cache_dir, threads) {
  spec <- bench_forests()[[case$forest]]
  paths <- input_paths(case, cache_dir)
  train <- cached(paths$train, function() bench_data(spec$train_rows, 1L))
  model <- cached(paths$model, function() fit_forest(spec, train, threads))
  y <- if (spec$response == "probability") train$cls else train$y
  rows <- if (case$mode == "new") {
    cached(paths$rows, function() bench_data(case$rows, 2L, classes = FALSE)$x)
  } else {
    train$x
  }
  list(model = model, train = list(x = train$x, y = y), rows = rows,
       spec = spec, paths = paths)
}
