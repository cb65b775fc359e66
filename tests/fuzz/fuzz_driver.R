# Fuzz driver: runs fixed-seed batches of generated cases and the saved corpus
# in child R processes, several at a time, and reports every case that
# crashed its process, hung past the time bound, or ended in anything but a
# normal return or an R error.
#
# Usage: Rscript tests/fuzz/fuzz_driver.R [options]
#   --seed=S        first seed (default 1); batches use seeds S, S+1, ...
#   --cases=N       generated cases (default 2000; 0 for corpus only)
#   --batch=B       cases per child process (default 250)
#   --jobs=P        children at a time (default 2)
#   --timeout=T     seconds one case may take (default 20)
#   --corpus=DIR    replay every .rds in DIR (default tests/fuzz/corpus)
#   --save=DIR      where confirmed failing cases are written (default: the corpus)
#   --work=DIR      logs and scratch (default: a temporary directory)
#   --torture=N     the first N generated cases also run under gctorture
#   --mem=MB        address-space limit per child (ulimit -v; 0 = none; default 6000)
#   --layer=L       1: generated cases call Kestrune_recTree (default);
#                   2: they call feature_contributions() with damaged models,
#                   rows and arguments (needs randomForest)
#   --selftest      add cases that crash, hang and exit, and check they are caught
#
# The children load Kestrune from the library path they inherit (R_LIBS).
# The last line printed is "fuzz: N passed, M failed"; the exit status is 1
# when M > 0.

# Rscript reads its file as it runs; parse the whole file first, so that
# editing it during a long run cannot change the run.
if (!exists(".fz_parsed", inherits = FALSE)) {
  .fz_parsed <- TRUE
  source(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
  quit(save = "no")
}

here <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
source(file.path(here, "..", "testthat", "helper-reference.R"))
source(file.path(here, "fuzz_entry.R"))
source(file.path(here, "fuzz_layer2.R"))

opt <- list(seed = 1L, cases = 2000L, batch = 250L, jobs = 2L, timeout = 20,
            corpus = file.path(here, "corpus"), save = NA_character_,
            work = NA_character_, torture = 0L, mem = 6000L, selftest = FALSE,
            layer = 1L)
for (a in commandArgs(trailingOnly = TRUE)) {
  kv <- regmatches(a, regexec("^--([a-z]+)(=(.*))?$", a))[[1L]]
  if (length(kv) == 0L || !kv[2L] %in% names(opt)) stop("unknown option: ", a)
  key <- kv[2L]
  val <- if (kv[3L] == "") TRUE else kv[4L]
  opt[[key]] <- if (is.logical(opt[[key]])) as.logical(val)
                else if (is.numeric(opt[[key]])) as.numeric(val) else val
}
if (is.na(opt$save)) opt$save <- opt$corpus
if (is.na(opt$work)) {
  opt$work <- tempfile("kestrune-fuzz-", tmpdir = Sys.getenv("TMPDIR", "/tmp"))
}
dir.create(opt$work, recursive = TRUE, showWarnings = FALSE)
dir.create(opt$save, recursive = TRUE, showWarnings = FALSE)

child_script <- file.path(here, "fuzz_child.R")
rscript <- file.path(R.home("bin"), "Rscript")

# ---------------------------------------------------------------------------
# Jobs

jobs <- list()
add_job <- function(job, front = FALSE) {
  if (front) jobs <<- c(list(job), jobs) else jobs[[length(jobs) + 1L]] <<- job
}

corpus_files <- sort(list.files(opt$corpus, pattern = "\\.rds$", full.names = TRUE))
if (length(corpus_files) > 0L) {
  chunks <- split(corpus_files, ceiling(seq_along(corpus_files) / opt$batch))
  for (ch in chunks) add_job(list(kind = "files", paths = unname(ch), torture = FALSE))
}
if (isTRUE(opt$selftest)) {
  st_dir <- file.path(opt$work, "selftest")
  dir.create(st_dir, showWarnings = FALSE)
  st <- character(0)
  for (what in c("segv", "hang", "exit")) {
    f <- file.path(st_dir, paste0("selftest-", what, ".rds"))
    c0 <- fz_make_case(opt$seed, 0L)
    c0$selftest <- what
    c0$origin <- paste("selftest", what)
    saveRDS(c0, f)
    st <- c(st, f)
  }
  filler <- file.path(st_dir, sprintf("filler-%02d.rds", 1:6))
  for (i in seq_along(filler)) saveRDS(fz_make_case(opt$seed, 100000L + i), filler[i])
  add_job(list(kind = "files", paths = c(filler[1:2], st[1L], filler[3:4], st[2L],
                                         filler[5L], st[3L], filler[6L]),
               torture = FALSE))
}
n_gen <- as.integer(opt$cases)
if (n_gen > 0L) {
  per_seed <- as.integer(opt$batch)
  starts <- seq(1L, n_gen, by = per_seed)
  for (b in seq_along(starts)) {
    ids <- seq.int(starts[b], min(n_gen, starts[b] + per_seed - 1L))
    seed <- as.integer(opt$seed) + (b - 1L)
    # ids are numbered within each seed, so a case is (seed, index)
    tort <- ids <= opt$torture
    layer <- as.integer(opt$layer)
    if (any(tort)) add_job(list(kind = "gen", seed = seed, ids = ids[tort] - starts[b] + 1L,
                                torture = TRUE, layer = layer))
    if (any(!tort)) add_job(list(kind = "gen", seed = seed, ids = ids[!tort] - starts[b] + 1L,
                                 torture = FALSE, layer = layer))
  }
}

case_label <- function(job, k) {
  if (job$kind != "gen") return(basename(job$paths[[k]]))
  sprintf("%sseed %d case %d", if (identical(job$layer, 2L)) "layer 2 " else "",
          job$seed, job$ids[[k]])
}
job_case <- function(job, k) {
  if (job$kind != "gen") readRDS(job$paths[[k]])
  else if (identical(job$layer, 2L)) fz2_make_case(job$seed, job$ids[[k]])
  else fz_make_case(job$seed, job$ids[[k]])
}
sub_job <- function(job, keep) {
  if (job$kind == "gen") job$ids <- job$ids[keep] else job$paths <- job$paths[keep]
  job
}
job_size <- function(job) if (job$kind == "gen") length(job$ids) else length(job$paths)

# ---------------------------------------------------------------------------
# Children

child_env <- function() {
  c("current", R_MAX_VSIZE = "2Gb", R_DEFAULT_PACKAGES = "methods,stats,utils")
}
n_started <- 0L
start_child <- function(job) {
  n_started <<- n_started + 1L
  tag <- sprintf("child-%05d", n_started)
  job_file <- file.path(opt$work, paste0(tag, ".job.rds"))
  log_file <- file.path(opt$work, paste0(tag, ".log"))
  err_file <- file.path(opt$work, paste0(tag, ".stderr"))
  saveRDS(job, job_file)
  cmd <- sprintf("%sexec '%s' --vanilla '%s' '%s' '%s'",
                 if (opt$mem > 0) sprintf("ulimit -v %d; ", as.integer(opt$mem * 1024)) else "",
                 rscript, child_script, job_file, log_file)
  p <- processx::process$new("sh", c("-c", cmd), stdout = err_file, stderr = "2>&1",
                             env = child_env(), cleanup = TRUE)
  list(proc = p, job = job, log = log_file, err = err_file, tag = tag,
       current = 0L, since = Sys.time())
}

read_log <- function(path) {
  if (!file.exists(path)) return(character(0))
  readLines(path, warn = FALSE)
}
parse_log <- function(lines) {
  parts <- strsplit(lines, "\t", fixed = TRUE)
  started <- integer(0); ended <- list()
  for (p in parts) {
    if (length(p) >= 2L && p[1L] == "S") started <- c(started, as.integer(p[2L]))
    if (length(p) >= 3L && p[1L] == "E") {
      ended[[p[2L]]] <- c(outcome = p[3L], class = if (length(p) >= 4L) p[4L] else "",
                          message = if (length(p) >= 5L) p[5L] else "",
                          secs = if (length(p) >= 6L) p[6L] else NA)
    }
  }
  list(started = started, ended = ended)
}

describe_exit <- function(p) {
  st <- p$get_exit_status()
  if (is.null(st)) return("unknown exit")
  if (st < 0L) sprintf("killed by signal %d", -st)
  else if (st >= 128L) sprintf("killed by signal %d", st - 128L)
  else sprintf("exit status %d", st)
}

# ---------------------------------------------------------------------------
# Main loop

results <- list()      # one row per case: label, outcome, class, message
failures <- list()     # label, kind, detail, job (single case), source
record <- function(label, outcome, class = "", message = "", secs = NA) {
  results[[length(results) + 1L]] <<- c(label = label, outcome = outcome,
                                         class = class, message = message,
                                         secs = as.character(secs))
}

run_pool <- function(on_failure) {
  running <- list()
  while (length(jobs) > 0L || length(running) > 0L) {
    while (length(running) < opt$jobs && length(jobs) > 0L) {
      job <- jobs[[1L]]
      jobs <<- jobs[-1L]
      running[[length(running) + 1L]] <- start_child(job)
    }
    Sys.sleep(0.1)
    keep <- rep(TRUE, length(running))
    for (w in seq_along(running)) {
      ch <- running[[w]]
      alive <- ch$proc$is_alive()
      lg <- parse_log(read_log(ch$log))
      cur <- if (length(lg$started)) max(lg$started) else 0L
      in_case <- cur > 0L && is.null(lg$ended[[as.character(cur)]])
      if (alive) {
        if (cur != ch$current) { ch$current <- cur; ch$since <- Sys.time() }
        waited <- as.numeric(difftime(Sys.time(), ch$since, units = "secs"))
        if (in_case && waited > opt$timeout) {
          ch$proc$kill()
          ch$proc$wait(2000)
          ch$hung <- TRUE
          alive <- FALSE
        } else if (!in_case && waited > opt$timeout + 60) {
          # start-up or shut-down that never ends
          ch$proc$kill()
          ch$proc$wait(2000)
          ch$hung <- TRUE
          alive <- FALSE
        }
        running[[w]] <- ch
      }
      if (alive) next
      ch$proc$wait(5000)
      lg <- parse_log(read_log(ch$log))
      keep[w] <- FALSE
      n <- job_size(ch$job)
      for (k in seq_len(n)) {
        e <- lg$ended[[as.character(k)]]
        if (!is.null(e)) {
          record(case_label(ch$job, k), e[["outcome"]], e[["class"]], e[["message"]],
                 e[["secs"]])
          if (e[["outcome"]] %in% fz_failure_outcomes) {
            on_failure(ch$job, k, e[["outcome"]], e[["message"]], ch)
          }
        }
      }
      cur <- if (length(lg$started)) max(lg$started) else 0L
      status <- ch$proc$get_exit_status()
      unfinished <- cur > 0L && is.null(lg$ended[[as.character(cur)]])
      if (unfinished) {
        kind <- if (isTRUE(ch$hung)) "hang" else "crash"
        detail <- if (kind == "hang") sprintf("no return within %g s", opt$timeout)
                  else describe_exit(ch$proc)
        record(case_label(ch$job, cur), kind, "", detail)
        on_failure(ch$job, cur, kind, detail, ch)
        if (cur < n) add_job(sub_job(ch$job, seq.int(cur + 1L, n)), front = TRUE)
      } else if (cur < n || !identical(status, 0L)) {
        # died outside a case (start-up, shut-down, or between cases)
        detail <- paste(if (isTRUE(ch$hung)) "hung" else describe_exit(ch$proc),
                        "outside a case after", cur, "of", n)
        last <- max(1L, cur)
        record(paste(case_label(ch$job, last), "(process)"), "exit", "", detail)
        on_failure(ch$job, last, "exit", detail, ch)
        if (cur < n) add_job(sub_job(ch$job, seq.int(cur + 1L, n)), front = TRUE)
      }
    }
    running <- running[keep]
  }
}

pending <- list()
t0 <- Sys.time()
run_pool(function(job, k, kind, detail, ch) {
  pending[[length(pending) + 1L]] <<- list(job = sub_job(job, k), label = case_label(job, k),
                                           kind = kind, detail = detail, stderr = ch$err)
})
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

# Confirm every failure by running its case alone in a fresh child.
first_results <- results
confirmed <- list()
for (f in pending) {
  results <- list()
  jobs <- list(f$job)
  again <- NULL
  run_pool(function(job, k, kind, detail, ch) again <<- list(kind = kind, detail = detail))
  case <- job_case(f$job, 1L)
  case$failure <- list(kind = f$kind, detail = f$detail)
  if (!is.null(again)) {
    name <- if (f$job$kind == "files") basename(f$job$paths[[1L]]) else
      sprintf("%s-%sseed%d-case%d.rds", again$kind,
              if (identical(f$job$layer, 2L)) "layer2-" else "", f$job$seed, f$job$ids[[1L]])
    if (f$job$kind != "files") saveRDS(case, file.path(opt$save, name), compress = "xz")
    confirmed[[length(confirmed) + 1L]] <- c(label = f$label, kind = again$kind,
                                             detail = again$detail, file = name)
  } else {
    udir <- file.path(opt$work, "unconfirmed")
    dir.create(udir, showWarnings = FALSE)
    name <- sprintf("unconfirmed-%d.rds", length(confirmed) + 1L)
    saveRDS(case, file.path(udir, name))
    confirmed[[length(confirmed) + 1L]] <- c(label = f$label, kind = paste(f$kind, "(not reproduced alone)"),
                                             detail = f$detail, file = file.path(udir, name))
  }
}
results <- first_results

# ---------------------------------------------------------------------------
# Report

tab <- do.call(rbind, results)
if (is.null(tab)) {
  tab <- matrix(character(0), 0L, 5L,
                dimnames = list(NULL, c("label", "outcome", "class", "message", "secs")))
}
failed_rows <- tab[, "outcome"] %in% fz_failure_outcomes
n_fail <- sum(failed_rows)
n_pass <- nrow(tab) - n_fail

cat(sprintf("cases run: %d in %.1f s with %d children at a time (%d processes started)\n",
            nrow(tab), elapsed, as.integer(opt$jobs), n_started))
cat("outcomes (ok_checked: a well-formed forest whose result matched the",
    "independent computation):\n")
print(table(tab[, "outcome"]))
err <- tab[tab[, "outcome"] == "error", , drop = FALSE]
if (nrow(err) > 0L) {
  cat("R errors by class and message:\n")
  msg <- paste0(err[, "class"], ": ", substr(err[, "message"], 1L, 70L))
  tm <- sort(table(msg), decreasing = TRUE)
  for (i in seq_along(tm)) cat(sprintf("  %6d  %s\n", tm[[i]], names(tm)[i]))
}
nested <- grepl("(feature_contributions|prepare_forest): .*(feature_contributions|prepare_forest): ",
                tab[, "message"])
if (any(nested)) {
  cat(sprintf("R-layer errors whose message wraps another R-layer message: %d\n", sum(nested)))
}
native <- startsWith(tab[, "class"], "[native]")
if (any(native)) {
  cat("cases of feature_contributions() that reached the native call, by outcome:\n")
  print(table(tab[native, "outcome"]))
}
secs <- suppressWarnings(as.numeric(tab[, "secs"]))
if (any(!is.na(secs))) {
  o <- order(secs, decreasing = TRUE)[seq_len(min(5L, sum(!is.na(secs))))]
  cat("slowest cases:\n")
  for (i in o) cat(sprintf("  %8.2f s  %s (%s)\n", secs[i], tab[i, "label"], tab[i, "outcome"]))
}
write.table(tab, file.path(opt$work, "results.tsv"), sep = "\t", quote = FALSE,
            row.names = FALSE)
if (length(confirmed) > 0L) {
  cat("failures:\n")
  for (f in confirmed) cat(sprintf("  %s: %s (%s) -> %s\n", f[["label"]], f[["kind"]],
                                   f[["detail"]], f[["file"]]))
}
if (isTRUE(opt$selftest)) {
  st_rows <- grepl("^selftest-", tab[, "label"])
  want <- c("selftest-exit.rds" = "crash", "selftest-hang.rds" = "hang",
            "selftest-segv.rds" = "crash")
  got <- setNames(tab[st_rows, "outcome"], tab[st_rows, "label"])
  ok <- identical(got[names(want)], want)
  cat("selftest:", if (ok) "crash, hang and exit were each caught and attributed"
                   else "FAILED: the deliberate failures were not all caught", "\n")
  if (!ok) print(got)
  # the deliberate failures do not count; missing them does
  n_fail <- n_fail - sum(failed_rows & st_rows) + if (ok) 0L else 1L
  n_pass <- n_pass - sum(st_rows & !failed_rows)
}
cat(sprintf("logs: %s\n", opt$work))
cat(sprintf("fuzz: %d passed, %d failed\n", n_pass, n_fail))
quit(save = "no", status = if (n_fail > 0L) 1L else 0L)
