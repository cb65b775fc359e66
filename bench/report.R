# The report writer: bench/RESULTS.md (targets met or not, with their
# figures, and every measurement), bench/results.csv and bench/targets.png.

load_average <- function() {
  l <- tryCatch(readLines("/proc/loadavg"), error = function(e) "")
  paste(strsplit(l, " ")[[1]][1:3], collapse = " ")
}

# What the report says about the run: when, where, on which code.
run_meta <- function(opts) {
  cpu <- tryCatch({
    m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
    trimws(sub("^[^:]*:", "", m))
  }, error = function(e) "unknown CPU")
  mem <- tryCatch({
    kb <- grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE)
    sprintf("%.1f GiB", as.numeric(gsub("[^0-9]", "", kb)) / 2^20)
  }, error = function(e) "unknown")
  pkgs <- c("Kestrune", "randomForest", "ranger", "bench", "callr", "future")
  versions <- vapply(pkgs, function(p) as.character(utils::packageVersion(p)),
                     "")
  list(started = Sys.time(), load_start = load_average(), full = opts$full,
       label = opts$label, only = opts$only,
       machine = sprintf("%s, %d cores, %s memory", cpu,
                         parallel::detectCores(), mem),
       r = R.version.string,
       packages = paste(pkgs, versions, collapse = ", "),
       kestrune_lib = dirname(find.package("Kestrune")))
}

target_text <- function(case, limit = case$limit) {
  lim <- format(signif(limit, 3))
  switch(case$against,
    predict = sprintf("%s %s x predict()%s", case$direction, lim,
                      if (grepl("^rg", case$forest)) " on 1 thread" else ""),
    threads = sprintf("%s %s x ranger's predict() on %d threads",
                      case$direction, lim, case$workers),
    sequential = sprintf("speed-up over sequential %s 0.7 x %d = %s",
                         case$direction, case$workers, lim),
    pairs_rule = sprintf("%s %s x the time under the former block rule (\"pairs\")",
                       case$direction, lim),
    memory = sprintf("peak memory beyond the inputs %s 2 x result + prepared forest = %s x result",
                     case$direction, lim))
}

fmt_s <- function(x) {
  ifelse(is.na(x), "-", ifelse(x < 0.01, sprintf("%.2f ms", 1e3 * x),
                               sprintf("%.3f s", x)))
}
fmt_mb <- function(x) ifelse(is.na(x), "-", sprintf("%.1f MB", x / 1e6))

# One line per case: the numbers of the report and of results.csv.
outcome_row <- function(o) {
  case <- o$case
  limit <- if (!is.null(o$limit)) o$limit else case$limit
  figure <- if (is.null(o$figure)) NA_real_ else o$figure
  met <- if (!is.null(o$error)) "error" else if (is.na(figure) || is.na(limit)) {
    "n/a"
  } else if (case$direction == "at most") {
    if (figure <= limit) "met" else "NOT met"
  } else {
    if (figure >= limit) "met" else "NOT met"
  }
  k <- o$k
  m <- o$memory
  data.frame(
    id = case$id, target = target_text(case, limit), limit = limit,
    figure = figure, status = met,
    kestrune_s = if (is.null(k)) NA_real_ else k$seconds,
    kestrune_runs = if (is.null(k)) NA_integer_ else k$runs,
    other_s = if (is.null(o$other)) NA_real_ else o$other$seconds,
    prepare_s = if (is.null(k)) NA_real_ else k$prepare,
    max_gap = if (is.null(k)) NA_real_ else k$gap,
    beyond_inputs_bytes = if (is.null(m)) NA_real_ else m$beyond,
    result_bytes = if (is.null(m)) NA_real_ else m$result,
    prepared_bytes = if (is.null(m)) NA_real_ else m$prepared,
    note = paste(c(if (!is.null(o$error)) paste("error:", o$error), o$note),
                 collapse = "; "),
    wall_s = o$wall, stringsAsFactors = FALSE)
}

figure_text <- function(r, case) {
  if (is.na(r$figure)) return("-")
  f <- format(signif(r$figure, 3))
  switch(case$against,
    sequential = paste0(f, " x speed-up"),
    memory = sprintf("%s x result (%s beyond the inputs; result %s, prepared forest %s)",
                     f, fmt_mb(r$beyond_inputs_bytes), fmt_mb(r$result_bytes),
                     fmt_mb(r$prepared_bytes)),
    paste0(f, " x"))
}

targets_table <- function(rows, outcomes) {
  lines <- c("| case | target | figure | status | Kestrune | compared with | note |",
             "|---|---|---|---|---:|---:|---|")
  for (i in seq_len(nrow(rows))) {
    r <- rows[i, ]
    note <- c(if (!is.na(r$max_gap)) sprintf("largest gap to predict() %.2g", r$max_gap),
              if (!is.na(r$prepare_s)) paste("prepared in", fmt_s(r$prepare_s)),
              if (nzchar(r$note)) r$note)
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s |", r$id,
                              r$target, figure_text(r, outcomes[[i]]$case),
                              r$status, fmt_s(r$kestrune_s), fmt_s(r$other_s),
                              paste(note, collapse = "; ")))
  }
  lines
}

split_table <- function(outcomes) {
  lines <- c("| case | Kestrune (s) | sampled (s) | engine .Call (s) | R layer (s) | top R functions by self time |",
             "|---|---:|---:|---:|---:|---|")
  for (o in outcomes) {
    s <- o$k$split
    if (is.null(s)) next
    lines <- c(lines, sprintf("| %s | %.3f | %.2f | %.2f | %.2f | %s |",
                              o$case$id, o$k$seconds, s$sampled, s$engine,
                              s$r_layer, s$top))
  }
  lines
}

# Each target's figure relative to its limit (below 1: met), on a log scale,
# the cases from top to bottom in the order of the sweep.
plot_targets <- function(rows, path) {
  ok <- !is.na(rows$figure) & !is.na(rows$limit)
  if (!any(ok)) return(invisible(FALSE))
  r <- rows[ok, ]
  at_least <- grepl("^speed-up", r$target)
  rel <- ifelse(at_least, r$limit / r$figure, r$figure / r$limit)
  grDevices::png(path, width = 1000, height = 120 + 22 * nrow(r), res = 100)
  on.exit(grDevices::dev.off())
  graphics::par(mar = c(4, 26, 2, 1))
  at <- rev(seq_along(rel))
  graphics::plot(rel, at, log = "x", yaxt = "n", pch = 19,
                 col = ifelse(rel <= 1, "forestgreen", "firebrick"),
                 xlab = "figure / target (at most 1 is met; speed-ups inverted)",
                 ylab = "", main = "Kestrune against its targets",
                 xlim = range(c(rel, 1)) * c(0.8, 1.25))
  graphics::abline(v = 1, lty = 2)
  graphics::axis(2, at = at, labels = r$id, las = 1, cex.axis = 0.75)
  invisible(TRUE)
}

write_report <- function(outcomes, meta, out_dir) {
  rows <- do.call(rbind, lapply(outcomes, outcome_row))
  utils::write.csv(rows, file.path(out_dir, "results.csv"), row.names = FALSE)
  plot_targets(rows, file.path(out_dir, "targets.png"))
  minutes <- as.numeric(difftime(meta$finished, meta$started, units = "mins"))
  counts <- table(factor(rows$status, c("met", "NOT met", "n/a", "error")))
  md <- c(
    "# Kestrune benchmarks", "",
    sprintf("Made by `Rscript bench/run.R%s%s` from the repository root (%s mode), %s, in %.1f minutes.",
            if (meta$full) " --full" else "",
            if (nzchar(meta$only)) sprintf(" --only='%s'", meta$only) else "",
            if (meta$full) "full" else "quick",
            format(meta$started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), minutes),
    "",
    if (nzchar(meta$label)) c(paste("Code measured:", meta$label), ""),
    "## Machine", "",
    paste("-", meta$machine),
    paste("-", meta$r),
    sprintf("- Packages: %s (Kestrune from %s)", meta$packages, meta$kestrune_lib),
    sprintf("- Load average (1, 5, 15 min) at the start: %s; at the end: %s. Other jobs share the machine, so times are noisy.",
            meta$load_start, meta$load_end),
    "", "## Targets", "",
    sprintf("%d met, %d not met, %d without a figure, %d failed with an error.",
            counts[["met"]], counts[["NOT met"]], counts[["n/a"]],
            counts[["error"]]),
    "", targets_table(rows, outcomes), "",
    "![Targets](targets.png)", "",
    "## Where Kestrune's time goes", "",
    "One more call of each sequential case with at least 1e4 rows (and each out-of-bag case) under Rprof: samples inside `.Call()` are the native engine with its argument conversion, the rest is the R layer.",
    "", split_table(outcomes), "",
    method_notes())
  writeLines(md, file.path(out_dir, "RESULTS.md"))
  message("wrote ", file.path(out_dir, "RESULTS.md"), " in ",
          sprintf("%.1f", minutes), " minutes")
}

method_notes <- function() {
  c("## What is measured", "",
    "- **Data**: ten uniform numeric predictors and two factors (5 and 12 levels); the response is Friedman's first regression function plus the factors' effects and noise, and three classes cut from it for the probability forests. Forests are fitted once (not timed) and cached; new rows come from the same distribution.",
    "- **Calls**: Kestrune `feature_contributions(model, newdata = x)` (randomForest) or `feature_contributions(model, data = train, newdata = x, y = y)` (ranger); out of bag `feature_contributions(model, data = train)`; prepared cases time `feature_contributions(prepare_forest(...), newdata = x)` with the forest prepared beforehand (its preparation time is in the note). predict(): `predict(model, x)`, ranger `predict(model, data = x, num.threads = 1)`; out of bag, predict() runs on the same training rows with every tree.",
    "- **Time**: median of `bench::mark()` runs after a first, untimed run that loads code (and starts the workers): 20 runs when the first took less than 0.05 s, 5 below 0.5 s, 3 below 3 s, else 2.",
    "- **Parallel**: `future::plan(multisession, workers = w)`; the speed-up is the sequential time over the time on w workers, and the note says whether the results are bit-identical to the sequential ones.",
    "- **Block rule**: the call under `options(kestrune.block_rule = \"tree\")` (rows per engine call from the tree size and a cache budget, the default) against `\"pairs\"` (the former rule: a fixed count of row-tree pairs per call); on code without that option both runs are the same code.",
    "- **Peak memory beyond the inputs**: the peak resident size (`VmHWM`) of a fresh R process (callr) that loads the packages, the model, its training rows and the new rows and makes the call once, minus that of a process that loads the same and makes no call; the result is rows x predictors x outputs x 8 bytes, the prepared forest's size is `object.size(prepare_forest(...))`.",
    "- **Exactness**: the note's largest gap to predict() is the largest absolute difference between baseline plus contributions and predict() on the same rows (out of bag: the model's own out-of-bag predictions).")
}
