# What a model class gives the package: the classes supported, and the
# generics each converter (randomforest.R, which also takes RRF, ranger.R,
# partykit.R, party.R) implements. Another model class adds methods here
# and copies no checks.

supported_class <- function(model) {
  for (cls in c("randomForest", "ranger", "grf", "boosted_regression_forest",
                "RRF", "cforest", "RandomForest")) {
    if (inherits(model, cls)) return(cls)
  }
  kestrune_stop("`model` of class ",
                paste(class(model), collapse = "/"), " is not supported; ",
                "supported: randomForest, ranger, grf, partykit and party ",
                "forests, RRF, and such forests fitted through caret ",
                "(`train`), parsnip (`model_fit`), workflows (`workflow`) or ",
                "mlr3 (`Learner`).")
}

# What a converter tells about its model: the one form every model family
# fills in (describe_model() returns it), read by prepare_model() and the
# steps it calls. Node tables are N x trees matrices in the fit's own
# layout, 0-based (N the nodes of the largest tree).
# * model_class: the class the converter takes ("ranger", "grf", ...).
# * trees: the node tables, list(left_child, right_child, node_kind,
#   split_point, split_var) (see validate_forest() for their codes).
# * tree_sizes: the nodes of each tree.
# * predictors: the row layer's description of the predictors
#   (new_predictors()).
# * category_counts: per predictor, 1 for a threshold split, its level count
#   for a split by sets of levels.
# * classes: NULL for one output (regression), else the labels of the
#   outputs: the classes, or a survival forest's times and "mortality".
# * type: NULL, and the forest is a regression forest without `classes`
#   and a classification one with them; or "survival", or (grf) another
#   word that the forest's print uses.
# * explains: NULL, or what a one-output forest's output is, in words, for
#   the result ("conditional average treatment effect").
# * survival: NULL, or what a survival forest's outputs are (death_times;
#   the outputs a call asks for are filled in by survival_outputs()).
# * values: NULL when the node values come from the training rows (and
#   `values_from_rows` says why in the message that asks for them), else a
#   list of N x trees node-value tables, one per output, or one per
#   statistic when `combine` forms the outputs from several.
# * values_from_rows: words for the message that asks for `data`.
# * combine: NULL for the identity (each table is an output), else the
#   rule of combine.R that forms each output from the statistics.
# * bag: training rows x trees in-bag counts, NULL when the fit keeps none.
# * marked_bag: TRUE when `bag` only marks the rows in bag (1) rather than
#   counting their draws, so that node values are not checked against
#   draw counts.
# * fit: what check_training_rows() holds training rows to: n (the rows),
#   and as the fit keeps them row_names, dropped (rows na.action left out)
#   and response.
# * class_response: NULL, or the rows x classes 0/1 indicators of the
#   training response, for a fit whose converter knows them itself.
# * missing_values, missing_child: whether the fit learnt where missing
#   values go, and the N x trees table of the child they go to (0-based,
#   0 or -1 where a node has none).
# * leaf_values, leaf_classes: what the fit stores at its leaves (values
#   per output; the class each leaf votes for and the vote's weights), which
#   node values found from the training rows must match.
# * random_routes: TRUE when some leaves hold NaN, standing for rows the
#   model's own predict() routes at random.
new_model_description <- function(model_class, trees, tree_sizes, predictors,
                                  category_counts, classes = NULL,
                                  type = NULL, explains = NULL,
                                  survival = NULL, values = NULL,
                                  values_from_rows = "", combine = NULL,
                                  bag = NULL, marked_bag = FALSE, fit = NULL,
                                  class_response = NULL,
                                  missing_values = FALSE,
                                  missing_child = NULL, leaf_values = NULL,
                                  leaf_classes = NULL,
                                  random_routes = FALSE) {
  list(model_class = model_class, trees = trees, tree_sizes = tree_sizes,
       predictors = predictors, category_counts = category_counts,
       classes = classes, type = type, explains = explains,
       survival = survival, values = values,
       values_from_rows = values_from_rows, combine = combine, bag = bag,
       marked_bag = marked_bag, fit = fit, class_response = class_response,
       missing_values = missing_values, missing_child = missing_child,
       leaf_values = leaf_values, leaf_classes = leaf_classes,
       random_routes = random_routes)
}

# Describes a fitted model: its converter fills in new_model_description().
describe_model <- function(model) UseMethod("describe_model")

# The training response of each output: a rows x outputs double matrix, the
# response itself for regression, a 0/1 indicator per class.
training_response <- function(model, desc, data, y) {
  UseMethod("training_response")
}

# The names of the predictors a fit saw, in its order, as its converter
# reads them.
model_predictors <- function(model) UseMethod("model_predictors")

# The training rows of a call: `data` as given for a fit that keeps none of
# its own; a fit that keeps them (grf) gives them, and checks a `data`
# given against them.
model_training_rows <- function(model, data, y) {
  UseMethod("model_training_rows")
}

#' @noRd
#' @export
model_training_rows.default <- function(model, data, y) data

#' @noRd
#' @export
model_predictors.default <- function(model) supported_class(model)

# The category count of each predictor of a fit that splits unordered
# factors by sets of their levels (the bit sets of the engine) and every
# other predictor by thresholds: the level count, or 1.
set_split_counts <- function(predictors) {
  ifelse(predictors$kind == "factor", pmax(lengths(predictors$levels), 1L),
         1L)
}

# Whether leaf values found from the rows given differ from the fit's own
# beyond rounding.
leaf_values_differ <- function(ours, theirs) {
  abs(ours - theirs) > 1e-9 * pmax(1, abs(theirs))
}
