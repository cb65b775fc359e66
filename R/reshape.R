# Reshaping node tables for the engine, and node values from the training
# draws. Internal; pure functions of their arguments.
#
# The engine's category code has bits for the level codes 0 to 30 only, and
# the engine cannot route a missing value. Both limits are lifted here by
# handing the engine other columns and other nodes than the fit's, such that
# every predictor's contributions stay exact: each engine column belongs to
# one predictor, every increment the engine credits to an engine column is
# an increment between two nodes of the fit's path that the fit credits to
# that same predictor, and summing a predictor's engine columns
# (collapse_columns()) gives its contributions. Node values of inserted
# nodes do not matter: every increment between the fit's parent and child
# goes to the same predictor, so they telescope.
#
# Terms used below:
# * node tables: a list with the six N x n_trees engine tables
#   `left_child`, `right_child`, `node_kind` (-3 = split), `split_point`,
#   `node_value`, `split_var` (0-based rows and columns), oriented as the
#   engine reads them: at a categorical split a level whose bit is set goes
#   to `left_child` (the ranger converter has already swapped ranger's
#   partition children). Children come after their parent in every column,
#   and reshaping keeps it so, renumbering each tree's nodes as needed.
# * coded features: the n x p double matrix the converters make (one
#   column per predictor): numeric values and threshold codes, or 0-based
#   level codes of categorical (bit-set) predictors; NA where the value is
#   missing.
# * layout: how the engine columns derive from the coded features, a list
#   of vectors with one entry per engine column:
#   - `source`: the 1-based column of the coded features (= the predictor)
#     it is made from; also the map from engine columns back to predictors.
#   - `na_value`: what a missing value becomes (NA_real_: stays missing,
#     which the forest arrays refuse).
#   - `offset`, `width`: for a slice of a wide categorical predictor, the
#     level codes offset .. offset + width - 1 (after `na_value`) become
#     0 .. width - 1 and every other code becomes `width`, a code whose bit
#     no split point sets; `width` is Inf for a column taken as it is.
#   - `category_counts`: the engine's category count of the column (1 =
#     threshold; at most 31 for a categorical column).
#   - `names`: column names, the predictor's name for its first column.
#   reshape_features(features, layout) applies it to any batch of coded rows
#   (training rows and new rows alike) and gives the engine's feature
#   matrix; collapse_columns(m, layout) sums the columns of a rows x engine
#   columns matrix back to rows x predictors.
# * reshaped forest: list(tables = node tables, layout = layout).
#
# Functions:
# * reshape_forest(tables, category_counts, names, missing_child = NULL,
#   missing_values = FALSE): the one call a converter makes. Starts from
#   the identity layout (one engine column per predictor), applies
#   reshape_missing_branches() when `missing_values` is TRUE (a ranger fit
#   that routes missing values; `missing_child` its third child vector as
#   an N x n_trees table of 0-based node rows, 0 or -1 where the node has
#   none, or NULL when the fit keeps none), then reshape_wide_factors().
#   Returns the reshaped forest; with neither needed, the tables unchanged
#   and the identity layout.
# * reshape_missing_branches(reshaped, missing_child): routes missing
#   values as ranger (0.18.0) does. At a threshold split a missing value
#   goes to the node's missing-value child, or left when it has none: the
#   predictor's column codes a missing value as -Inf (always left), and a
#   second engine column of the same predictor codes it as +Inf (always
#   right); nodes whose missing values go right test that second column. At
#   a partition split a missing value goes to the missing-value child, or
#   where the first level goes when there is none: the predictor gains a
#   level code for "missing" (its number of levels), whose bit each split
#   point sets exactly when missing values go to `left_child`. No node is
#   added.
# * reshape_wide_factors(reshaped): every categorical engine column with
#   more than 31 level codes becomes slices of 30 codes each (randomForest
#   allows 53 levels, ranger partitions more). A split on it becomes a chain
#   of nodes, one per slice with a bit set, each testing its slice's column
#   with that slice of the bit set: a set bit sends the row to the split's
#   left child, else the row goes on down the chain, and from the last link
#   to the split's right child. The chain's first node takes the split's
#   place; the others get new rows right after it. Inserted nodes carry the
#   split's node value.
# * forest_node_values(tables, features, bag_counts, responses): every
#   node's in-bag value for every output in one pass, as the engine would
#   recompute them: the mean response of the in-bag draws that reach the
#   node (a row drawn c times counts c times), +0.0 for a node that no draw
#   reaches. `features` is the engine feature matrix of the training rows,
#   `bag_counts` their n x n_trees draw counts (only positive counts are
#   draws), `responses` an n x K double matrix (the regression response, or
#   one 0/1 column per class). Returns a double array N x n_trees x K;
#   `[, , k]` is the `node_value` table of output k, for the engine with
#   `recompute_node_values = FALSE`.
