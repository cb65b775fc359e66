# Installs what Kestrune needs and is missing: the packages under Imports and
# LinkingTo in DESCRIPTION and, with --suggests, those under Suggests (tests,
# examples, benchmarks). Run from the package root.
args <- commandArgs(trailingOnly = TRUE)

fields <- read.dcf("DESCRIPTION", fields = c("Imports", "LinkingTo", "Suggests"))
package_names <- function(field) {
  if (is.na(field)) return(character())
  entries <- trimws(strsplit(field, ",")[[1]])
  entries <- sub("\\s*\\(.*$", "", entries)
  entries[nzchar(entries)]
}
wanted <- c(package_names(fields[, "Imports"]), package_names(fields[, "LinkingTo"]))
if ("--suggests" %in% args) wanted <- c(wanted, package_names(fields[, "Suggests"]))
wanted <- setdiff(unique(wanted), c("R", rownames(installed.packages(priority = "base"))))

# A user without write access to the site library gets a personal one.
library_dir <- .libPaths()[1]
if (file.access(library_dir, 2) != 0) {
  library_dir <- Sys.getenv("R_LIBS_USER")
  dir.create(library_dir, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(library_dir, .libPaths()))
}

is_installed <- function(pkg) requireNamespace(pkg, quietly = TRUE)
missing <- wanted[!vapply(wanted, is_installed, logical(1))]
if (length(missing) > 0) {
  message("Installing: ", paste(missing, collapse = ", "))
  install.packages(missing, lib = library_dir)
}
still_missing <- missing[!vapply(missing, is_installed, logical(1))]
if (length(still_missing) > 0) {
  stop("could not install: ", paste(still_missing, collapse = ", "), call. = FALSE)
}
