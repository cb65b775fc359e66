# The package's options, read and checked in one place. Each reader takes
# the option's name and its default and refuses, in the name of the
# function the user called, any value that is not of its kind:
# kestrune.block_rule ("tree"), kestrune.chunk_size (2^22),
# kestrune.rows_per_node (8), kestrune.cache_budget (2^23) for the work plan
# (plan.R); kestrune.future_units ("auto") for the future executor
# (future.R); kestrune.reuse (TRUE) for what the session and the workers
# keep (reuse.R, engine.R, future.R).

# The value of a numeric option of the package, or its default when unset;
# anything but one number of at least `min` is an error that names it.
number_option <- function(name, default, min) {
  value <- getOption(name, default)
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value < min) {
    kestrune_stop("`options(", name, ")` must be ",
                  "one number >= ", min, ".")
  }
  value
}

# The value of a TRUE/FALSE option of the package, or its default when
# unset; anything else is an error that names it.
flag_option <- function(name, default) {
  value <- getOption(name, default)
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    kestrune_stop("`options(", name, ")` must be ",
                  "TRUE or FALSE.")
  }
  value
}

# `value`, the value of option `name`, if it is one of `choices`; else an
# error that names the option and its choices.
check_choice_option <- function(value, name, choices) {
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    quoted <- paste0("\"", choices, "\"")
    kestrune_stop("`options(", name, ")` must be ",
                  paste(utils::head(quoted, -1L), collapse = ", "), " or ",
                  utils::tail(quoted, 1L), ".")
  }
  value
}
