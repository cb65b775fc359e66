# Which output (class, time) and which predictors a picture or a table of
# a result shows: the choice that every picture and interactions() share.

# The output a picture explains, from the user's `class` (classification)
# or `time` (survival): its label, NULL for regression. The one asked for,
# else for classification the predicted class (the one of largest
# probability for the most rows of the result), for survival the middle one
# of the result's times: the same for every picture of a result and for
# interactions(). This is the one place that chooses a picture's output;
# the functions below it take the label as `class`.
picture_output <- function(x, class, time, fun) {
  if (x$model_type == "survival" && is.null(class) && is.null(time)) {
    outputs <- dimnames(x)[[3L]]
    return(outputs[ceiling(length(outputs) / 2)])
  }
  if (!is.null(time) || x$model_type != "classification") {
    return(output_label(x, class, time, fun))
  }
  # a class, or NULL: the importance chart then stacks every class
  class
}

# The class a picture explains (see picture_output(), which all pictures go
# through first; a survival result's output then comes as its label).
picture_class <- function(x, class, fun) {
  if (x$model_type == "regression") {
    contribution_matrix(x, class, fun)
    return(NULL)
  }
  classes <- dimnames(x)[[3L]]
  if (!is.null(class)) {
    return(class_labels(classes, class, fun, single = TRUE))
  }
  if (x$model_type == "survival") return(picture_output(x, NULL, NULL, fun))
  if (length(classes) == 1L) return(classes)
  prediction <- x$prediction
  prediction <- prediction[stats::complete.cases(prediction), , drop = FALSE]
  if (nrow(prediction) == 0L) return(classes[1L])
  votes <- tabulate(max.col(prediction, ties.method = "first"), length(classes))
  classes[which.max(votes)]
}

# The predictors to show: `vars` in order of importance, or the `max_vars`
# most important. `importance` is a named vector (mean |contribution|).
# Returns them with the number of predictors in all.
picture_vars <- function(importance, vars, max_vars, fun = "plot") {
  all_vars <- names(importance)
  ranked <- names(sort(importance, decreasing = TRUE, na.last = TRUE))
  if (is.null(vars)) {
    check_count(max_vars, "max_vars", fun)
    vars <- utils::head(ranked, max_vars)
  } else {
    if (is.numeric(vars)) {
      if (any(is.na(vars) | vars < 1 | vars > length(all_vars))) {
        kestrune_stop(fun, "`vars` numbers must lie in 1..", length(all_vars), ".")
      }
      vars <- all_vars[vars]
    }
    unknown <- setdiff(vars, all_vars)
    if (!is.character(vars) || length(unknown) > 0L) {
      kestrune_stop(fun, "`vars` names no predictors of the result: ",
                    paste(unknown, collapse = ", "), ".")
    }
    vars <- intersect(ranked, vars)
  }
  if (length(vars) == 0L) kestrune_stop(fun, "`vars` selects no predictor.")
  list(shown = vars, total = length(all_vars))
}

check_count <- function(n, name, fun) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != floor(n)) {
    kestrune_stop(fun, "`", name, "` must be one whole number >= 1.")
  }
}

# The contributions to the output labelled `class` (NULL for regression), as
# a rows x predictors matrix.
picture_contributions <- function(x, class, fun) {
  if (x$model_type == "survival") {
    return(contribution_matrix(x, NULL, fun, time = class))
  }
  contribution_matrix(x, class, fun)
}

# Title words for the output labelled `class` of result `x`.
explained_label <- function(class, x = NULL) {
  if (identical(x$model_type, "survival")) {
    return(switch(x$output, chf = paste0("the CHF at t = ", class),
                  log_survival = paste0("log S(t) at t = ", class),
                  survival = paste0("S(t) at t = ", class),
                  mortality = "the mortality"))
  }
  if (is.null(class) && !is.null(x$explains)) return(paste("the", x$explains))
  # outputs that name what they are (a quantile forest's "quantile 0.1")
  if (!is.null(x$explains)) return(paste("the", class))
  if (is.null(class)) "the prediction" else
    paste0("the probability of ", class)
}
