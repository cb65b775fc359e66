# What explaining a forest through caret, tidymodels or mlr3 costs beyond
# explaining its inner forest: for each framework, on the same new rows,
#   * the framework's own predict(),
#   * feature_contributions() of the wrapped fit,
#   * feature_contributions() of the inner fit on rows already preprocessed,
#   * the preprocessing of the rows alone (the unwrapped fit's row function),
#   * feature_contributions() of the forest prepared once from the wrapped
#     fit (prepare_forest()), which keeps the wrapper's row function;
# and the sizes, serialized as saveRDS() writes them, of the prepared forest,
# of what it keeps of the wrapper, and of the wrapped fit itself.
#
#   R CMD INSTALL -l /tmp/klib . && R_LIBS=/tmp/klib Rscript bench/wrappers.R
#
# Options: --rows=N new rows (default 10000), --train=N training rows (2000),
# --trees=N (100), --out=FILE (default bench/RESULTS-wrappers.md next to
# this script). Fitting is not timed. A framework that is not installed is
# skipped.

script_args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), script_args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}

# Numeric, factor (5 levels) and integer predictors.
bench_rows <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(a = rnorm(n), b = runif(n),
                  f = factor(sample(letters[1:5], n, replace = TRUE)),
                  k = sample(1:20, n, replace = TRUE))
  d$y <- d$a + 2 * d$b + as.integer(d$f) + 0.1 * d$k + rnorm(n, sd = 0.3)
  d
}

# The wrapped fits: packages needed and how to fit each.
bench_fits <- function(train, trees) {
  none <- function() caret::trainControl(method = "none")
  forest <- function(engine) {
    spec <- parsnip::rand_forest(trees = trees)
    parsnip::set_mode(parsnip::set_engine(spec, engine, keep.inbag = TRUE),
                      "regression")
  }
  list(
    "caret rf formula" = list(
      needs = c("caret", "randomForest"),
      fit = function() caret::train(
        y ~ ., train, method = "rf", trControl = none(),
        tuneGrid = data.frame(mtry = 3), ntree = trees, keep.inbag = TRUE),
      predict = function(m, rows) predict(m, rows)),
    "parsnip ranger formula" = list(
      needs = c("parsnip", "ranger"),
      fit = function() parsnip::fit(forest("ranger"), y ~ ., data = train),
      predict = function(m, rows) predict(m, rows)$.pred),
    "workflow ranger recipe (step_dummy)" = list(
      needs = c("workflows", "recipes", "parsnip", "ranger"),
      fit = function() {
        recipe <- recipes::step_dummy(recipes::recipe(y ~ ., train), f)
        wf <- workflows::add_recipe(workflows::workflow(), recipe)
        parsnip::fit(workflows::add_model(wf, forest("ranger")), train)
      },
      predict = function(m, rows) predict(m, rows)$.pred),
    "mlr3 regr.ranger" = list(
      needs = c("mlr3", "mlr3learners", "ranger"),
      fit = function() {
        learner <- mlr3::lrn("regr.ranger", keep.inbag = TRUE,
                             num.trees = trees, num.threads = 1)
        learner$train(mlr3::as_task_regr(train, target = "y"))
        learner
      },
      predict = function(m, rows) m$predict_newdata(rows)$response)
  )
}

# Median seconds of each measured call for one wrapped fit.
measure_fit <- function(case, train, rows) {
  set.seed(1)
  model <- case$fit()
  unwrap <- utils::getFromNamespace("unwrap_fit", "Kestrune")
  unwrapped <- unwrap(model)
  y <- unwrapped$response(train)
  inner_train <- unwrapped$rows(train, "data")
  inner_rows <- unwrapped$rows(rows, "newdata")
  prepared <- Kestrune::prepare_forest(model, train)
  bytes <- function(x) length(serialize(x, NULL))
  calls <- list(
    predict = function() case$predict(model, rows),
    wrapped = function() Kestrune::feature_contributions(
      model, train, newdata = rows, progress = FALSE),
    inner = function() Kestrune::feature_contributions(
      unwrapped$fit, inner_train, newdata = inner_rows, y = y,
      progress = FALSE),
    rows = function() unwrapped$rows(rows, "newdata"),
    prepared = function() Kestrune::feature_contributions(
      prepared, newdata = rows, progress = FALSE)
  )
  identity <- max(abs(calls$wrapped()$prediction - calls$predict()))
  times <- vapply(calls, function(f) {
    stats::median(as.numeric(bench::mark(f(), iterations = 10,
                                         check = FALSE)$time[[1L]]))
  }, numeric(1))
  c(times, identity = identity, forest_mb = bytes(prepared) / 1e6,
    wrapper_kb = bytes(prepared$wrapper) / 1e3, model_mb = bytes(model) / 1e6)
}

report <- function(results, n_rows, n_train, trees, out) {
  lines <- c(
    "# Wrapped fits: cost beyond the inner forest",
    "",
    sprintf(paste("New data, %d rows, forests of %d trees fitted on %d rows",
                  "(numeric, factor and integer predictors); median of 10",
                  "runs, sequential. Timings on a shared machine are noisy."),
            n_rows, trees, n_train),
    sprintf("Generated by `Rscript bench/wrappers.R` on %s, R %s.",
            format(Sys.Date()), getRversion()),
    "",
    paste("| fit | predict() s | wrapped s | inner s | rows only s |",
          "prepared s | wrapped / inner | wrapped / predict() |",
          "max abs diff to predict() | prepared forest MB |",
          "of it the wrapper's kB | wrapped fit MB |"),
    "|---|---|---|---|---|---|---|---|---|---|---|---|"
  )
  for (name in names(results)) {
    r <- results[[name]]
    lines <- c(lines, sprintf(
      "| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %.1e | %.2f | %.1f | %.2f |",
      name, r[["predict"]], r[["wrapped"]], r[["inner"]], r[["rows"]],
      r[["prepared"]], r[["wrapped"]] / r[["inner"]],
      r[["wrapped"]] / r[["predict"]], r[["identity"]], r[["forest_mb"]],
      r[["wrapper_kb"]], r[["model_mb"]]))
  }
  writeLines(lines, out)
  cat(lines, sep = "\n")
}

main <- function() {
  n_rows <- as.integer(arg_value("rows", 10000))
  n_train <- as.integer(arg_value("train", 2000))
  trees <- as.integer(arg_value("trees", 100))
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                           value = TRUE)[1L]))
  out <- arg_value("out", file.path(here, "RESULTS-wrappers.md"))
  train <- bench_rows(n_train, 1)
  rows <- bench_rows(n_rows, 2)
  results <- list()
  for (name in names(fits <- bench_fits(train, trees))) {
    case <- fits[[name]]
    have <- vapply(case$needs, requireNamespace, logical(1), quietly = TRUE)
    if (!all(have)) {
      message("skipped ", name, ": missing ",
              paste(case$needs[!have], collapse = ", "))
      next
    }
    results[[name]] <- measure_fit(case, train, rows)
  }
  report(results, n_rows, n_train, trees, out)
}

main()
