# Benchmark of feature_contributions() against the forests' own predict(),
# ranger's threads, sequential runs and the former block rule, on the cases of
# bench/sweep.R; measured by bench/measure.R, reported by bench/report.R.
#
#   R_LIBS=<library with Kestrune> Rscript bench/run.R          # quick mode
#   R_LIBS=<library with Kestrune> Rscript bench/run.R --full   # full mode
#
# Quick mode runs the cases at quick sizes in under five minutes: 2.0
# minutes on a shared 15-core machine with the forests cached; the first run
# also fits its forests, about 20 s more. Full mode adds the full-size cases
# (1e6 new rows for peak memory and on 2, 4 and 8 workers, forests fitted on
# 1e5 rows, a 500-tree forest fitted on 5e3 rows): 12 minutes on the same
# machine with the forests cached; the first run also fits them, about 15
# minutes more, nearly all of it randomForest on 1e5 rows.
#
# Options: --full; --no-reuse (every call on a fitted model prepares its
# forest: options(kestrune.reuse = FALSE), first calls only; code without
# the option ignores it); --out=DIR (RESULTS.md, results.csv and targets.png;
# default bench/); --cache=DIR (fitted forests and rows; default
# $KESTRUNE_BENCH_CACHE or /tmp/kestrune-bench-cache); --only=REGEX (the
# cases whose id matches); --label=TEXT (which code was measured, for the
# report, e.g. a branch and commit).
#
# Run from the repository root. A case that fails (for example a call the
# installed code does not have) is reported with its error; the others run.

bench_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})
for (part in c("sweep.R", "measure.R", "report.R")) {
  source(file.path(bench_dir, part))
}

bench_options <- function(args = commandArgs(trailingOnly = TRUE)) {
  value <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), args, value = TRUE)
    if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
  }
  list(full = "--full" %in% args,
       reuse = !"--no-reuse" %in% args,
       out = value("out", bench_dir),
       cache = value("cache", Sys.getenv("KESTRUNE_BENCH_CACHE",
                                         "/tmp/kestrune-bench-cache")),
       only = value("only", ""),
       label = value("label", ""),
       threads = max(1L, min(8L, parallel::detectCores() - 1L)))
}

# Measurements made for one case are kept under a key, so that a call that
# several cases compare with (a sequential run, a predict()) runs once.
memo <- function(store, key, make) {
  if (is.null(store[[key]])) store[[key]] <- make()
  store[[key]]
}

kestrune_key <- function(case) {
  paste("kestrune", case$forest, case$mode, case$rows, case$prepared,
        case$workers, case$block_rule)
}

# Times a case's Kestrune call. Keeps its contributions when sequential;
# says whether they are identical to `reference` (when given) and how far
# its prediction is from the model's (`predicted`, when given).
time_kestrune <- function(case, inputs, predicted = NULL, reference = NULL) {
  prepare_seconds <- system.time(fun <- kestrune_call(case, inputs))[[3]]
  t <- time_call(fun, case$workers, list(kestrune.block_rule = case$block_rule))
  split <- if (case$workers == 1L && (case$rows >= 1e4 || case$mode == "oob")) {
    engine_split(fun)
  }
  list(seconds = t$seconds, runs = t$runs,
       prepare = if (case$prepared) prepare_seconds else NA_real_,
       gap = prediction_gap(t$value, inputs, case$mode, predicted),
       same = if (is.null(reference)) NA else
         identical(t$value$contributions, reference),
       gap_to_reference = if (!is.null(reference) &&
                              identical(dim(t$value$contributions), dim(reference))) {
         max(abs(t$value$contributions - reference))
       },
       contributions = if (case$workers == 1L) t$value$contributions,
       split = split)
}

# The case's comparison: both timings, the figure the target is set on
# and, against a sequential run or the former block rule, whether the
# results are bit-identical.
compare_case <- function(case, inputs, store) {
  if (case$against %in% c("predict", "threads")) {
    threads <- if (case$against == "threads") case$workers else 1L
    p <- memo(store, paste("predict", case$forest, case$mode, case$rows, threads),
              function() time_call(predict_call(inputs, threads)))
    k <- memo(store, kestrune_key(case),
              function() time_kestrune(case, inputs, p$value))
    return(list(k = k, other = p, figure = k$seconds / p$seconds))
  }
  base <- case
  if (case$against == "sequential") {
    base$workers <- 1L
  } else {
    base$block_rule <- "pairs"
  }
  o <- memo(store, kestrune_key(base), function() time_kestrune(base, inputs))
  k <- memo(store, kestrune_key(case), function() {
    time_kestrune(case, inputs, reference = o$contributions)
  })
  same <- if (is.na(k$same)) identical(k$contributions, o$contributions) else
    k$same
  figure <- if (case$against == "sequential") o$seconds / k$seconds else
    k$seconds / o$seconds
  # units of trees add the workers' sums, which agrees to rounding only
  differ <- if (is.null(k$gap_to_reference)) "results differ" else
    sprintf("results differ by at most %.2g", k$gap_to_reference)
  list(k = k, other = o, figure = figure,
       note = if (same) "bit-identical results" else differ)
}

run_case <- function(case, opts, store) {
  started <- Sys.time()
  out <- tryCatch({
    inputs <- case_inputs(case, opts$cache, opts$threads)
    if (case$against == "memory") {
      m <- memory_beyond_inputs(case, inputs)
      list(memory = m, figure = m$beyond / m$result,
           limit = 2 + m$prepared / m$result)
    } else {
      compare_case(case, inputs, store)
    }
  }, error = function(e) list(error = conditionMessage(e)))
  out$case <- case
  out$wall <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  message(sprintf("%-58s %s (%.0f s)", case$id,
                  if (!is.null(out$error)) paste("error:", out$error) else
                    format(signif(out$figure, 3)), out$wall))
  out
}

main <- function() {
  opts <- bench_options()
  dir.create(opts$cache, showWarnings = FALSE, recursive = TRUE)
  dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
  suppressPackageStartupMessages({
    for (p in c("bench", "callr", "future", "randomForest", "ranger",
                "Kestrune")) loadNamespace(p)
  })
  if (!opts$reuse) options(kestrune.reuse = FALSE)
  cases <- bench_cases()
  if (!opts$full) cases <- cases[!cases$full, ]
  if (nzchar(opts$only)) cases <- cases[grepl(opts$only, cases$id), ]
  meta <- run_meta(opts)
  store <- new.env(parent = emptyenv())
  outcomes <- lapply(seq_len(nrow(cases)), function(i) {
    run_case(cases[i, ], opts, store)
  })
  meta$finished <- Sys.time()
  meta$load_end <- load_average()
  write_report(outcomes, meta, opts$out)
}

main()
