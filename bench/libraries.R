# Shared by the benchmarks that compare package libraries side by side in
# one run (bench/parallel.R, bench/cores.R): the script's options, and one
# child process per library, each with that library first on its path.

# The value of option --name=VALUE among `args`, or `default`.
option_value <- function(args, name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}

# Runs `script` once per library of --libs=LABEL=LIB,... in a child process
# (R_LIBS=LIB) with --child=yes, --to=FILE and the other options but
# --libs and --out; the child saves its data frame to FILE. Returns the
# frames bound together, with a first column `library` (the label).
per_library <- function(script, args) {
  libs <- strsplit(strsplit(option_value(args, "libs", ""), ",")[[1]], "=")
  tables <- lapply(libs, function(lib) {
    to <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(script, "--child=yes", paste0("--to=", to),
                        args[!grepl("^--(libs|out)=", args)]),
                      env = paste0("R_LIBS=", lib[2]))
    if (status != 0L) stop("the child for ", lib[1], " failed")
    cbind(library = lib[1], readRDS(to))
  })
  do.call(rbind, tables)
}

# The cache directory of --cache=DIR, or of KESTRUNE_BENCH_CACHE.
bench_cache <- function(args) {
  option_value(args, "cache", Sys.getenv("KESTRUNE_BENCH_CACHE",
                                         "/tmp/kestrune-bench-cache"))
}

# The prepared forest both benchmarks explain with: a ranger regression
# forest fitted on 1e5 rows, 100 trees (or the cached fit `fit`), from the
# cache (as bench/run.R makes it), with Kestrune attached from the child's
# library.
bench_forest <- function(cache, fit = "rg_reg_100k_100") {
  suppressPackageStartupMessages(library(Kestrune))
  model <- readRDS(file.path(cache, paste0(fit, ".rds")))
  rows <- as.integer(model$num.samples)
  train <- readRDS(file.path(cache, sprintf("train-%d.rds", rows)))
  prepare_forest(model, data = train$x, y = train$y)
}
