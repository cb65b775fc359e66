# Installs what Kestrune needs and is missing or too old: the packages under
# Imports and LinkingTo in DESCRIPTION and, with --suggests, those under
# Suggests (tests, examples, vignette, benchmarks), honouring the version
# each entry asks for. Run from the package root.
args <- commandArgs(trailingOnly = TRUE)

fields <- read.dcf("DESCRIPTION", fields = c("Imports", "LinkingTo", "Suggests"))
# A named vector of minimum versions ("" for none), named by package.
requirements <- function(field) {
  if (is.na(field)) return(character())
  entries <- trimws(strsplit(field, ",")[[1]])
  entries <- entries[nzchar(entries)]
  pkgs <- sub("\\s*\\(.*$", "", entries)
  min <- ifelse(grepl(">=", entries),
                sub("^.*>=\\s*([^) ]+).*$", "\\1", entries), "")
  stats::setNames(min, pkgs)
}
wanted <- c(requirements(fields[, "Imports"]), requirements(fields[, "LinkingTo"]))
if ("--suggests" %in% args) {
  wanted <- c(wanted, requirements(fields[, "Suggests"]),
              # mlr3measures (through mlr3) uses checkmate functions newer
              # than the version it declares; Debian's checkmate is older.
              checkmate = "2.3.0")
}
wanted <- wanted[!duplicated(names(wanted))]
wanted <- wanted[!names(wanted) %in% c("R", rownames(installed.packages(priority = "base")))]

# A user without write access to the site library gets a personal one.
library_dir <- .libPaths()[1]
if (file.access(library_dir, 2) != 0) {
  library_dir <- Sys.getenv("R_LIBS_USER")
  dir.create(library_dir, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(library_dir, .libPaths()))
}

satisfied <- function(pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) return(FALSE)
  min <- wanted[[pkg]]
  !nzchar(min) || utils::packageVersion(pkg) >= min
}
# checkmate first: the packages built next load it while they install.
order <- c(intersect("checkmate", names(wanted)), setdiff(names(wanted), "checkmate"))
missing <- order[!vapply(order, satisfied, logical(1))]
if (length(missing) > 0) {
  message("Installing: ", paste(missing, collapse = ", "))
  options(Ncpus = max(1L, parallel::detectCores(), na.rm = TRUE))
  for (batch in list(intersect(missing, "checkmate"), setdiff(missing, "checkmate"))) {
    if (length(batch) > 0) install.packages(batch, lib = library_dir)
  }
}
still_missing <- missing[!vapply(missing, satisfied, logical(1))]
if (length(still_missing) > 0) {
  stop("could not install: ", paste(still_missing, collapse = ", "), call. = FALSE)
}
