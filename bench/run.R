# Benchmarks of feature_contributions() against the forest's own predict()
# (the traversal lower bound) and against the peers a user would pick
# instead: tree.interpreter's featureContrib() and treeshap's treeshap().
#
#   Rscript bench/run.R            # full sweep (about half an hour on 15 cores)
#   Rscript bench/run.R --quick    # small sweep, under five minutes
#
# Options: --quick, --cap=SECONDS (time cap per peer call), --out=DIR (where
# RESULTS.md, scaling.png and results.csv go; default: this script's folder),
# --cache=DIR (fitted forests and simulated rows; default
# /tmp/kestrune-bench-cache, or the KESTRUNE_BENCH_CACHE variable),
# --install-peers (install missing peers from CRAN with install.packages()).
#
# Kestrune must be installed in a library on the library path, for example
#   R CMD INSTALL -l /tmp/klib .  &&  R_LIBS=/tmp/klib Rscript bench/run.R
# The peers are not dependencies of the package; a missing one is reported and
# skipped. Fitting is not timed: forests and rows are cached, so reruns only
# measure.
#
# The script also runs itself as a child process (--child=FILE) to measure
# the peak resident memory of one call in a fresh R session.

script_args <- commandArgs(trailingOnly = TRUE)
script_file <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f)) normalizePath(f[1L]) else normalizePath("bench/run.R")
})
arg_value <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "="), script_args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
has_flag <- function(name) paste0("--", name) %in% script_args

# ---------------------------------------------------------------------------
# Process memory
# ---------------------------------------------------------------------------

proc_status_kb <- function(field) {
  lines <- readLines("/proc/self/status")
  hit <- grep(paste0("^", field, ":"), lines, value = TRUE)
  if (!length(hit)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", hit))
}

# Resets the kernel's high-water mark of this process's resident set (Linux
# >= 4.0), so that VmHWM afterwards is the peak of what follows.
reset_peak_rss <- function() {
  ok <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok && proc_status_kb("VmHWM") <= proc_status_kb("VmRSS") + 1024
}

r_heap_bytes <- function(g, column) {
  # Ncells are 56 bytes, Vcells 8 bytes on 64-bit builds.
  unname(g["Ncells", column] * 56 + g["Vcells", column] * 8)
}

# ---------------------------------------------------------------------------
# The calls being compared
# ---------------------------------------------------------------------------

fc_extra_args <- function() {
  # Turn the progress bar off where the installed driver has one (a
  # non-interactive session has it off anyway, by cli's rules).
  ns <- asNamespace("Kestrune")
  has_progress <- any(vapply(ls(ns, all.names = TRUE), function(name) {
    f <- get(name, envir = ns)
    is.function(f) && "progress" %in% names(formals(f))
  }, logical(1)))
  if (has_progress) list(progress = FALSE) else list()
}

kestrune_method_for <- function(model_kind) {
  if (!requireNamespace("Kestrune", quietly = TRUE)) return(FALSE)
  ns <- asNamespace("Kestrune")
  if (!exists("feature_contributions", envir = ns)) return(FALSE)
  cls <- if (model_kind == "randomForest") "randomForest" else "ranger"
  !is.null(utils::getS3method("feature_contributions", cls, optional = TRUE,
                              envir = ns))
}

# A closure that runs `method` once on prepared inputs; the inputs are
# captured so that the closure measures only the call itself.
make_call <- function(method, model_kind, mode, model, rows, train, prep) {
  switch(method,
    kestrune = {
      extra <- fc_extra_args()
      fc <- Kestrune::feature_contributions
      if (model_kind == "ranger") {
        # ranger keeps leaf values only: interior node values are recomputed
        # from the training rows and response, in both modes.
        args <- c(list(model, data = train$x,
                       newdata = if (mode == "new") rows, y = train$y), extra)
      } else if (mode == "oob") {
        args <- c(list(model, data = train$x), extra)
      } else {
        args <- c(list(model, newdata = rows), extra)
      }
      function() do.call(fc, args)
    },
    predict = if (model_kind == "randomForest") {
      function() stats::predict(model, rows)
    } else {
      function() stats::predict(model, data = rows, num.threads = 1L)$predictions
    },
    featureContrib = function() tree.interpreter::featureContrib(prep, rows),
    treeshap = function() treeshap::treeshap(prep, rows, verbose = FALSE),
    stop("unknown method ", method)
  )
}

# Child mode: one call in a fresh session, reporting peak resident memory
# beyond what the loaded inputs take.
run_child <- function(job_file) {
  job <- readRDS(job_file)
  suppressPackageStartupMessages({
    loadNamespace(if (job$model_kind == "randomForest") "randomForest" else
      "ranger")
    if (job$method == "kestrune") loadNamespace("Kestrune")
  })
  model <- readRDS(job$model_path)
  train <- readRDS(job$train_path)
  rows <- if (job$mode == "oob") train$x else readRDS(job$rows_path)
  call <- make_call(job$method, job$model_kind, job$mode, model, rows,
                    train, NULL)
  if (job$mode == "new") {
    # Load lazily loaded code and byte-compile before measuring.
    warm <- make_call(job$method, job$model_kind, job$mode, model,
                      rows[seq_len(min(10L, nrow(rows))), , drop = FALSE],
                      train, NULL)
    invisible(warm())
    rm(warm)
  }
  invisible(gc(full = TRUE))
  rss_before <- proc_status_kb("VmRSS") * 1024
  heap <- gc(reset = TRUE, full = TRUE)
  heap_before <- r_heap_bytes(heap, "used")
  reset_ok <- reset_peak_rss()
  value <- call()
  peak_rss <- proc_status_kb("VmHWM") * 1024
  heap_peak <- r_heap_bytes(gc(), "max used")
  saveRDS(list(rss_before = rss_before, peak_rss = peak_rss,
               reset_ok = reset_ok, heap_before = heap_before,
               heap_peak = heap_peak), job$out)
}

if (length(child <- arg_value("child"))) {
  run_child(child)
  quit(save = "no", status = 0)
}

# ---------------------------------------------------------------------------
# Settings
# ---------------------------------------------------------------------------

quick <- has_flag("quick")
out_dir <- arg_value("out", dirname(script_file))
cache_dir <- arg_value("cache", Sys.getenv("KESTRUNE_BENCH_CACHE",
                                           "/tmp/kestrune-bench-cache"))
peer_cap <- as.numeric(arg_value("cap", if (quick) 15 else 150))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
cores <- parallel::detectCores()
fit_threads <- max(1L, min(8L, cores - 1L))
run_started <- Sys.time()
load_average <- function() {
  l <- tryCatch(readLines("/proc/loadavg"), error = function(e) "")
  paste(strsplit(l, " ")[[1]][1:3], collapse = " ")
}
load_at_start <- load_average()

# Forests for new data are fitted on n_train rows; out-of-bag forests on the
# explained rows themselves, each tree on at most n_train bootstrap draws so
# that tree size does not grow with the rows.
n_train <- 5000L

if (quick) {
  grid <- rbind(expand.grid(rows = c(1e2, 1e3, 1e4, 1e5), trees = 100L),
                expand.grid(rows = c(1e2, 1e3, 1e4), trees = 500L))
  var_sweep <- 100L               # at var_rows x 100 trees
  var_rows <- c(1e3, 1e4)
  oob_grid <- expand.grid(rows = c(1e3, 1e4), trees = 100L)
  memory_rows <- 1e4              # peak memory from this many rows on
} else {
  grid <- expand.grid(rows = c(1e2, 1e3, 1e4, 1e5, 1e6),
                      trees = c(100L, 250L, 500L))
  var_sweep <- c(30L, 100L)
  var_rows <- c(1e3, 1e4, 1e5)
  # In-bag counts of 1e6 rows x 500 trees alone take 2 GB (randomForest)
  # or 4 GB (ranger): out of bag, a million rows get 100 trees.
  oob_grid <- rbind(expand.grid(rows = c(1e3, 1e4, 1e5, 1e6), trees = 100L),
                    expand.grid(rows = c(1e3, 1e4, 1e5), trees = 500L))
  memory_rows <- 1e3
}
model_kinds <- c("randomForest", "ranger")
methods <- c("kestrune", "predict", "featureContrib", "treeshap")
method_labels <- c(kestrune = "Kestrune feature_contributions()",
                   predict = "predict() (1 thread)",
                   featureContrib = "tree.interpreter featureContrib()",
                   treeshap = "treeshap treeshap()")

cases <- rbind(
  data.frame(grid, vars = 10L, mode = "new", stringsAsFactors = FALSE),
  expand.grid(rows = var_rows, trees = 100L, vars = var_sweep, mode = "new",
              stringsAsFactors = FALSE),
  data.frame(oob_grid, vars = 10L, mode = "oob", stringsAsFactors = FALSE)
)
cases <- cases[!duplicated(cases), ]

# ---------------------------------------------------------------------------
# Packages
# ---------------------------------------------------------------------------

need <- c("bench", "randomForest", "ranger")
missing_need <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing_need)) {
  stop("bench/run.R needs ", paste(missing_need, collapse = ", "), call. = FALSE)
}
peer_pkgs <- c(featureContrib = "tree.interpreter", treeshap = "treeshap")
peer_status <- list()
for (m in names(peer_pkgs)) {
  pkg <- peer_pkgs[[m]]
  if (!requireNamespace(pkg, quietly = TRUE) && has_flag("install-peers")) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, showWarnings = FALSE, recursive = TRUE)
    try(utils::install.packages(pkg, lib = lib))
  }
  peer_status[[m]] <- if (requireNamespace(pkg, quietly = TRUE)) {
    paste(pkg, as.character(utils::packageVersion(pkg)))
  } else {
    paste(pkg, "not installed: skipped (install.packages(\"", pkg,
          "\") or --install-peers)", sep = "")
  }
}
peer_ok <- vapply(peer_pkgs, requireNamespace, logical(1), quietly = TRUE)
kestrune_ok <- vapply(model_kinds, kestrune_method_for, logical(1))
kestrune_version <- if (requireNamespace("Kestrune", quietly = TRUE)) {
  as.character(utils::packageVersion("Kestrune"))
} else {
  "not installed"
}

message("Kestrune ", kestrune_version, "; feature_contributions() for ",
        paste0(model_kinds, ": ", ifelse(kestrune_ok, "yes", "no"),
               collapse = ", "))
for (m in names(peer_status)) message(peer_status[[m]])

# ---------------------------------------------------------------------------
# Simulated data and cached forests
# ---------------------------------------------------------------------------

# Friedman's first regression problem, widened with noise variables:
# uniform predictors, y = 10 sin(pi x1 x2) + 20 (x3 - 1/2)^2 + 10 x4 + 5 x5
# plus standard normal noise.
simulate_rows <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(stats::runif(n * p), n, p,
              dimnames = list(NULL, paste0("x", seq_len(p))))
  y <- 10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 +
    10 * x[, 4] + 5 * x[, 5] + stats::rnorm(n)
  list(x = as.data.frame(x), y = y)
}

cache_path <- function(...) file.path(cache_dir, paste0(paste(..., sep = "-"),
                                                        ".rds"))

cached <- function(path, make) {
  if (file.exists(path)) return(readRDS(path))
  value <- make()
  saveRDS(value, path, compress = FALSE)
  value
}

training_path <- function(mode, rows, vars) {
  if (mode == "new") cache_path("train", n_train, vars) else
    cache_path("train-oob", rows, vars)
}

training_rows <- function(mode, rows, vars) {
  cached(training_path(mode, rows, vars), function() {
    if (mode == "new") simulate_rows(n_train, vars, 1000L + vars) else
      simulate_rows(rows, vars, 2000L + vars)
  })
}

rows_path <- function(rows, vars) cache_path("rows", rows, vars)
new_rows <- function(rows, vars) {
  cached(rows_path(rows, vars), function() simulate_rows(rows, vars,
                                                          3000L + vars)$x)
}

model_path <- function(kind, mode, rows, trees, vars) {
  size <- if (mode == "new") n_train else rows
  cache_path(kind, mode, size, trees, vars)
}

fit_forest <- function(kind, mode, rows, trees, vars) {
  path <- model_path(kind, mode, rows, trees, vars)
  cached(path, function() {
    train <- training_rows(mode, rows, vars)
    n <- nrow(train$x)
    draws <- min(n, n_train)
    message(sprintf("  fitting %s, %d trees on %d rows x %d vars ...", kind,
                    trees, n, vars))
    set.seed(4000L + vars + trees)
    if (kind == "randomForest") {
      randomForest::randomForest(train$x, train$y, ntree = trees,
                                 sampsize = draws, keep.inbag = TRUE)
    } else {
      ranger::ranger(x = train$x, y = train$y, num.trees = trees,
                     sample.fraction = draws / n, keep.inbag = TRUE,
                     num.threads = fit_threads, seed = 4000L + vars + trees)
    }
  })
}

# One-off preparation of the peers (not timed in the table, reported apart).
prepare_peer <- function(method, kind, model, train) {
  switch(method,
    featureContrib = tree.interpreter::tidyRF(model, train$x, train$y),
    treeshap = if (kind == "randomForest") {
      treeshap::randomForest.unify(model, train$x)
    } else {
      treeshap::ranger.unify(model, train$x)
    })
}

# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------

# Runs `call` once with bench's memory profiling (R-level allocations), then
# repeats it without profiling as often as its duration allows. The median is
# over the unprofiled runs when there are any.
time_call <- function(call, check = NULL) {
  value <- NULL
  first <- bench::mark({
    value <- call()
    NULL
  }, iterations = 1, memory = TRUE, check = FALSE, filter_gc = FALSE,
  time_unit = "s")
  t1 <- as.numeric(first$time[[1]])
  note <- if (!is.null(check)) check(value) else ""
  rm(value)
  reps <- if (quick) {
    if (t1 < 0.2) 3 else if (t1 < 1) 1 else 0
  } else {
    if (t1 < 0.5) 5 else if (t1 < 5) 3 else if (t1 < 30) 1 else 0
  }
  times <- t1
  if (reps > 0) {
    more <- bench::mark(call(), iterations = reps, memory = FALSE,
                        check = FALSE, filter_gc = FALSE, time_unit = "s")
    times <- as.numeric(more$time[[1]])
  }
  list(time = stats::median(times), n = length(times),
       mem_alloc = as.numeric(first$mem_alloc), note = note)
}

peak_memory <- function(method, kind, mode, rows, trees, vars) {
  job <- list(method = method, model_kind = kind, mode = mode,
              model_path = model_path(kind, mode, rows, trees, vars),
              train_path = training_path(mode, rows, vars),
              rows_path = rows_path(rows, vars),
              out = tempfile(fileext = ".rds"))
  job_file <- tempfile(fileext = ".rds")
  saveRDS(job, job_file)
  on.exit(unlink(c(job_file, job$out)))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script_file), paste0("--child=", job_file)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L || !file.exists(job$out)) return(NULL)
  r <- readRDS(job$out)
  if (!isTRUE(r$reset_ok)) return(NULL)
  r
}

# predict() runs first on each case and leaves its predictions here, so that
# Kestrune's identity check needs no extra prediction.
last_prediction <- new.env()
keep_prediction <- function(value) {
  last_prediction$value <- as.numeric(value)
  ""
}

kestrune_check <- function(kind, mode, model) {
  reference <- if (mode == "oob") {
    if (kind == "randomForest") model$predicted else model$predictions
  } else {
    last_prediction$value
  }
  function(value) {
    if (is.null(reference)) return("")
    err <- max(abs(as.numeric(value$prediction) - as.numeric(reference)),
               na.rm = TRUE)
    sprintf("max |prediction - %s| = %.1e", if (mode == "oob")
      "OOB prediction" else "predict()", err)
  }
}

# ---------------------------------------------------------------------------
# The sweep
# ---------------------------------------------------------------------------

results <- list()
prep_times <- list()
add_result <- function(...) results[[length(results) + 1L]] <<- data.frame(...,
  stringsAsFactors = FALSE)

# Cases grouped by forest; within a group in growing rows, so that the time
# cap can judge each size from the sizes already run.
runs <- list()
cases <- cases[order(cases$mode, cases$vars, cases$trees, cases$rows), ]

# Expected time of a peer at a size, from its earlier runs on the same model
# (`done`: rows, trees, vars, time), or NA before any. Taken from the latest
# run with the same variables (any run when there is none), scaled linearly
# in trees and as rows^e in rows. e is the growth seen between the two
# latest row counts of that run's trees and variables, or the largest seen
# on any other line while that one has a single point; at least 1 (some
# peers are worse than linear in rows).
estimate_time <- function(done, rows, trees, vars) {
  if (is.null(done) || !nrow(done)) return(NA_real_)
  row_exponent <- function(line) {
    line <- line[order(line$rows), ]
    n <- nrow(line)
    if (n < 2L || line$rows[n] <= line$rows[n - 1L] ||
        line$time[n - 1L] <= 0) return(NA_real_)
    log(line$time[n] / line$time[n - 1L]) / log(line$rows[n] / line$rows[n - 1L])
  }
  same <- done[done$vars == vars, ]
  if (!nrow(same)) same <- done
  last <- same[nrow(same), ]
  lines <- split(done, paste(done$trees, done$vars))
  own <- paste(last$trees, last$vars)
  exponent <- row_exponent(lines[[own]])
  if (is.na(exponent)) {
    exponent <- suppressWarnings(max(vapply(lines, row_exponent, 0),
                                     na.rm = TRUE))
  }
  if (!is.finite(exponent)) exponent <- 1
  last$time * (rows / last$rows)^max(1, exponent) * (trees / last$trees)
}

for (kind in model_kinds) {
  forests <- unique(cases[, c("mode", "trees", "vars")])
  for (f in seq_len(nrow(forests))) {
    mode <- forests$mode[f]
    trees <- forests$trees[f]
    vars <- forests$vars[f]
    these <- cases[cases$mode == mode & cases$trees == trees &
                     cases$vars == vars, ]
    model <- NULL
    preps <- list()
    for (i in seq_len(nrow(these))) {
      rows <- these$rows[i]
      # A forest fitted on the explained rows: one per row count.
      if (mode == "oob" || is.null(model)) {
        model <- fit_forest(kind, mode, rows, trees, vars)
      }
      train <- training_rows(mode, rows, vars)
      x <- if (mode == "oob") train$x else new_rows(rows, vars)
      message(sprintf("%s %s rows=%g trees=%d vars=%d", kind, mode, rows,
                      trees, vars))
      last_prediction$value <- NULL
      for (method in c("predict", setdiff(methods, "predict"))) {
        key <- paste(method, kind, mode, sep = "/")
        base <- list(method = method, model = kind, mode = mode, rows = rows,
                     trees = trees, vars = vars)
        skip <- function(why) do.call(add_result, c(base, list(
          time = NA_real_, iterations = 0L, mem_alloc = NA_real_,
          peak_rss = NA_real_, peak_heap = NA_real_, note = why)))
        if (method == "kestrune" && !kestrune_ok[[kind]]) {
          skip("no feature_contributions() method for this model yet")
          next
        }
        is_peer <- method %in% names(peer_pkgs)
        if (is_peer && !peer_ok[[method]]) {
          skip("not installed")
          next
        }
        if (is_peer && mode == "oob") next   # peers have no out-of-bag mode
        if (is_peer) {
          estimate <- estimate_time(runs[[key]], rows, trees, vars)
          if (!is.na(estimate) && estimate > peer_cap) {
            skip(sprintf("skipped: about %.0f s by extrapolation > cap %g s",
                         estimate, peer_cap))
            next
          }
          if (is.null(preps[[method]])) {
            t0 <- Sys.time()
            preps[[method]] <- prepare_peer(method, kind, model, train)
            prep_times[[length(prep_times) + 1L]] <- data.frame(
              method = method, model = kind, trees = trees, vars = vars,
              seconds = as.numeric(Sys.time() - t0, units = "secs"))
          }
        }
        call <- make_call(method, kind, mode, model, x, train, preps[[method]])
        check <- switch(method,
                        predict = keep_prediction,
                        kestrune = kestrune_check(kind, mode, model),
                        NULL)
        timed <- tryCatch(time_call(call, check), error = function(e) e)
        if (inherits(timed, "error")) {
          skip(paste("error:", conditionMessage(timed)))
          next
        }
        mem <- if (method %in% c("kestrune", "predict") &&
                   rows >= memory_rows) {
          peak_memory(method, kind, mode, rows, trees, vars)
        }
        do.call(add_result, c(base, list(
          time = timed$time, iterations = timed$n, mem_alloc = timed$mem_alloc,
          peak_rss = if (is.null(mem)) NA_real_ else mem$peak_rss - mem$rss_before,
          peak_heap = if (is.null(mem)) NA_real_ else mem$heap_peak - mem$heap_before,
          note = timed$note)))
        runs[[key]] <- rbind(runs[[key]], data.frame(rows = rows,
          trees = trees, vars = vars, time = timed$time))
        message(sprintf("  %-15s %9.3f s  (%d runs)  %s", method, timed$time,
                        timed$n, timed$note))
      }
      rm(x)
    }
    rm(model, preps)
    invisible(gc())
  }
}
results <- do.call(rbind, results)
prep_times <- if (length(prep_times)) do.call(rbind, prep_times)

# ---------------------------------------------------------------------------
# Where Kestrune's time goes: the native engine against the R layer
# ---------------------------------------------------------------------------

# Rprof on one more call at the largest new-data case of each model. Time
# spent inside .Call() is the engine (with its argument conversion); the
# rest is the R layer (checks, conversion into the forest arrays, result).
profile_split <- list()
profile_cases <- cases[cases$mode == "new" & cases$vars == 10L, ]
profile_cases <- rbind(
  profile_cases[which.max(profile_cases$rows * profile_cases$trees), ],
  profile_cases[order(profile_cases$rows, -profile_cases$trees)[1L], ])
for (kind in model_kinds[kestrune_ok[model_kinds]]) {
  for (i in seq_len(nrow(profile_cases))) {
    big <- profile_cases[i, ]
    model <- fit_forest(kind, "new", big$rows, big$trees, 10L)
    train <- training_rows("new", big$rows, 10L)
    x <- new_rows(big$rows, 10L)
    call <- make_call("kestrune", kind, "new", model, x, train, NULL)
    invisible(call())
    invisible(gc())
    prof_file <- tempfile(fileext = ".out")
    utils::Rprof(prof_file, interval = 0.01)
    wall <- system.time(invisible(call()), gcFirst = FALSE)[["elapsed"]]
    utils::Rprof(NULL)
    s <- utils::summaryRprof(prof_file)
    unlink(prof_file)
    self <- s$by.self
    engine <- sum(self[rownames(self) == "\".Call\"", "self.time"])
    total <- s$sampling.time
    top <- self[rownames(self) != "\".Call\"", , drop = FALSE]
    top <- utils::head(top[order(-top$self.time), , drop = FALSE], 6L)
    profile_split[[length(profile_split) + 1L]] <- list(
      model = kind, rows = big$rows, trees = big$trees, wall = wall,
      total = total, engine = engine,
      top = paste(sprintf("%s %.2f s", gsub("\"", "", rownames(top)),
                          top$self.time), collapse = ", "))
    rm(model, train, x, call)
  }
}

# ---------------------------------------------------------------------------
# Parallel chunks on 2 local workers
# ---------------------------------------------------------------------------

driver_uses_future <- function() {
  if (!requireNamespace("Kestrune", quietly = TRUE)) return(FALSE)
  ns <- asNamespace("Kestrune")
  any(vapply(ls(ns, all.names = TRUE), function(name) {
    f <- get(name, envir = ns)
    is.function(f) && any(grepl("future_lapply|future.apply", deparse(f)))
  }, logical(1)))
}

# Calls of future.apply::future_lapply() made while `expr` runs: shows
# whether the driver really handed chunks to the workers.
future_calls <- new.env()
count_future_calls <- function(expr) {
  future_calls$n <- 0L
  suppressMessages(trace("future_lapply", where = asNamespace("future.apply"),
    tracer = quote(future_calls$n <- future_calls$n + 1L), print = FALSE))
  on.exit(suppressMessages(untrace("future_lapply",
                                   where = asNamespace("future.apply"))))
  value <- force(expr)
  list(value = value, calls = future_calls$n)
}

# Times one call under the current plan: a first run (which also starts the
# workers) gives the value, then time_call() times further runs.
time_under_plan <- function(call) {
  first <- count_future_calls(call())
  timed <- time_call(call)
  list(time = timed$time, n = timed$n, value = first$value$contributions,
       calls = first$calls)
}

parallel_result <- NULL
parallel_why <- NULL
if (!requireNamespace("future.apply", quietly = TRUE) ||
    !requireNamespace("future", quietly = TRUE)) {
  parallel_why <- "future.apply or future is not installed."
} else if (!any(kestrune_ok)) {
  parallel_why <- "feature_contributions() is not in the installed Kestrune."
} else if (!driver_uses_future()) {
  parallel_why <- paste("the installed Kestrune's driver does not use",
                        "future.apply (no parallel chunks yet).")
} else {
  d <- cases[cases$mode == "new" & cases$vars == 10L, ]
  big <- d[which.max(d$rows * d$trees), ]
  old_plan <- future::plan()
  for (kind in model_kinds[kestrune_ok[model_kinds]]) {
    model <- fit_forest(kind, "new", big$rows, big$trees, 10L)
    train <- training_rows("new", big$rows, 10L)
    x <- new_rows(big$rows, 10L)
    call <- make_call("kestrune", kind, "new", model, x, train, NULL)
    future::plan(future::sequential)
    one <- time_under_plan(call)
    future::plan(future::multisession, workers = 2L)
    two <- time_under_plan(call)
    future::plan(future::sequential)
    diff <- abs(two$value - one$value)
    parallel_result <- rbind(parallel_result, data.frame(
      model = kind, rows = big$rows, trees = big$trees, vars = 10L,
      sequential = one$time, workers_2 = two$time,
      speedup = one$time / two$time, runs = two$n,
      future_calls = two$calls,
      max_diff_scaled = max(diff) / max(abs(one$value)),
      max_rel_diff = max(diff[one$value != 0] /
                           abs(one$value[one$value != 0])),
      identical = identical(two$value, one$value)))
    message(sprintf("%s on 2 workers: %.2f s against %.2f s sequential, %d future_lapply call(s)",
                    kind, two$time, one$time, two$calls))
    rm(model, train, x, call, one, two, diff)
  }
  future::plan(old_plan)
}

# ---------------------------------------------------------------------------
# Ratios and targets
# ---------------------------------------------------------------------------

case_key <- with(results, paste(model, mode, rows, trees, vars))
time_of <- function(m) {
  t <- results$time[results$method == m]
  names(t) <- case_key[results$method == m]
  t[case_key]
}
results$ratio_predict <- results$time / time_of("predict")
results$ratio_kestrune <- results$time / time_of("kestrune")
results$result_bytes <- results$rows * results$vars * 8
utils::write.csv(results, file.path(out_dir, "results.csv"), row.names = FALSE)

fmt_time <- function(t) ifelse(is.na(t), "-", ifelse(t < 0.01,
  sprintf("%.4f", t), ifelse(t < 10, sprintf("%.3f", t), sprintf("%.1f", t))))
fmt_mb <- function(b) ifelse(is.na(b), "-", sprintf("%.1f", b / 2^20))
fmt_ratio <- function(r) ifelse(is.na(r), "-", ifelse(r < 10,
  sprintf("%.2f", r), sprintf("%.0f", r)))

k <- results[results$method == "kestrune" & !is.na(results$time), ]
targets <- character()
target_line <- function(name, met, text) {
  verdict <- if (is.na(met)) "not measured" else if (met) "met" else "NOT met"
  targets <<- c(targets, sprintf("- **%s**: %s. %s", name, verdict, text))
}

# 1. New-data time against predict() on the same rows.
kn <- k[k$mode == "new" & !is.na(k$ratio_predict), ]
big <- kn[kn$rows >= 1e4, ]
if (nrow(kn)) {
  by_model <- vapply(split(big$ratio_predict, big$model), function(r)
    sprintf("%.2f to %.2f (median %.2f)", min(r), max(r), stats::median(r)),
    character(1))
  target_line("New data, at most 0.8 x predict()",
              if (nrow(big)) all(big$ratio_predict <= 0.8) else NA,
              paste0("Kestrune time / predict() time at >= 1e4 rows: ",
                     paste(names(by_model), by_model, sep = " ",
                           collapse = "; "),
                     ". Over all sizes: ", sprintf("%.2f to %.2f",
                     min(kn$ratio_predict), max(kn$ratio_predict)),
                     " (met at ", sum(kn$ratio_predict <= 0.8), " of ",
                     nrow(kn), " cases)."))
} else {
  target_line("New data, at most 0.8 x predict()", NA,
              "Kestrune did not run.")
}

# 2. Speed against featureContrib().
fcn <- results[results$method == "featureContrib" & !is.na(results$time) &
                 !is.na(results$ratio_kestrune), ]
if (nrow(fcn)) {
  target_line("At least 50 x faster than featureContrib()",
              all(fcn$ratio_kestrune >= 50),
              {
                fcn <- fcn[order(fcn$rows * fcn$trees, fcn$rows), ]
                per_case <- paste(sprintf("%s %g x %d x %d: %s", fcn$model,
                                          fcn$rows, fcn$trees, fcn$vars,
                                          fmt_ratio(fcn$ratio_kestrune)),
                                  collapse = "; ")
                sprintf(paste("featureContrib() time / Kestrune time, new",
                              "data, in the %d cases where both ran",
                              "(featureContrib() is capped at larger sizes):",
                              "%s to %s, at least 50 in %d of them. By case",
                              "(model rows x trees x vars): %s."),
                        nrow(fcn), fmt_ratio(min(fcn$ratio_kestrune)),
                        fmt_ratio(max(fcn$ratio_kestrune)),
                        sum(fcn$ratio_kestrune >= 50), per_case)
              })
} else {
  target_line("At least 50 x faster than featureContrib()", NA,
              "no case where both ran.")
}

# 3. Peak memory beyond the inputs against the result matrix.
km <- k[!is.na(k$peak_rss) & k$rows >= 1e4, ]
if (nrow(km)) {
  r <- km$peak_rss / km$result_bytes
  worst <- km[which.max(r), ]
  target_line("Peak memory beyond the inputs at most 2 x the result matrix",
              all(r <= 2),
              sprintf(paste("peak resident memory of a fresh R process during",
                            "the call, minus its resident memory with the",
                            "inputs loaded, / (rows x vars x 8 bytes), at >=",
                            "1e4 rows: %.1f to %.1f (median %.1f); worst %s",
                            "%s %g rows x %d trees x %d vars: %s MB for a",
                            "%s MB matrix."),
                      min(r), max(r), stats::median(r), worst$model,
                      worst$mode, worst$rows, worst$trees, worst$vars,
                      fmt_mb(worst$peak_rss), fmt_mb(worst$result_bytes)))
} else {
  target_line("Peak memory beyond the inputs at most 2 x the result matrix",
              NA, "no peak measured (needs Linux's /proc/self/clear_refs).")
}

# 4. Linear cost in rows x trees: log-log slope, from two row ranges, and an
# affine fit (fixed cost + cost per row-tree pair).
slopes <- list()
for (kind in model_kinds) {
  for (m in c("kestrune", "predict")) {
    d_all <- results[results$method == m & results$model == kind &
                       results$mode == "new" & results$vars == 10L &
                       !is.na(results$time), ]
    for (from in c(1e4, 1e5)) {
      d <- d_all[d_all$rows >= from, ]
      if (nrow(d) < 3 || length(unique(d$rows * d$trees)) < 3) next
      fit <- stats::lm(log(time) ~ log(rows * trees), data = d)
      affine <- stats::lm(time ~ I(rows * trees), data = d)
      slopes[[length(slopes) + 1L]] <- data.frame(
        method = m, model = kind, from_rows = from, points = nrow(d),
        slope = unname(stats::coef(fit)[2]),
        se = unname(summary(fit)$coefficients[2, 2]),
        fixed = unname(stats::coef(affine)[1]),
        ns_per_row_tree = unname(stats::coef(affine)[2]) * 1e9)
    }
  }
}
slopes <- if (length(slopes)) do.call(rbind, slopes)
ks <- slopes[slopes$method == "kestrune", ]
if (!is.null(ks) && nrow(ks)) {
  # Judged on the largest sizes with three points or more: fixed costs
  # (conversion of the forest) bend the curve at small sizes.
  judged <- do.call(rbind, lapply(split(ks, ks$model), function(k)
    k[which.max(k$from_rows), ]))
  target_line("Cost linear in rows x trees", all(abs(judged$slope - 1) <= 0.1),
              paste0("log-log slope of Kestrune time on rows x trees (new ",
                     "data, 10 vars; 1 is linear, counted as met within ",
                     "0.1): ", paste(sprintf("%s %.3f (se %.3f, %d points at >= %g rows)",
                     judged$model, judged$slope, judged$se, judged$points,
                     judged$from_rows), collapse = "; "),
                     ". Affine fit on the same points: ",
                     paste(sprintf("%s %.2f s + %.0f ns per row-tree pair",
                                   judged$model, judged$fixed,
                                   judged$ns_per_row_tree), collapse = "; "),
                     ". All fits in the Scaling section."))
} else {
  target_line("Cost linear in rows x trees", NA, "too few points.")
}

# ---------------------------------------------------------------------------
# Figure
# ---------------------------------------------------------------------------

png(file.path(out_dir, "scaling.png"), width = 1400, height = 1200, res = 110)
op <- par(mfrow = c(2, 2), mar = c(4.5, 4.5, 3, 1))
colours <- c(kestrune = "#1b6ca8", predict = "black",
             featureContrib = "#d95f02", treeshap = "#7570b3")
tree_pch <- c(`100` = 19, `250` = 17, `500` = 15)
tree_lty <- c(`100` = 1, `250` = 2, `500` = 3)
plotted <- results[!is.na(results$time) & results$vars == 10L, ]
for (mode in c("new", "oob")) {
  for (kind in model_kinds) {
    d <- plotted[plotted$model == kind & plotted$mode == mode, ]
    title_txt <- sprintf("%s, %s, 10 variables", kind,
                         if (mode == "new") "new data" else "out of bag")
    if (!nrow(d)) {
      plot.new()
      title(main = paste0(title_txt, ": nothing measured"))
      next
    }
    plot(NULL, log = "xy", xlim = range(d$rows * d$trees),
         ylim = range(d$time), xlab = "rows x trees",
         ylab = "median time (s)", main = title_txt)
    grid(equilogs = FALSE)
    shown <- character()
    for (m in methods) {
      for (tr in sort(unique(d$trees))) {
        dm <- d[d$method == m & d$trees == tr, ]
        if (!nrow(dm)) next
        dm <- dm[order(dm$rows), ]
        key <- as.character(tr)
        lines(dm$rows * dm$trees, dm$time, col = colours[[m]],
              lty = tree_lty[[key]])
        points(dm$rows * dm$trees, dm$time, col = colours[[m]],
               pch = tree_pch[[key]])
        shown <- union(shown, m)
      }
    }
    trees_shown <- as.character(sort(unique(d$trees)))
    legend("topleft", bty = "n", cex = 0.8,
           legend = c(method_labels[shown], paste(trees_shown, "trees")),
           col = c(colours[shown], rep("grey40", length(trees_shown))),
           lty = c(rep(1, length(shown)), tree_lty[trees_shown]),
           pch = c(rep(NA, length(shown)), tree_pch[trees_shown]))
  }
}
par(op)
invisible(dev.off())

# ---------------------------------------------------------------------------
# RESULTS.md
# ---------------------------------------------------------------------------

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
cpu <- if (length(cpu)) trimws(sub(".*:", "", cpu[1L])) else "unknown"
mem_total <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
mem_total <- if (length(mem_total)) {
  sprintf("%.1f GiB", as.numeric(gsub("[^0-9]", "", mem_total)) / 2^20)
} else "unknown"
versions <- vapply(c("Kestrune", "randomForest", "ranger", "tree.interpreter",
                     "treeshap", "bench", "future", "future.apply"),
                   function(p) if (requireNamespace(p, quietly = TRUE))
                     as.character(utils::packageVersion(p)) else "not installed",
                   character(1))
command <- paste("Rscript bench/run.R", paste(script_args, collapse = " "))
elapsed <- as.numeric(Sys.time() - run_started, units = "mins")

tab <- results
# A capped peer is listed at the first row count it skipped, not at every
# larger one.
capped <- is.na(tab$time) & startsWith(tab$note, "skipped")
line_id <- paste(tab$method, tab$model, tab$mode, tab$trees, tab$vars)
first_skip <- tapply(tab$rows[capped], line_id[capped], min)
later <- capped & tab$rows > first_skip[line_id]
later[is.na(later)] <- FALSE
tab$note[capped & !later] <- paste(tab$note[capped & !later],
                                   "(and at every larger row count)")
tab <- tab[!later, ]
tab <- tab[order(match(tab$model, model_kinds), tab$mode, tab$vars, tab$trees,
                 tab$rows, match(tab$method, methods)), ]
table_lines <- c(
  paste("| method | model | mode | rows | trees | vars | median time (s) |",
        "runs | R alloc (MB) | peak RSS beyond inputs (MB) | result matrix (MB) |",
        "x predict() | x Kestrune | note |"),
  "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
  sprintf("| %s | %s | %s | %s | %d | %d | %s | %d | %s | %s | %s | %s | %s | %s |",
          tab$method, tab$model, ifelse(tab$mode == "new", "new data", "out of bag"),
          format(tab$rows, scientific = TRUE), tab$trees, tab$vars,
          fmt_time(tab$time), tab$iterations, fmt_mb(tab$mem_alloc),
          fmt_mb(tab$peak_rss),
          ifelse(tab$method == "kestrune", fmt_mb(tab$result_bytes), ""),
          fmt_ratio(tab$ratio_predict), fmt_ratio(tab$ratio_kestrune),
          gsub("|", "/", tab$note, fixed = TRUE)))

parallel_lines <- if (is.null(parallel_result)) {
  c(paste("Not measured:", parallel_why), "",
    paste("The script fills this section by itself once future.apply is",
          "installed and the installed driver runs its tree chunks through it:",
          "it then times the largest new-data case under",
          "`future::plan(sequential)` and `future::plan(multisession, workers = 2)`",
          "and compares the contributions."))
} else {
  c(paste("The largest new-data case, timed under `future::plan(sequential)`",
          "and under `future::plan(multisession, workers = 2)` (after a first",
          "call that starts the workers). \"future_lapply() calls\" counts",
          "the calls of future.apply's `future_lapply()` during that first",
          "call (traced): 0 means the driver kept the job in this process."),
    "",
    "| model | rows | trees | vars | sequential (s) | 2 workers (s) | speed-up | future_lapply() calls | max diff / max abs | max rel diff | identical |",
    "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    with(parallel_result, sprintf(
      "| %s | %g | %d | %d | %.2f | %.2f | %.2f | %d | %.1e | %.1e | %s |",
      model, rows, trees, vars, sequential, workers_2, speedup,
      future_calls, max_diff_scaled, max_rel_diff, identical)))
}

prep_lines <- if (is.null(prep_times)) "None ran." else c(
  "| peer | model | trees | vars | seconds |", "|---|---|---:|---:|---:|",
  sprintf("| %s | %s | %d | %d | %.2f |",
          ifelse(prep_times$method == "featureContrib", "tidyRF()", "*.unify()"),
          prep_times$model, prep_times$trees, prep_times$vars,
          prep_times$seconds))

slope_lines <- if (is.null(slopes)) "Too few points." else c(
  "| method | model | rows from | points | log-log slope | s.e. | affine: fixed (s) | affine: ns per row-tree |",
  "|---|---|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %g | %d | %.3f | %.3f | %.3f | %.0f |", slopes$method,
          slopes$model, slopes$from_rows, slopes$points, slopes$slope,
          slopes$se, slopes$fixed, slopes$ns_per_row_tree))

md <- c(
  "# Kestrune benchmarks",
  "",
  paste0("Made by `", trimws(command), "` from the repository root",
         if (quick) " (quick sweep)" else " (full sweep)", ", ",
         format(run_started, "%Y-%m-%d %H:%M %Z"), ", in ",
         sprintf("%.1f", elapsed), " minutes."),
  "",
  "## Machine",
  "",
  sprintf("- CPU: %s, %d cores (`parallel::detectCores()`), %s memory", cpu,
          cores, mem_total),
  sprintf("- %s on %s", R.version.string, R.version$platform),
  sprintf(paste("- Load average (1, 5, 15 min) at the start: %s; at the end:",
                "%s (other jobs on the machine share its cores)"),
          load_at_start, load_average()),
  paste0("- Packages: ", paste(names(versions), versions, collapse = ", ")),
  "",
  "## Targets",
  "",
  targets,
  "",
  "## What is measured",
  "",
  paste("- **Data**: Friedman's first regression problem (uniform numeric",
        "predictors, 5 of them informative, the rest noise), regression",
        "forests only. New-data forests are fitted on", n_train, "rows and",
        "explain fresh rows from the same distribution; out-of-bag forests",
        "are fitted on the explained rows themselves, each tree on at most",
        n_train, "bootstrap draws. Fitting is not timed."),
  paste("- **Calls**: Kestrune: `feature_contributions(model, newdata = x)`",
        "for randomForest, `feature_contributions(model, data = train,",
        "newdata = x, y = y)` for ranger (ranger keeps no interior node",
        "values, so they are recomputed from the training rows), and",
        "`feature_contributions(model, data = train)` out of bag (ranger: with",
        "`y = y`). predict():",
        "`predict(model, x)` for randomForest, `predict(model, data = x,",
        "num.threads = 1)` for ranger; out of bag it predicts the same",
        "training rows with every tree (the forest's own out-of-bag",
        "predictions come from the fit), so it visits about 1/0.37 times",
        "the (row, tree) pairs Kestrune visits there. featureContrib():",
        "`tree.interpreter::featureContrib(tidy, x)` with",
        "`tidy <- tidyRF(model, train, y)` made beforehand; treeshap:",
        "`treeshap(unify(model, train), x, verbose = FALSE)` with the",
        "unified model made beforehand (it computes SHAP values, a different",
        "and costlier quantity). The one-off preparation times are listed",
        "below. The peers have no out-of-bag mode and run on new data only."),
  paste("- **Time**: `bench::mark()`. The first run has `memory = TRUE`;",
        "the median is over the following unprofiled runs (", if (quick)
          "3 below 0.2 s, 1 below 1 s" else "5 below 0.5 s, 3 below 5 s, 1 below 30 s",
        "), or the first run when it was longer."),
  paste("- **R alloc**: bench's `mem_alloc` of the first run: the total of",
        "R-level allocations made during the call (not a peak; memory",
        "allocated by C/C++ code outside R's allocator is not seen)."),
  paste("- **Peak RSS beyond inputs**: for Kestrune and predict() at >=",
        format(memory_rows, scientific = TRUE), "rows, a fresh `Rscript` loads the model and rows, makes the call once",
        "on 10 rows (new data) to load code, runs `gc()`, resets the kernel's",
        "peak resident set (`/proc/self/clear_refs`), makes the call and",
        "reads `VmHWM` from `/proc/self/status`; the figure is that peak",
        "minus `VmRSS` just before the call. It includes every allocation,",
        "R or native, and the returned result object."),
  paste("- **Result matrix**: rows x vars x 8 bytes, the size of one",
        "contributions matrix."),
  paste0("- **Time cap**: a peer is run at a size only when its expected ",
         "time stays under ", peer_cap, " s: its latest time on the same ",
         "model, scaled linearly in trees and in rows with the exponent seen ",
         "between its two latest row counts (at least 1; featureContrib() ",
         "grows faster than linearly in rows). Skipped cells say so; no ",
         "extrapolated time enters the ratios or the figure."),
  "",
  "## Results",
  "",
  "Ratios are time divided by the time of predict() or of Kestrune on the same case.",
  "",
  table_lines,
  "",
  "## Scaling",
  "",
  "![time against rows x trees](scaling.png)",
  "",
  paste("Fits of time on rows x trees (new data, 10 variables), over the",
        "cases from the given row count up:"),
  "",
  slope_lines,
  "",
  "## Where Kestrune's time goes",
  "",
  paste("Rprof (10 ms samples) on one more call (after a warm-up call) at",
        "the largest new-data case and at the one with the fewest rows,",
        "where fixed costs show.",
        "Time inside `.Call()` is the native engine, with the conversion of",
        "its arguments; the rest is the R layer: checks, conversion into the",
        "forest arrays, and the result object."),
  "",
  if (length(profile_split)) c(
    "| model | rows | trees | wall (s) | sampled (s) | engine .Call (s) | R layer (s) | top R functions by self time |",
    "|---|---:|---:|---:|---:|---:|---:|---|",
    vapply(profile_split, function(p) with(p,
      sprintf("| %s | %g | %d | %.2f | %.2f | %.2f (%.0f%%) | %.2f (%.0f%%) | %s |",
              model, rows, trees, wall, total, engine,
              100 * engine / max(total, 1e-9), total - engine,
              100 * (total - engine) / max(total, 1e-9), top)), "")
  ) else "Kestrune did not run.",
  "",
  "## Two local workers",
  "",
  parallel_lines,
  "",
  "## One-off peer preparation (not in the table)",
  "",
  prep_lines,
  "",
  "## Peers",
  "",
  paste0("- ", unlist(peer_status)),
  ""
)
writeLines(md, file.path(out_dir, "RESULTS.md"))
message("wrote ", file.path(out_dir, "RESULTS.md"), " and scaling.png in ",
        sprintf("%.1f", elapsed), " minutes")
