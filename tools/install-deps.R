# Installs what a Kestrune job needs and is missing or too old, then checks
# in a fresh R process that every package it needs loads. Run from the
# package root:
#
#   Rscript tools/install-deps.R demo    # Imports, LinkingTo, and what tools/demo.R calls
#   Rscript tools/install-deps.R tests   # the same and everything under Suggests
#   Rscript tools/install-deps.R shapviz LIB   # shapviz and xgboost, into LIB
#
# The shapviz job is CI's (.ci/run): shapviz imports xgboost, whose current
# CRAN version needs R 4.3 or newer; on an older R, xgboost comes from
# CRAN's archive (the version in `archived` below, which builds there) and
# is compiled once per machine into LIB, a library that CI keeps between
# runs, so that the libraries of the README check stay as a new user's.
#
# Nothing is loaded into this session to decide what is missing: a loaded
# namespace cannot be replaced in the session that loaded it, so a package
# built here against a newer version of it would seem broken. Versions are
# read from the installed packages' DESCRIPTION files, and the dependencies
# of what is installed are followed through CRAN's index, so that a
# dependency that is installed but older than a new package asks for is
# brought up to date too.
args <- commandArgs(trailingOnly = TRUE)
job <- if (length(args) == 0) "tests" else args[[1]]
if (!job %in% c("demo", "tests", "shapviz") || (job == "shapviz") != (length(args) == 2)) {
  stop("usage: Rscript tools/install-deps.R demo|tests, or shapviz LIB", call. = FALSE)
}
# For the shapviz job: packages whose current CRAN version needs a newer R
# than this one may be, with the last version that builds on R 4.2, which
# CRAN's archive keeps. Its address is made from the configured repository.
archived <- c(xgboost = "1.7.8.1")

# "pkg (>= 1.2), other" -> c(pkg = "1.2", other = ""): the minimum version
# each entry asks for, "" for none. Only `>=` bounds occur on CRAN in the
# fields read here; any other bound is read as no minimum.
parse_requirements <- function(field) {
  if (length(field) == 0 || is.na(field) || !nzchar(trimws(field))) {
    return(stats::setNames(character(), character()))
  }
  entries <- trimws(strsplit(gsub("\\s+", " ", field), ",")[[1]])
  entries <- entries[nzchar(entries)]
  pkgs <- trimws(sub("\\(.*$", "", entries))
  min <- ifelse(grepl("\\(\\s*>=", entries),
                trimws(sub("^.*>=\\s*([^)]+)\\).*$", "\\1", entries)), "")
  stats::setNames(min, pkgs)
}

# The packages that `file` calls as pkg::fun or pkg:::fun, or attaches.
script_packages <- function(file) {
  tokens <- utils::getParseData(parse(file, keep.source = TRUE))
  used <- tokens$text[tokens$token == "SYMBOL_PACKAGE"]
  calls <- which(tokens$token == "SYMBOL_FUNCTION_CALL" &
                   tokens$text %in% c("library", "require", "requireNamespace"))
  for (i in calls) {
    # The first symbol or string after the call's opening parenthesis.
    after <- tokens[tokens$line1 == tokens$line1[i] & tokens$col1 > tokens$col1[i] &
                      tokens$token %in% c("SYMBOL", "STR_CONST"), , drop = FALSE]
    if (nrow(after) > 0) used <- c(used, gsub("[\"']", "", after$text[1]))
  }
  unique(used)
}

# Keeps, for each package, the highest of the minimum versions asked for.
merge_requirements <- function(...) {
  all <- c(...)
  if (length(all) == 0) return(all)
  pkgs <- unique(names(all))
  stats::setNames(vapply(pkgs, function(p) {
    mins <- all[names(all) == p]
    mins <- mins[nzchar(mins)]
    if (length(mins) == 0) "" else as.character(max(numeric_version(mins)))
  }, character(1)), pkgs)
}

description <- read.dcf("DESCRIPTION")
field <- function(name) {
  if (name %in% colnames(description)) description[1, name] else NA_character_
}
hard <- merge_requirements(parse_requirements(field("Imports")),
                           parse_requirements(field("LinkingTo")))
demo_uses <- setdiff(script_packages("tools/demo.R"), "Kestrune")
wanted <- switch(job,
  demo = merge_requirements(hard, stats::setNames(rep("", length(demo_uses)), demo_uses)),
  tests = merge_requirements(
    hard,
    parse_requirements(field("Suggests")),
    # The test runner and the vignette's engine, at the versions DESCRIPTION
    # asks for.
    c(testthat = "", knitr = ""),
    # mlr3measures (through mlr3) calls checkmate functions newer than the
    # version it declares.
    c(checkmate = "2.3.0")
  ),
  shapviz = c(xgboost = "", shapviz = "")
)
base_pkgs <- rownames(utils::installed.packages(priority = "base"))
wanted <- wanted[!names(wanted) %in% c("R", base_pkgs)]

# What is installed goes into the first library on the path, so that it is
# the version R loads even where an older one sits in a later library (such
# as a Debian r-cran-* package in /usr/lib/R/site-library): the site library
# /usr/local/lib/R/site-library on Debian when it is writable. A user
# without write access to it gets a personal library (R_LIBS_USER), which R
# puts in front of the site libraries once it exists. The shapviz job
# installs into the library it is given.
library_dir <- .libPaths()[1]
if (job == "shapviz") {
  library_dir <- args[[2]]
  dir.create(library_dir, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(library_dir, .libPaths()))
} else if (file.access(library_dir, 2) != 0) {
  library_dir <- path.expand(Sys.getenv("R_LIBS_USER"))
  if (nzchar(library_dir)) dir.create(library_dir, recursive = TRUE, showWarnings = FALSE)
  if (!nzchar(library_dir) || file.access(library_dir, 2) != 0) {
    stop("cannot write to the first R library, ", .libPaths()[1], ", nor to a ",
         "personal library (R_LIBS_USER is \"", Sys.getenv("R_LIBS_USER"), "\"): set ",
         "R_LIBS_USER to a directory you can write to and run this command again.",
         call. = FALSE)
  }
  .libPaths(c(library_dir, .libPaths()))
}

# The version R would load of each installed package: the one in the first
# library, in search order, that holds it.
installed_versions <- function() {
  installed <- utils::installed.packages(lib.loc = .libPaths(), noCache = TRUE)
  installed <- installed[!duplicated(installed[, "Package"]), , drop = FALSE]
  stats::setNames(installed[, "Version"], installed[, "Package"])
}
installed_version <- installed_versions()

satisfied <- function(pkg, min) {
  have <- installed_version[pkg]
  !is.na(have) && (!nzchar(min) || numeric_version(have) >= numeric_version(min))
}

what <- switch(job, demo = "the demo needs", tests = "the tests need",
               shapviz = "the shapviz tests need")
cat(sprintf("Checking what %s: %s\n", what, paste(names(wanted), collapse = ", ")))
# What installing `roots` takes: the packages to install (those missing or
# older than asked for, and so on through their dependencies as CRAN's
# index gives them), the minimum version asked of each, and the packages
# that CRAN has no version of for this R.
install_plan <- function(roots, available) {
  needs <- wanted[roots]
  todo <- roots[!mapply(satisfied, roots, needs)]
  queue <- todo
  unavailable <- character()
  while (length(queue) > 0) {
    pkg <- queue[1]
    queue <- queue[-1]
    if (!pkg %in% rownames(available)) {
      unavailable <- c(unavailable, pkg)
      next
    }
    deps <- merge_requirements(
      parse_requirements(available[pkg, "Depends"]),
      parse_requirements(available[pkg, "Imports"]),
      parse_requirements(available[pkg, "LinkingTo"]))
    deps <- deps[!names(deps) %in% c("R", base_pkgs)]
    for (dep in names(deps)) {
      needs <- merge_requirements(needs, deps[dep])
      if (!satisfied(dep, needs[[dep]]) && !dep %in% todo) {
        todo <- c(todo, dep)
        queue <- c(queue, dep)
      }
    }
  }
  list(todo = setdiff(todo, unavailable), needs = needs, unavailable = unavailable)
}

# Builds `pkg` at `version` from CRAN's archive into the library, after
# the packages its DESCRIPTION asks for that are missing or too old.
install_archived <- function(pkg, version, cores) {
  repos <- getOption("repos")[["CRAN"]]
  if (is.null(repos) || !nzchar(repos) || repos == "@CRAN@") {
    stop("no CRAN repository is configured (options(repos = )), from whose ",
         "archive ", pkg, " ", version, " would come.", call. = FALSE)
  }
  url <- sprintf("%s/src/contrib/Archive/%s/%s_%s.tar.gz", sub("/+$", "", repos),
                 pkg, pkg, version)
  tarball <- file.path(tempdir(), basename(url))
  utils::download.file(url, tarball, quiet = TRUE)
  utils::untar(tarball, files = file.path(pkg, "DESCRIPTION"), exdir = tempdir())
  fields <- read.dcf(file.path(tempdir(), pkg, "DESCRIPTION"))
  deps <- do.call(merge_requirements, lapply(
    intersect(c("Depends", "Imports", "LinkingTo"), colnames(fields)),
    function(f) parse_requirements(fields[1, f])))
  deps <- deps[!names(deps) %in% c("R", base_pkgs)]
  missing <- names(deps)[!vapply(names(deps), function(d) satisfied(d, deps[[d]]),
                                 logical(1))]
  cat(sprintf("Building %s %s from CRAN's archive into %s on %d cores (about %d minutes)\n",
              pkg, version, library_dir, cores, max(2L, round(10 / cores))))
  if (length(missing) > 0) {
    utils::install.packages(missing, lib = library_dir, Ncpus = cores,
                            dependencies = NA, quiet = TRUE)
  }
  # one package: its files are compiled in parallel, not its dependencies
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) {
    Sys.setenv(MAKEFLAGS = paste0("-j", cores))
    on.exit(Sys.unsetenv("MAKEFLAGS"))
  }
  utils::install.packages(tarball, repos = NULL, type = "source",
                          lib = library_dir, quiet = TRUE)
  installed_versions()
}

# The cores this process may run on, which a container or taskset may
# hold below the machine's count.
cores <- length(parallel::mcaffinity())
if (cores == 0) cores <- max(1L, parallel::detectCores(), na.rm = TRUE)

todo <- character()
needs <- wanted
if (!all(mapply(satisfied, names(wanted), wanted))) {
  available <- utils::available.packages()
  if (job == "shapviz") {
    for (pkg in names(archived)) {
      if (!satisfied(pkg, "") && !pkg %in% rownames(available)) {
        installed_version <- install_archived(pkg, archived[[pkg]], cores)
      }
    }
  }
  # A suggested package that CRAN cannot give this R (its current version,
  # or a dependency's, needs a newer R) is left out with a note, with all
  # it would have brought; its tests skip and say why. Without a package
  # under Imports or LinkingTo, Kestrune cannot be installed at all.
  for (pkg in names(wanted)) {
    lacking <- install_plan(pkg, available)$unavailable
    if (length(lacking) == 0) next
    if (pkg %in% names(hard)) {
      stop("CRAN has no version of ", paste(lacking, collapse = ", "), " for R ",
           getRversion(), "; Kestrune needs ", pkg, " and cannot be installed without it.",
           call. = FALSE)
    }
    message("Skipping ", pkg, ": CRAN has no version of ", paste(lacking, collapse = ", "),
            " for R ", getRversion(), ". The tests that use it will skip.")
    wanted <- wanted[names(wanted) != pkg]
  }
  plan <- install_plan(names(wanted), available)
  todo <- plan$todo
  needs <- plan$needs
}

if (length(todo) > 0) {
  # Rough figures, measured with an empty library: the demo's 3 packages
  # take half a minute; the tests' 113 took 10 minutes on 2 cores and 4 on
  # 13, most of it compiling a few large packages, and tune and rsample
  # add 25 packages and 6 minutes on 2 cores.
  estimate <- switch(job, demo = "about half a minute",
    shapviz = "a few minutes",
    sprintf("about %d minutes", max(5L, round(32 / cores))))
  cat(sprintf("Installing %d package%s from CRAN into %s on %d core%s (%s when the library is empty):\n  %s\n",
              length(todo), if (length(todo) == 1) "" else "s", library_dir,
              cores, if (cores == 1) "" else "s", estimate,
              paste(sort(todo), collapse = ", ")))
  logs <- file.path(tempdir(), "install-logs")
  dir.create(logs, showWarnings = FALSE)
  # fs (through testthat) links to the system's libuv, or builds the copy
  # it ships when asked to: a machine without libuv's headers gets the copy.
  if ("fs" %in% todo && !nzchar(Sys.getenv("USE_BUNDLED_LIBUV")) &&
      !isTRUE(tryCatch(system2("pkg-config", c("--exists", "libuv"),
                               stdout = FALSE, stderr = FALSE) == 0,
                       error = function(e) FALSE, warning = function(w) FALSE))) {
    Sys.setenv(USE_BUNDLED_LIBUV = "1")
  }
  # Build logs are kept so that a failure can show why.
  utils::install.packages(todo, lib = library_dir, Ncpus = cores,
                          dependencies = NA, keep_outputs = logs, quiet = TRUE)
}

# The check that counts: every wanted package loads, at the version asked
# for, in a process that has loaded nothing else first.
check <- tempfile(fileext = ".R")
writeLines(c(
  sprintf("wanted <- c(%s)", paste(sprintf("`%s` = \"%s\"", names(wanted), wanted),
                                   collapse = ", ")),
  "bad <- character()",
  "for (pkg in names(wanted)) {",
  "  ok <- tryCatch({ loadNamespace(pkg); TRUE }, error = function(e) conditionMessage(e))",
  "  if (isTRUE(ok) && nzchar(wanted[[pkg]]) && utils::packageVersion(pkg) < wanted[[pkg]])",
  "    ok <- paste0('version ', utils::packageVersion(pkg), ' is older than ', wanted[[pkg]])",
  "  if (!isTRUE(ok)) { bad <- c(bad, pkg); cat(pkg, ': ', ok, '\\n', sep = '', file = stderr()) }",
  "}",
  "writeLines(bad)"
), check)
rscript <- file.path(R.home("bin"), "Rscript")
env <- c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)),
         # without TZ, R asks timedatectl, which a container may not have
         if (!nzchar(Sys.getenv("TZ"))) "TZ=UTC")
failed <- system2(rscript, c("--no-init-file", shQuote(check)), stdout = TRUE, env = env)
# a check that could not run at all (it names no package) is no pass
status <- attr(failed, "status")
if (length(failed) == 0 && !is.null(status) && status != 0) {
  failed <- "(the load check itself, which stopped)"
}
if (length(failed) > 0) {
  logs <- file.path(tempdir(), "install-logs")
  # The packages whose build failed, which may be dependencies of those
  # that do not load.
  installed_version <- installed_versions()
  unbuilt <- todo[!vapply(todo, function(pkg) satisfied(pkg, needs[[pkg]]), logical(1))]
  for (pkg in unique(c(unbuilt, failed))) {
    log <- file.path(logs, paste0(pkg, ".out"))
    if (file.exists(log)) {
      cat(sprintf("\n---- end of the build log of %s (%s)\n", pkg, log))
      writeLines(utils::tail(readLines(log, warn = FALSE), 25))
    }
  }
  stop(if (length(unbuilt) > 0) paste0("could not build: ", paste(unbuilt, collapse = ", "), "; "),
       "these do not load: ", paste(failed, collapse = ", "),
       ". The messages above say why; a package that fails to build often needs a",
       " system library (install its -dev package), then run this command again.",
       call. = FALSE)
}
cat(sprintf("All %d packages %s load.\n", length(wanted), what))
