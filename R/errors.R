# Conditions of the R layer. Errors share the class "kestrune_error" and
# warnings "kestrune_warning"; each message starts with the name of the
# function the user called and names the argument at fault.
kestrune_stop <- function(..., parent = NULL) {
  fields <- list(message = paste0(caller_name(), ": ", ...), call = NULL)
  # the condition that caused this one, kept as rlang's chained errors keep it
  if (!is.null(parent)) fields$parent <- parent
  stop(structure(class = c("kestrune_error", "error", "condition"), fields))
}
kestrune_warn <- function(...) {
  condition <- structure(
    class = c("kestrune_warning", "warning", "condition"),
    list(message = paste0(caller_name(), ": ", ...), call = NULL)
  )
  warning(condition)
}

# The function the user called. Each user-facing function names itself
# once, with local_caller() at its start (or with_caller() around a piece
# of work, as a worker of the future plan does with the name it was given);
# every message raised below it, however deep, starts with that name, and
# nothing below passes the name on. An entry point called from another
# names itself while it runs, as when the user calls it, and gives the
# name back on exit. Code run outside any entry point (a helper called on
# its own) speaks as feature_contributions().
the_caller <- new.env(parent = emptyenv())

caller_name <- function() {
  name <- the_caller$name
  if (is.null(name)) "feature_contributions" else name
}

local_caller <- function(name, frame = parent.frame()) {
  old <- the_caller$name
  the_caller$name <- name
  do.call(on.exit, list(bquote(the_caller$name <- .(old)), add = TRUE),
          envir = frame)
  invisible(old)
}

with_caller <- function(name, code) {
  local_caller(name)
  code
}

# An error about the model found below the function the user called (in
# the reshaping of its trees): raised without a function's name, which
# with_model_errors() gives it on the way up.
model_stop <- function(...) {
  stop(structure(class = c("kestrune_model_error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

# `a`, `b`, `c`: names quoted for a message.
name_list <- function(x) paste0("`", x, "`", collapse = ", ")

# "a, b, c, d, e and 7 more": at most `max` values for a message, which
# must stay readable however many values are wrong.
value_list <- function(x, max = 5L) {
  x <- as.character(x)
  shown <- paste(utils::head(x, max), collapse = ", ")
  if (length(x) > max) paste0(shown, " and ", length(x) - max, " more") else shown
}

# "a factor", "an integer": the article that goes with a word.
with_article <- function(word) {
  paste(if (grepl("^[aeiou]", word)) "an" else "a", word)
}

# Errors of `...`: every method takes its arguments by name, so whatever
# lands in `...` is a misspelt or unknown argument. `.topic` is the help
# page that lists the arguments (a method's, where the caller's help page is
# the generic's).
check_dots_empty <- function(..., .topic = caller_name()) {
  n <- ...length()
  if (n == 0L) return(invisible())
  given <- names(list(...))
  if (is.null(given)) given <- rep("", n)
  shown <- ifelse(given == "", paste0("(unnamed argument ", seq_len(n), ")"),
                  paste0("`", given, "`"))
  kestrune_stop("unknown argument", if (n > 1L) "s", " ",
                paste(shown, collapse = ", "), "; see ?", .topic,
                " for the arguments it takes.")
}

# Whether `e` is R's or C++'s report of an allocation that failed.
is_out_of_memory <- function(e) {
  msg <- conditionMessage(e)
  grepl("cannot allocate|bad_alloc|vector memory (exhausted|limit)", msg)
}

# The out-of-memory error of a job of `n_rows` rows and `n_trees` trees.
stop_out_of_memory <- function(n_rows, n_trees) {
  if (is.na(n_rows)) {
    kestrune_stop("ran out of memory converting `model` and its rows; ",
                  "free memory (remove large objects, or start a fresh ",
                  "session) and try again.")
  }
  count <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
  kestrune_stop("ran out of memory explaining ", count(n_rows),
                " rows with ", count(n_trees), " trees. Explain fewer rows ",
                "per call (split `newdata` into parts), or lower ",
                "`options(kestrune.cache_budget = )` or ",
                "`options(kestrune.chunk_size = )`.")
}

# Runs a model converter. Its own checks raise kestrune errors; running out
# of memory is said as such; any other error means that the model, or the
# rows given with it, is not what a fit of its class looks like (a damaged
# or hand-made object).
with_model_errors <- function(model_class, code) {
  # One handler: with a second one for kestrune errors, the error handler
  # (tryCatch's outermost) would catch what that one re-raises.
  tryCatch(code, error = function(e) {
    if (inherits(e, "kestrune_error")) stop(e)
    if (inherits(e, "kestrune_model_error")) {
      kestrune_stop(conditionMessage(e))
    }
    if (is_out_of_memory(e)) stop_out_of_memory(NA, NA)
    kestrune_stop("`model` does not read as ", with_article(model_class),
                  " fit with the rows given: ", conditionMessage(e))
  })
}

# Runs `code`, saying so when memory runs out on a job of `n_rows` rows and
# `n_trees` trees; other errors pass as they are.
with_memory_errors <- function(n_rows, n_trees, code) {
  tryCatch(code, error = function(e) {
    if (!inherits(e, "kestrune_error") && is_out_of_memory(e)) {
      stop_out_of_memory(n_rows, n_trees)
    }
    stop(e)
  })
}

# Runs a call on a prepared forest. The forest was checked in full when it
# was prepared and in part by check_prepared(), so an error that is not one
# of this package's means a forest changed in a way those checks do not
# see; it is said as such rather than passed on as a bare R error.
with_prepared_errors <- function(code) {
  tryCatch(code, error = function(e) {
    if (inherits(e, "kestrune_error")) stop(e)
    kestrune_stop("`model` is a prepared forest that does not read as ",
                  "one prepared by prepare_forest() (", conditionMessage(e),
                  "); prepare the fitted model again.")
  })
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    kestrune_stop("`", name, "` must be TRUE or FALSE.")
  }
}
