# What a model class gives the package: the classes supported, and the
# generics each converter (randomforest.R, which also takes RRF, ranger.R,
# partykit.R, party.R) implements. Another model class adds methods here
# and copies no checks.

supported_class <- function(model, fun) {
  for (cls in c("randomForest", "ranger", "grf", "boosted_regression_forest",
                "RRF", "cforest", "RandomForest")) {
    if (inherits(model, cls)) return(cls)
  }
  kestrune_stop(fun, "`model` of class ",
                paste(class(model), collapse = "/"), " is not supported; ",
                "supported: randomForest, ranger, grf, partykit and party ",
                "forests, RRF, and such forests fitted through caret ",
                "(`train`), parsnip (`model_fit`), workflows (`workflow`) or ",
                "mlr3 (`Learner`).")
}

# What a converter tells about its model: a list with model_class, type,
# classes, trees (the node tables), tree_sizes, values (stored node values
# per output, or NULL when they come from the training rows, with
# values_from_rows saying why), category_counts, predictors, bag and fit
# (what check_training_rows() checks).
describe_model <- function(model, fun) UseMethod("describe_model")

# The training response of each output: a rows x outputs double matrix, the
# response itself for regression, a 0/1 indicator per class.
training_response <- function(model, desc, data, y, fun) {
  UseMethod("training_response")
}

# The names of the predictors a fit saw, in its order, as its converter
# reads them.
model_predictors <- function(model, fun) UseMethod("model_predictors")

# The training rows of a call: `data` as given for a fit that keeps none of
# its own; a fit that keeps them (grf) gives them, and checks a `data`
# given against them.
model_training_rows <- function(model, data, y, fun) {
  UseMethod("model_training_rows")
}

#' @noRd
#' @export
model_training_rows.default <- function(model, data, y, fun) data

#' @noRd
#' @export
model_predictors.default <- function(model, fun) supported_class(model, fun)

# The category count of each predictor of a fit that splits unordered
# factors by sets of their levels (the bit sets of the engine) and every
# other predictor by thresholds: the level count, or 1.
set_split_counts <- function(predictors) {
  ifelse(predictors$kind == "factor", pmax(lengths(predictors$levels), 1L),
         1L)
}
