# One table of the figures of several runs of bench/run.R, side by side:
# each case's figure (its ratio against predict(), its speed-up, or its
# peak memory over the result), its status against the target, and
# Kestrune's seconds, from each run's results.csv.
#
#   Rscript bench/compare.R LABEL=DIR [LABEL=DIR ...] > table.md
#
# A case missing from a run shows "-".
args <- commandArgs(trailingOnly = TRUE)
runs <- lapply(strsplit(args, "=", fixed = TRUE), function(p) {
  list(label = p[1L], table = utils::read.csv(file.path(p[2L], "results.csv"),
                                              stringsAsFactors = FALSE))
})
ids <- unique(unlist(lapply(runs, function(r) r$table$id)))
targets <- unlist(lapply(runs, function(r) {
  stats::setNames(r$table$target, r$table$id)
}))
cell <- function(run, id, what) {
  row <- run$table[run$table$id == id, ]
  if (nrow(row) == 0L || is.na(row$figure)) return("-")
  figure <- format(signif(row$figure, 3))
  met <- if (identical(row$status, "met")) "met" else "not met"
  if (what == "figure") return(paste0(figure, " (", met, ")"))
  if (is.na(row$kestrune_s)) "-" else sprintf("%.3f", row$kestrune_s)
}
labels <- vapply(runs, `[[`, "", "label")
cat("| case | target | ", paste(labels, collapse = " | "), " | ",
    paste(paste(labels, "s"), collapse = " | "), " |\n", sep = "")
cat("|---|---|", strrep("---:|", 2L * length(runs)), "\n", sep = "")
for (id in ids) {
  target <- targets[[id]]
  target <- sub("peak memory beyond the inputs at most ", "", target)
  cat("| ", id, " | ", target, " | ",
      paste(vapply(runs, cell, "", id = id, what = "figure"), collapse = " | "),
      " | ",
      paste(vapply(runs, cell, "", id = id, what = "seconds"), collapse = " | "),
      " |\n", sep = "")
}
