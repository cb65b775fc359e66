# Reuse of prepared forests within a session. A call on a fitted model
# (rather than on a prepared forest) prepares the forest it needs; the
# session keeps the last one made, with the model, `data` and `y` it was
# made from, so that the next call on the same fit with the same rows
# prepares nothing. One forest is kept at a time: preparing another one
# replaces it.
#
# "The same" fit is identical(): it returns at once for the very same
# object, and compares content otherwise, so that a model changed since (a
# changed copy is a new object under R's copy-on-modify) is never taken for
# the old one. The same `data` and `y` are those of the same content: the
# entry keeps their content hash (content_hash(), at memory speed), which
# a change made in place (data.table::set() on a data frame) changes too,
# and no reference to them. Environments (mlr3's R6 learners and tasks)
# have no content to hash: a learner is known by its trained state (see
# fit_key()), and rows of such kinds, and data.tables, are not reused.

# The session's kept forest: `entry` is NULL, or a list with the fit's key,
# the content hashes of `data` and `y`, and the prepared `forest`.
reuse_store <- new.env(parent = emptyenv())

#' The prepared forest of a fitted model for one call
#'
#' The kept forest when it was made from the same fit, `data`, `y` and
#' further arguments `...` of prepare_model() (anything else that shapes
#' the forest is passed there, so that it is part of what must be the
#' same), and for an out-of-bag call keeps the training rows; else the
#' forest prepared anew, which is then kept in its place. With
#' `options(kestrune.reuse = FALSE)` every call prepares its own forest
#' and the session keeps none.
#' @noRd
session_forest <- function(model, data, y, oob, ...) {
  key <- if (flag_option("kestrune.reuse", TRUE)) fit_key(model)
  more <- list(...)
  if (is.null(key) || !reusable_value(data) || !reusable_value(y)) {
    forget_forest()
    return(prepare_model(model, data, y, keep_training = oob, oob = oob,
                         ...))
  }
  entry <- reuse_store$entry
  rows_key <- c(data = content_hash(data), y = content_hash(y))
  if (!is.null(entry) && (!oob || !is.null(entry$forest$training)) &&
      same_value(entry$key, key) && identical(entry$rows, rows_key) &&
      same_value(entry$more, more)) {
    return(entry$forest)
  }
  # the old forest goes before the new one is made, so that the two never
  # take memory together
  forget_forest()
  forest <- prepare_model(model, data, y, keep_training = oob, oob = oob,
                          ...)
  reuse_store$entry <- list(key = key, rows = rows_key, more = more,
                            forest = forest)
  forest
}

# Drops the kept forest, if any.
forget_forest <- function() {
  reuse_store$entry <- NULL
  invisible()
}

# What tells a fit from every other: the fit itself, or NULL when it cannot
# be told by identical() (an environment, which changes in place).
fit_key <- function(model) UseMethod("fit_key")

#' @export
fit_key.default <- function(model) {
  if (is.environment(model)) NULL else model
}

# Whether `x` (the rows or the response) is a value that cannot change
# without becoming a new object.
reusable_value <- function(x) {
  !is.environment(x) && !inherits(x, "data.table")
}

# identical() to the bit: -0 and 0, and NA and NaN, are told apart.
same_value <- function(a, b) {
  identical(a, b, num.eq = FALSE, single.NA = FALSE)
}
