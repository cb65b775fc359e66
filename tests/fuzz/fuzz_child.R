# One child process of the fuzz driver: runs a batch of cases and logs
#   S <k>                    before case k of the batch
#   E <k> <outcome> <class> <message> <seconds>   after it
# so that a crash or hang leaves the case it was running as the last S line.
#
# Usage: Rscript fuzz_child.R <job.rds> <log file>
# job$kind is "gen" (job$seed, job$ids) or "files" (job$paths); job$torture
# runs every call under gctorture.

# Rscript reads its file as it runs; parse the whole file first, so that
# editing it during a long run cannot change the run.
if (!exists(".fz_parsed", inherits = FALSE)) {
  .fz_parsed <- TRUE
  source(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
  quit(save = "no")
}

args <- commandArgs(trailingOnly = TRUE)
job <- readRDS(args[[1L]])
log_path <- args[[2L]]
here <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
source(file.path(here, "..", "testthat", "helper-reference.R"))
source(file.path(here, "fuzz_entry.R"))
source(file.path(here, "fuzz_layer2.R"))

suppressPackageStartupMessages(loadNamespace("Kestrune"))
# one failing call first, so that the one-time lookups of the error path are
# done before any case runs (under gctorture they take half a minute)
invisible(tryCatch(call_rec_tree(stats::setNames(as.list(integer(16)), engine_arg_names)),
                   error = function(e) NULL))

con <- file(log_path, open = "a")
say <- function(...) {
  writeLines(paste(..., sep = "\t"), con)
  flush(con)
}
clean <- function(s) substr(gsub("[\t\r\n]+", " ", s), 1L, 200L)

n <- if (job$kind == "gen") length(job$ids) else length(job$paths)
for (k in seq_len(n)) {
  say("S", k)
  t0 <- proc.time()[["elapsed"]]
  r <- tryCatch({
    case <- if (job$kind != "gen") readRDS(job$paths[[k]])
            else if (identical(job$layer, 2L)) fz2_make_case(job$seed, job$ids[[k]])
            else fz_make_case(job$seed, job$ids[[k]])
    fz_run_case(case, torture = isTRUE(job$torture))
  }, error = function(e) list(outcome = "harness", class = "",
                              message = paste("harness error:", conditionMessage(e))))
  if (isTRUE(job$gc)) invisible(gc(FALSE))
  secs <- proc.time()[["elapsed"]] - t0
  say("E", k, r$outcome, clean(r$class), clean(r$message), sprintf("%.3f", secs))
}
close(con)
quit(save = "no", status = 0L)
