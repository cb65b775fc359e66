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

# A suggested package that CRAN cannot give this R (shapviz needs xgboost,
# whose current version needs a newer R) is skipped with a note; its tests
# skip and say why. Packages under Imports and LinkingTo are never skipped.
if (length(missing) > 0 && "--suggests" %in% args) {
  available <- utils::available.packages()
  have <- c(rownames(available), rownames(installed.packages()))
  hard <- c(names(requirements(fields[, "Imports"])),
            names(requirements(fields[, "LinkingTo"])))
  for (pkg in setdiff(missing, hard)) {
    needs <- c(pkg, tools::package_dependencies(
      pkg, db = available, recursive = TRUE,
      which = c("Depends", "Imports", "LinkingTo"))[[1]])
    lacking <- setdiff(needs, c(have, rownames(installed.packages(priority = "base"))))
    if (!pkg %in% rownames(available) || length(lacking) > 0) {
      message("Skipping ", pkg, ": CRAN has no version for this R of ",
              paste(if (length(lacking)) lacking else pkg, collapse = ", "))
      missing <- setdiff(missing, pkg)
    }
  }
}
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
