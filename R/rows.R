# The row layer: the one place that checks and codes rows for every model
# class. A converter describes its model's predictors once (see
# new_predictors()); code_rows() then turns any rows into the engine's
# feature matrix by that description, and check_training_rows() matches the
# rows given as training rows against what the fit kept of its own.

#' Describe the predictors of a fit for the row layer
#'
#' @param names predictor names, in the fit's order.
#' @param kind per predictor: "numeric" (numbers, logicals, dates, times and
#'   time differences, taken as their numbers as the models take them),
#'   "factor" (unordered) or "ordered".
#' @param levels per predictor, the fit's level names (NULL for numeric).
#' @param zero_based per predictor, whether factor codes are 0-based (bit
#'   positions of category splits) rather than 1-based (threshold splits).
#' @param by_position names of ordered factors that the fit took by their
#'   codes alone (kept no level names for them).
#' @param terms a terms object whose model frame gives the predictors (for
#'   formula fits that transform their columns), or NULL to pick columns by
#'   name.
#' @param na_hint text added to the message about missing values.
#' @param any_factor whether ordered and unordered factors (and character
#'   columns) are alike to the fit, which matches their levels by name.
#' @param na_routed whether the fit routes missing values itself (they are
#'   then kept, as NA codes, and `na.action` does not apply).
#' @param unseen_past whether the fit takes a factor level it was not fitted
#'   on as a code past its known ones (ranger: such a level goes right of
#'   every threshold, and has no bit set in a partition), rather than
#'   refusing it (randomForest).
#' @noRd
new_predictors <- function(names, kind, levels, zero_based,
                           by_position = character(0), terms = NULL,
                           na_hint = NULL, any_factor = FALSE,
                           na_routed = FALSE, unseen_past = FALSE) {
  list(names = as.character(names), kind = as.character(kind),
       levels = levels, zero_based = as.logical(zero_based),
       by_position = by_position, terms = terms, na_hint = na_hint,
       any_factor = any_factor, na_routed = isTRUE(na_routed),
       unseen_past = isTRUE(unseen_past))
}

#' Check and code rows by a predictor description
#'
#' @param rows a data frame or matrix.
#' @param predictors from new_predictors().
#' @param arg the argument's name, for messages.
#' @param na_action na.fail, na.omit or na.exclude (or their names).
#' @return A list: `columns` (one double vector per predictor, of all rows
#'   given: numbers, or 0- or 1-based level codes for factors; a numeric
#'   column given as doubles is the column itself, not a copy), `x` (data
#'   frame of all rows' predictors, factors with the fit's levels), `kept`
#'   (positions of the kept rows in `rows`), `n_input` (rows given),
#'   `exclude` (whether dropped rows come back as NA rows) and `row_names`
#'   (of all rows given, or NULL when they are automatic). coded_matrix()
#'   makes the feature matrix of any of the kept rows.
#' @noRd
code_rows <- function(rows, predictors, arg, na_action = "na.fail") {
  na_action <- check_na_action(na_action)
  cols <- predictor_columns(rows, predictors, arg)
  n_input <- nrow(cols)
  row_names <- if (.row_names_info(cols) > 0L) row.names(cols)
  columns <- vector("list", length(predictors$names))
  names(columns) <- predictors$names
  x <- cols
  for (j in seq_along(predictors$names)) {
    coded <- code_column(cols[[j]], j, predictors, arg)
    columns[[j]] <- coded$codes
    if (!is.null(coded$x)) x[[j]] <- coded$x
  }
  kept <- seq_len(n_input)
  with_na <- vapply(columns, anyNA, logical(1))
  if (!predictors$na_routed && any(with_na)) {
    gone <- Reduce(`|`, lapply(columns[with_na], is.na))
    if (na_action == "na.fail") {
      stop_missing(arg, predictors, with_na, which(gone))
    }
    kept <- which(!gone)
  }
  if (length(kept) == 0L) {
    kestrune_stop("`", arg, "` has no rows",
                  if (n_input > 0L) " without missing values", ".")
  }
  list(columns = columns, x = x, kept = kept, n_input = n_input,
       exclude = na_action == "na.exclude", row_names = row_names)
}

# The feature matrix (rows x predictors, named by the predictors) of the
# rows `at` of coded columns (see code_rows()).
coded_matrix <- function(columns, at) {
  features <- vapply(columns, function(v) v[at], numeric(length(at)))
  if (length(at) == 1L) features <- matrix(features, 1L)
  dimnames(features) <- list(NULL, names(columns))
  features
}

# The name of one of R's na.fail, na.omit, na.exclude.
check_na_action <- function(na_action) {
  known <- c("na.fail", "na.omit", "na.exclude")
  if (is.function(na_action)) {
    for (name in known) {
      if (identical(na_action, get(name, envir = asNamespace("stats")))) {
        return(name)
      }
    }
  } else if (is.character(na_action) && length(na_action) == 1L &&
             na_action %in% known) {
    return(na_action)
  }
  kestrune_stop("`na.action` must be one of na.fail, na.omit and ",
                "na.exclude.")
}

stop_missing <- function(arg, predictors, in_column, rows) {
  shown <- utils::head(rows, 5L)
  kestrune_stop(
    "`", arg, "` has missing values in ",
    name_list(predictors$names[in_column]), " (row",
    if (length(rows) > 1L) "s", " ", paste(shown, collapse = ", "),
    if (length(rows) > 5L) ", ...", "). Pass `na.action = na.omit` to ",
    "leave such rows out, or `na.action = na.exclude` to get NA rows for ",
    "them.", predictors$na_hint
  )
}

# The predictor columns of `rows` in the fit's order, as a data frame with
# the row names of `rows`.
predictor_columns <- function(rows, predictors, arg) {
  if (is.null(dim(rows)) || length(dim(rows)) != 2L) {
    kestrune_stop("`", arg, "` must be a data frame or a matrix.")
  }
  names <- predictors$names
  if (!is.null(predictors$terms)) {
    return(terms_columns(rows, predictors, arg))
  }
  rows <- as.data.frame(rows, stringsAsFactors = FALSE,
                        optional = is.null(colnames(rows)))
  if (is.null(colnames(rows)) || all(names(rows) == "")) {
    if (ncol(rows) != length(names)) {
      kestrune_stop("`", arg, "` has ", ncol(rows), " unnamed columns ",
                    "but the model has ", length(names), " predictors.")
    }
    names(rows) <- names
  }
  check_columns(rows, names, arg)
  rows[names]
}

# The columns `wanted` (the predictors, or the columns a wrapper's
# preprocessing starts from) are all among those of `rows`.
check_columns <- function(rows, wanted, arg, what = "predictor") {
  missing <- setdiff(wanted, names(rows))
  if (length(missing) > 0L) {
    kestrune_stop("`", arg, "` lacks ", what, " columns: ",
                  name_list(missing), ".")
  }
}

# Predictors of a formula fit, built from its terms as the fit built them
# (the response, if present, is dropped).
terms_columns <- function(rows, predictors, arg) {
  rows <- as.data.frame(rows, stringsAsFactors = FALSE)
  terms <- stats::delete.response(predictors$terms)
  check_columns(rows, all.vars(terms), arg)
  for (name in intersect(all.vars(terms), names(rows))) {
    if (!is.atomic(rows[[name]]) || !is.null(dim(rows[[name]]))) {
      kestrune_stop("`", arg, "` column `", name, "` is ",
                    describe_kind(class(rows[[name]])[1L]), ", which the ",
                    "model's formula does not take; pass plain columns.")
    }
  }
  frame <- tryCatch(
    stats::model.frame(terms, rows, na.action = stats::na.pass),
    error = function(e) {
      kestrune_stop("`", arg, "` does not go through the model's ",
                    "formula: ", conditionMessage(e), ".")
    })
  names <- predictors$names
  if (!all(names %in% names(frame))) {
    kestrune_stop("`", arg, "` does not give the model's predictors ",
                  name_list(setdiff(names, names(frame))), ".")
  }
  frame <- frame[names]
  attr(frame, "terms") <- NULL
  keep_row_names(frame, rows)
}

# `to` with the row names of `from` as `from` stores them, so that automatic
# row names stay automatic (not spelt out as "1", "2", ...).
keep_row_names <- function(to, from) {
  attr(to, "row.names") <- .row_names_info(from, type = 0L)
  to
}

# The kind of a column as the models see it.
column_kind <- function(v, fitted) {
  if (is.ordered(v)) return("ordered")
  if (is.factor(v)) return("factor")
  if (is.character(v) && fitted != "numeric") return(fitted)
  if (is.numeric(v) || is.logical(v) || inherits(v, c("Date", "POSIXt",
                                                      "difftime"))) {
    return("numeric")
  }
  class(v)[1L]
}

describe_kind <- function(kind) {
  switch(kind, numeric = "numeric", factor = "a factor",
         ordered = "an ordered factor", paste("of class", kind))
}

# Codes of column `j`: its numbers, or the fit's level codes matched by
# name. `x` is the column to show in results (factors with the fit's
# levels), NULL to keep it as given.
code_column <- function(v, j, predictors, arg) {
  name <- predictors$names[j]
  kind <- predictors$kind[j]
  if (is.factor(v) && !valid_factor_codes(v)) {
    kestrune_stop("`", arg, "` column `", name, "` is a damaged ",
                  "factor: its codes must lie between 1 and its number of ",
                  "levels. Make it again with factor().")
  }
  if (name %in% predictors$by_position && is.ordered(v)) {
    # the fit took this ordered factor by its codes alone
    return(list(codes = as.double(as.integer(v)), x = NULL))
  }
  got <- column_kind(v, kind)
  if (isTRUE(predictors$any_factor) && kind != "numeric" &&
      got %in% c("factor", "ordered")) {
    got <- kind
  }
  if (!identical(got, kind)) {
    kestrune_stop("`", arg, "` column `", name, "` is ",
                  describe_kind(got), " but the model was fitted on ",
                  describe_kind(kind), ".")
  }
  if (kind == "numeric") {
    return(list(codes = as.double(unclass(v)), x = NULL))
  }
  levels <- predictors$levels[[j]]
  matched <- match_levels(v, levels)
  code <- matched$code
  unknown <- if (anyNA(code)) matched$unknown()
  shown_levels <- levels
  if (any(unknown)) {
    unseen <- matched$unseen(unknown)
    if (!isTRUE(predictors$unseen_past)) {
      kestrune_stop("`", arg, "` column `", name, "` has levels unknown ",
                    "to the model: ", value_list(unseen), ". The model's ",
                    "predict() refuses them too; pass rows with the levels ",
                    "it was fitted on.")
    }
    # The code past the known ones, as the fit takes them.
    code[unknown] <- length(levels) + 1L
    shown_levels <- c(levels, unseen)
  }
  codes <- if (predictors$zero_based[j]) code - 1 else as.double(code)
  list(codes = codes,
       x = matched$factor(shown_levels, ordered = kind == "ordered",
                          code = if (!any(unknown)) code))
}

# Whether every code of factor `v` that is not missing names one of its
# levels. tabulate() takes the codes as they are and counts only those
# in 1..levels.
valid_factor_codes <- function(v) {
  missing <- if (anyNA(v)) sum(is.na(v)) else 0
  sum(tabulate(v, length(levels(v)))) + missing == length(v)
}

# The values of `v` (a factor, or values taken as level names) matched to
# `levels` by name: `code`, each value's position in `levels` (NA where it
# is missing or not one of them); `unknown()`, whether each value is one
# not in `levels` (NULL when none is); `unseen(at)`, the names of the
# values at `at` in order of first appearance; and `factor(levels, ordered,
# code)`, `v` as a factor of those levels, as factor() makes it of the
# values' names (`code`: the values' codes in those levels, when the
# caller has them). A factor is matched level by level, without a name per
# value, and one that has those levels already comes back as it is.
match_levels <- function(v, levels) {
  if (!is.factor(v)) {
    values <- as.character(v)
    code <- match(values, levels)
    return(list(
      code = code,
      unknown = function() is.na(code) & !is.na(values),
      unseen = function(at) unique(values[at]),
      factor = function(levels, ordered, code = NULL) {
        factor(values, levels = levels, ordered = ordered)
      }))
  }
  given <- levels(v)
  in_fit <- match(given, levels)
  # a factor as an index counts by its codes, without a copy of them
  list(
    code = in_fit[v],
    unknown = function() {
      unknown_level <- is.na(in_fit) & !is.na(given)
      if (!any(unknown_level)) return(NULL)
      unknown <- unknown_level[v]
      unknown[is.na(unknown)] <- FALSE
      unknown
    },
    unseen = function(at) given[unique(as.integer(v)[at])],
    factor = function(levels, ordered, code = NULL) {
      class <- c(if (ordered) "ordered", "factor")
      if (identical(given, levels) && identical(class(v), class) &&
          length(attributes(v)) == 2L) {
        return(v)
      }
      if (is.null(code)) code <- match(given, levels)[v]
      structure(code, levels = levels, class = class)
    })
}

#' Match the rows given as training rows to the rows of the fit
#'
#' @param data the rows given.
#' @param fit what the fit kept of its rows: `n` (rows), `dropped` (rows its
#'   na.action dropped from the data it was given, or NULL), `row_names`
#'   (NULL when not kept or automatic), `response` (the stored response, or
#'   NULL) and `response_name` (its column in `data`, or NULL).
#' @return `data` with the fit's rows in the fit's order, and the attribute
#'   "given_order": positions of the fit's rows in the order given (NULL when
#'   that is the fit's order).
#' @noRd
check_training_rows <- function(data, fit, oob) {
  if (is.null(dim(data)) || length(dim(data)) != 2L) {
    kestrune_stop("`data` must be a data frame or a matrix.")
  }
  if (!is.null(fit$dropped) && nrow(data) == fit$n + length(fit$dropped)) {
    data <- data[-as.integer(fit$dropped), , drop = FALSE]
  }
  if (nrow(data) != fit$n) {
    kestrune_stop("`data` has ", nrow(data), " rows but the model was ",
                  "fitted on ", fit$n, ".",
                  if (oob) paste0(" `data` takes the training rows; to ",
                                  "explain other rows, pass them as ",
                                  "`newdata =`."))
  }
  given_order <- NULL
  names <- if (is.data.frame(data)) {
    if (.row_names_info(data) > 0L) row.names(data)
  } else {
    rownames(data)
  }
  if (!is.null(fit$row_names) && !is.null(names) &&
      !identical(names, fit$row_names)) {
    at <- match(fit$row_names, names)
    if (anyNA(at) || anyDuplicated(names)) {
      kestrune_stop("the row names of `data` are not those of the rows ",
                    "the model was fitted on (for example `",
                    setdiff(names, fit$row_names)[1L], "`); pass those rows.")
    }
    data <- data[at, , drop = FALSE]
    given_order <- match(names, fit$row_names)
  }
  check_training_response(data, fit)
  # attr<-, not structure(), which would reset every attribute and so spell
  # out automatic row names
  attr(data, "given_order") <- given_order
  data
}

# The response of `data`, where it has one, must be the response the fit
# kept: its column, or for a formula whose response is an expression
# (`log(y) ~ .`), that expression evaluated on `data` as the fit did.
check_training_response <- function(data, fit) {
  if (is.null(fit$response)) return(invisible())
  if (!is.null(fit$response_expr)) {
    if (!all(all.vars(fit$response_expr) %in% colnames(data))) {
      return(invisible())
    }
    given <- response_of_rows(data, fit$response_expr, fit$response_env,
                              "data")
    what <- paste0("the response `", deparse1(fit$response_expr),
                   "` of `data`")
  } else {
    name <- fit$response_name
    if (is.null(name) || !name %in% colnames(data)) return(invisible())
    given <- if (is.data.frame(data)) data[[name]] else data[, name]
    what <- paste0("`data$", name, "`")
  }
  differ <- responses_differ(given, fit$response)
  if (any(differ)) {
    kestrune_stop(what, " differs from the response the ",
                  "model was fitted on in ", sum(differ), " of ",
                  length(differ), " rows; pass the rows the model was ",
                  "fitted on, in the order it was given them.")
  }
}

# Whether each value of `given` differs from the stored response `stored`
# (classes by name, numbers beyond rounding); all differ when the lengths
# or kinds do not match.
responses_differ <- function(given, stored) {
  if (length(given) != length(stored)) return(rep(TRUE, length(stored)))
  same <- if (is.factor(stored) || is.character(stored) || is.logical(stored)) {
    as.character(given) == as.character(stored)
  } else if (is.numeric(given)) {
    abs(given - stored) <= 1e-12 * pmax(1, abs(stored))
  } else {
    rep(FALSE, length(stored))
  }
  same[is.na(same)] <- FALSE
  !same
}

# The response expression of a formula fit (`log(y + 20)` of
# `log(y + 20) ~ .`) evaluated on the rows, with `env` (the formula's
# environment) for the functions it calls, as model.frame() evaluated it.
response_of_rows <- function(rows, expr, env, arg) {
  rows <- as.data.frame(rows, stringsAsFactors = FALSE)
  value <- tryCatch(eval(expr, rows, env), error = function(e) {
    kestrune_stop("the model's response `", deparse1(expr), "` cannot ",
                  "be worked out from `", arg, "`: ", conditionMessage(e),
                  "; pass the response as the model saw it as `y`.")
  })
  if (!is.atomic(value) || length(value) != nrow(rows)) {
    kestrune_stop("the model's response `", deparse1(expr), "` does ",
                  "not give one value per row of `", arg, "`; pass the ",
                  "response as the model saw it as `y`.")
  }
  value
}

# One 0/1 column per class for the training response `y`.
class_indicators <- function(y, classes, n_fit, arg) {
  if (length(y) != n_fit) {
    kestrune_stop("`", arg, "` has ", length(y), " values but the ",
                  "model was fitted on ", n_fit, ".")
  }
  code <- match(as.character(y), classes)
  if (anyNA(code)) {
    unknown <- unique(as.character(y)[is.na(code)])
    kestrune_stop("`", arg, "` has values that are not classes of the ",
                  "model: ", value_list(unknown), ".")
  }
  1 * outer(code, seq_along(classes), "==")
}
