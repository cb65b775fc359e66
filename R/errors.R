# Errors of the R layer share one condition class, "kestrune_error", and a
# message that starts with the function's name and names the argument.
kestrune_stop <- function(fun, ...) {
  condition <- structure(
    class = c("kestrune_error", "error", "condition"),
    list(message = paste0(fun, ": ", ...), call = NULL)
  )
  stop(condition)
}

# The errors of feature_contributions() and its converters.
fc_stop <- function(...) kestrune_stop("feature_contributions", ...)

# `a`, `b`, `c`: names quoted for a message.
name_list <- function(x) paste0("`", x, "`", collapse = ", ")

# Runs a model converter. Its own checks raise kestrune errors; any other
# error means that the model, or the rows given with it, is not what a fit
# of its class looks like (a damaged or hand-made object).
with_model_errors <- function(model_class, code) {
  tryCatch(
    code,
    kestrune_error = function(e) stop(e),
    error = function(e) {
      kestrune_stop("feature_contributions", "`model` does not read as a ",
                    model_class, " fit with the rows given: ",
                    conditionMessage(e))
    }
  )
}
