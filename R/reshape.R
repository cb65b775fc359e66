# Reshaping node tables for the engine, node values from the training
# draws, and every crossing between engine columns and predictors. Internal;
# the functions change none of their arguments (draw_leaves() walks the
# trees with the engine into a matrix of its own).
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
#   and `predictors`: the names of the coded feature columns.
#   reshape_features(features, layout) applies it to any batch of coded rows
#   (training rows and new rows alike) and gives the engine's feature
#   matrix; collapse_columns(m, layout) sums the columns of a rows x engine
#   columns matrix (or rows x engine columns x outputs array) back to one
#   column per predictor, named by `predictors`.
# * reshaped forest: a list with `tables` (the node tables to hand the
#   engine), `layout`, `origin` (integer matrix shaped like the tables: the
#   0-based row in the fit's tables that each row stands for, the split's
#   row for the links of a chain, -1 for rows that stand for no node),
#   `fit_links` (`left_child`, `right_child`, `node_kind` of the fit's
#   tables, for adding node values up the fit's own trees) and `chained`
#   (TRUE when wide-factor chains were inserted).
# * Node values: a chain's links all lead to the split's left child, so the
#   reshaped tables are not a tree, and the engine's recompute mode (which
#   takes a node's draws from the one parent it came through) is exact only
#   when `chained` is FALSE. Every reshaped forest is exact in stored mode
#   with the values of forest_node_values(); so is a forest reshaped for
#   missing values alone in either mode (it gets no new nodes).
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
#   where the first level (code 0) goes when there is none: a missing value
#   is coded 0, unless a split of the predictor has a missing-value child
#   where code 0 does not go; then the predictor gains a level code for
#   "missing" (its number of levels, at most 52), whose bit each split point
#   sets exactly when missing values go to `left_child`. No node is added.
# * reshape_wide_factors(reshaped): every categorical engine column with
#   more than 31 level codes becomes slices of 30 codes each (randomForest
#   allows 53 levels, ranger partitions more). A split on it becomes a chain
#   of nodes, one per slice with a bit set, each testing its slice's column
#   with that slice of the bit set: a set bit sends the row to the split's
#   left child, else the row goes on down the chain, and from the last link
#   to the split's right child. The chain's first node takes the split's
#   place; the others get new rows right after it. Inserted nodes carry the
#   split's node value.
# * forest_node_values(reshaped, features, bag_counts, responses): every
#   node's in-bag value for every output, tree by tree, as the engine would
#   recompute them on the fit's own trees: the mean response of the in-bag
#   draws that reach the node (a row drawn c times counts c times), +0.0 for
#   a node that no draw reaches. `reshaped` is a reshaped forest (for a
#   forest that needs no reshaping, reshape_forest()'s identity result);
#   `features` the engine feature matrix of the training rows (from
#   reshape_features()), `bag_counts` their n x n_trees draw counts (only
#   positive counts are draws), `responses` an n x K double matrix (the
#   regression response, or one 0/1 column per class). Rows are routed by
#   the engine itself, one call per tree, and the sums added up the fit's
#   trees. Returns a list of K double matrices shaped like the reshaped
#   tables (the links of a chain get their split's value): the `node_value`
#   table of each output, for the engine with
#   `recompute_node_values = FALSE`. Optional: `leaves`, draw_leaves() of
#   these tables, rows and counts, when the caller has them already; and
#   `leaf_values`, a list with one entry per output, NULL (the sums of the
#   response) or a function of a tree's number that gives its column, in the
#   fit's layout, of the fit's own value at each of its leaves (NA
#   elsewhere): the sum at a leaf is then the number of
#   draws there times that value (equal to the response's sum when the
#   value is the mean the fit stores, to rounding; the caller checks that
#   it is, see check_leaf_means()), and that output's response is not read.

# The layout of a forest whose engine columns are its coded feature columns,
# `names` their predictor names.
identity_layout <- function(category_counts, names) {
  p <- length(category_counts)
  list(source = seq_len(p), na_value = rep(NA_real_, p), offset = rep(0, p),
       width = rep(Inf, p), category_counts = as.integer(category_counts),
       names = as.character(names), predictors = as.character(names))
}

# Appends one engine column per entry of `at` (engine columns, 1-based) to
# `layout`, copies of those columns with the fields in `...` changed.
# Returns the layout; the new columns are the last length(at).
add_columns <- function(layout, at, ...) {
  changes <- list(...)
  for (field in c("source", "na_value", "offset", "width", "category_counts",
                  "names")) {
    new <- if (is.null(changes[[field]])) layout[[field]][at] else
      rep_len(changes[[field]], length(at))
    layout[[field]] <- c(layout[[field]], new)
  }
  layout$category_counts <- as.integer(layout$category_counts)
  layout
}

reshape_forest <- function(tables, category_counts, names,
                           missing_child = NULL, missing_values = FALSE) {
  reshaped <- list(tables = tables,
                   layout = identity_layout(category_counts, names),
                   origin = row(tables$node_kind) - 1L,
                   fit_links = tables[c("left_child", "right_child",
                                        "node_kind")],
                   chained = FALSE)
  if (isTRUE(missing_values)) {
    reshaped <- reshape_missing_branches(reshaped, missing_child)
  }
  reshape_wide_factors(reshaped)
}

reshape_missing_branches <- function(reshaped, missing_child = NULL) {
  tables <- reshaped$tables
  layout <- reshaped$layout
  if (any(is.finite(layout$width)) || any(!is.na(layout$na_value))) {
    stop("reshape_missing_branches() takes the identity layout")
  }
  split <- tables$node_kind == -3L
  column <- tables$split_var + 1L
  categorical <- layout$category_counts != 1L
  on_categorical <- split & categorical[pmax(column, 1L)]
  goes_left <- missing_goes_left(tables, missing_child, on_categorical)

  # Categorical columns: a missing value is taken as level 0, which is where
  # a split without a missing-value child sends it. A column with a split
  # whose missing-value child is not where level 0 goes gets one more level
  # code instead, "missing", whose bit is set where missing values go left.
  layout$na_value[categorical] <- 0
  level_0_left <- tables$split_point %% 2 >= 1
  own_level <- on_categorical & goes_left != level_0_left
  own <- unique(column[own_level])
  n_levels <- layout$category_counts
  if (any(n_levels[own] >= 53L)) {
    model_stop("`model` has missing-value branches on a factor of ",
               max(n_levels[own]), " levels, which is not supported (at most ",
               "52 levels).")
  }
  layout$na_value[own] <- n_levels[own]
  layout$category_counts[own] <- n_levels[own] + 1L
  set_bit <- on_categorical & goes_left & column %in% own
  tables$split_point[set_bit] <- tables$split_point[set_bit] +
    2^n_levels[column[set_bit]]

  # Threshold columns: missing values low (always left); a second column of
  # the same predictor with missing values high for the splits that send
  # them right.
  layout$na_value[!categorical] <- -Inf
  goes_right <- split & !on_categorical & !goes_left
  high <- sort(unique(column[goes_right]))
  if (length(high) > 0L) {
    first_new <- length(layout$source) + 1L
    layout <- add_columns(layout, high, na_value = Inf,
                          names = paste0(layout$names[high], " (missing high)"))
    to <- match(column[goes_right], high) + first_new - 1L
    tables$split_var[goes_right] <- to - 1L
  }

  reshaped$tables <- tables
  reshaped$layout <- layout
  reshaped
}

# Whether each split sends missing values to its left child: to its
# missing-value child when it has one, else left at a threshold split and
# where level 0 goes at a categorical one.
missing_goes_left <- function(tables, missing_child, on_categorical) {
  split <- tables$node_kind == -3L
  goes_left <- split
  goes_left[on_categorical] <- tables$split_point[on_categorical] %% 2 >= 1
  if (is.null(missing_child)) return(goes_left)
  has_child <- split & missing_child > 0L
  to_left <- missing_child == tables$left_child
  to_right <- missing_child == tables$right_child
  if (any(has_child & !to_left & !to_right)) {
    model_stop("`model` sends missing values at a split to a node that is ",
               "neither of its two children, which is not supported.")
  }
  goes_left[has_child] <- to_left[has_child]
  goes_left
}

# Level codes per slice of a wide categorical column.
slice_width <- 30L

reshape_wide_factors <- function(reshaped) {
  layout <- reshaped$layout
  wide <- which(layout$category_counts > 31L)
  if (length(wide) == 0L) return(reshaped)
  if (any(is.finite(layout$width[wide]))) {
    stop("reshape_wide_factors(): a column is sliced already")
  }
  # slice_col[j, g + 1]: engine column (1-based) of slice g of column j; the
  # first slice keeps the column's place, the others are appended.
  n_slices <- ceiling(layout$category_counts / slice_width)
  slice_col <- matrix(NA_integer_, length(layout$source), max(n_slices[wide]))
  slice_col[wide, 1L] <- wide
  n_levels <- layout$category_counts
  for (j in wide) {
    g <- seq_len(n_slices[j]) - 1L
    width <- pmin(slice_width, n_levels[j] - slice_width * g)
    if (n_slices[j] > 1L) {
      first_new <- length(layout$source) + 1L
      rest <- g[-1L]
      layout <- add_columns(layout, rep(j, length(rest)),
                            offset = slice_width * rest, width = width[-1L],
                            category_counts = width[-1L] + 1L,
                            names = paste0(layout$names[j], "[", rest + 1L, "]"))
      slice_col[j, rest + 1L] <- first_new + seq_along(rest) - 1L
    }
    layout$offset[j] <- 0
    layout$width[j] <- width[1L]
    layout$category_counts[j] <- width[1L] + 1L
  }
  chained <- chain_wide_splits(reshaped$tables, slice_col, layout)
  reshaped$tables <- chained$tables
  reshaped$origin <- chained$origin
  reshaped$layout <- layout
  reshaped$chained <- TRUE
  reshaped
}

# Replaces every split on a sliced column by a chain of splits on its
# slices (see reshape_wide_factors()), renumbering each tree's nodes so that
# the chain follows the split's own row and children still come after their
# parents.
chain_wide_splits <- function(tables, slice_col, layout) {
  n_nodes <- nrow(tables$node_kind)
  n_trees <- ncol(tables$node_kind)
  split <- tables$node_kind == -3L
  links <- chain_links(tables, slice_col, layout)

  # New rows: every node moves down by the links added above it in its tree.
  n_links <- tabulate(links$node, n_nodes * n_trees)
  extra <- matrix(pmax(n_links - 1L, 0L), n_nodes, n_trees)
  shift <- apply(extra, 2L, cumsum) - extra
  dim(shift) <- dim(extra)
  new_row <- row(extra) - 1L + shift
  n_new <- n_nodes + max(colSums(extra))
  tree <- col(extra)
  # linear index into the new tables (a plain vector: a two-column matrix
  # would index by row and column)
  place <- as.vector(new_row + 1L + n_new * (tree - 1L))

  moved <- function(child) {
    out <- child
    at <- split & child >= 0L
    out[at] <- new_row[cbind(child[at] + 1L, tree[at])]
    out
  }
  new_table <- function(m, fill) {
    out <- matrix(fill, n_new, n_trees)
    storage.mode(out) <- storage.mode(m)
    out[place] <- m
    out
  }
  left <- moved(tables$left_child)
  right <- moved(tables$right_child)
  result <- list(
    left_child = new_table(left, -1L), right_child = new_table(right, -1L),
    node_kind = new_table(tables$node_kind, -1L),
    split_point = new_table(tables$split_point, 0),
    node_value = new_table(tables$node_value, 0),
    split_var = new_table(tables$split_var, -1L)
  )

  # The links: the i-th link of a split sits i rows below it, sends a set
  # bit to the split's left child and the rest on to the next link, the
  # last one to the split's right child.
  node <- links$node
  i <- sequence(n_links[n_links > 0L]) - 1L
  last <- i == n_links[node] - 1L
  at <- place[node] + i
  result$node_kind[at] <- -3L
  result$split_var[at] <- links$column - 1L
  result$split_point[at] <- links$bits
  result$node_value[at] <- tables$node_value[node]
  result$left_child[at] <- left[node]
  result$right_child[at] <- ifelse(last, right[node], new_row[node] + i + 1L)
  # The fit's row of every new row (a link stands for its split); -1 for
  # rows past a tree's end.
  origin <- matrix(-1L, n_new, n_trees)
  origin[place] <- row(extra) - 1L
  origin[at] <- row(extra)[node] - 1L
  list(tables = result, origin = origin)
}

# The links of the chains, in node order and, within a split, slice order:
# one per split on a sliced column and slice whose part of the bit set is
# not empty; a split with no bit set keeps one link (sending all rows
# right). Returns `node` (linear index of the split into the tables),
# `column` (the slice's engine column, 1-based) and `bits` (its bit set).
chain_links <- function(tables, slice_col, layout) {
  column <- tables$split_var + 1L
  on_wide <- which(tables$node_kind == -3L &
                     !is.na(slice_col[pmax(column, 1L), 1L]))
  g <- seq_len(ncol(slice_col)) - 1L
  node <- rep(on_wide, each = length(g))
  slice <- rep(g, length(on_wide))
  link_col <- slice_col[cbind(column[node], slice + 1L)]
  width <- layout$width[pmax(link_col, 1L)]
  bits <- floor(tables$split_point[node] / 2^(slice_width * slice))
  bits <- (bits %% 2^slice_width) %% 2^width
  keep <- !is.na(link_col) & bits > 0
  keep <- keep | (!duplicated(node) & !node %in% node[keep])
  list(node = node[keep], column = link_col[keep], bits = bits[keep])
}

reshape_features <- function(features, layout) {
  out <- features[, layout$source, drop = FALSE]
  for (j in seq_along(layout$source)) {
    na_value <- layout$na_value[j]
    sliced <- is.finite(layout$width[j])
    if (is.na(na_value) && !sliced) next
    x <- out[, j]
    # Missing values coded -Inf go left of every threshold, as -Inf does,
    # but a split on missingness alone (grf's, threshold -Inf) sends them
    # left and every value right: a value of -Inf becomes the lowest
    # finite number, which goes left of every finite threshold as -Inf
    # does and right of that one.
    if (identical(na_value, -Inf)) x[!is.na(x) & x == -Inf] <- -.Machine$double.xmax
    if (!is.na(na_value)) x[is.na(x)] <- na_value
    if (sliced) {
      code <- x - layout$offset[j]
      inside <- !is.na(code) & code >= 0 & code < layout$width[j]
      x <- ifelse(inside, code, ifelse(is.na(code), code, layout$width[j]))
    }
    out[, j] <- x
  }
  dimnames(out) <- list(rownames(features), layout$names)
  out
}

# Sums the engine columns of `m` (rows x engine columns, or rows x engine
# columns x outputs) back to one column per predictor, in the predictors'
# order: each predictor's first column, then its other columns added in
# engine-column order.
collapse_columns <- function(m, layout) {
  source <- layout$source
  first <- match(seq_along(layout$predictors), source)
  extra <- setdiff(seq_along(source), first)
  if (length(dim(m)) == 3L) {
    out <- m[, first, , drop = FALSE]
    for (j in extra) {
      out[, source[j], ] <- out[, source[j], , drop = FALSE] +
        m[, j, , drop = FALSE]
    }
    dimnames(out)[[2L]] <- layout$predictors
    return(out)
  }
  out <- m[, first, drop = FALSE]
  for (j in extra) out[, source[j]] <- out[, source[j]] + m[, j]
  colnames(out) <- layout$predictors
  out
}

forest_node_values <- function(reshaped, features, bag_counts, responses,
                               leaves = NULL, leaf_values = NULL) {
  responses <- as.matrix(responses)
  indicator <- apply(responses, 2L, function(y) all(y == 0 | y == 1))
  # Tree by tree, so that no sums as large as the forest's tables are made,
  # each tree's values put in its column of one table per output, made
  # once in its final shape. The draws of a tree are taken as they are
  # found, when the caller has not found them already.
  values <- reshaped_value_tables(reshaped, ncol(responses))
  garbage <- garbage_counter(node_loop_garbage(reshaped$origin))
  one_tree <- function(t, rows, leaf_rows) {
    means <- tree_node_values(reshaped, t, rows, leaf_rows, bag_counts,
                              responses, leaf_values, indicator)
    garbage(8 * nrow(reshaped$origin) * (2 * length(means) + 6))
    for (k in seq_along(values)) values[[k]][, t] <<- means[[k]]
  }
  if (is.null(leaves)) {
    draw_leaves(reshaped$tables, features, bag_counts,
                reshaped$layout$category_counts, each = one_tree)
  } else {
    for (t in seq_along(leaves$rows)) {
      one_tree(t, leaves$rows[[t]], leaves$leaves[[t]])
    }
  }
  values
}

# The node values of tree `t` for every output (forest_node_values()), in
# the rows of the reshaped tables, from its draws (`rows`, and `leaf_rows`,
# the 0-based reshaped row of each one's leaf): the tree's leaf sums, added
# up its splits, deepest first (a split node's entry becomes the sum of its
# children's), then its means (0 where no draw arrives).
tree_node_values <- function(reshaped, t, rows, leaf_rows, bag_counts,
                             responses, leaf_values, indicator) {
  sums <- tree_leaf_sums(reshaped, t, rows, leaf_rows, bag_counts, responses,
                         leaf_values, indicator)
  for (level in rev(split_levels(tree_links(reshaped, t)))) {
    for (k in seq_along(sums)) {
      sums[[k]][level$at] <- sums[[k]][level$left] + sums[[k]][level$right]
    }
  }
  none <- sums[[1L]] == 0
  means <- lapply(sums[-1L], function(total) {
    v <- total / sums[[1L]]
    v[none] <- 0
    v
  })
  tree_to_reshaped_rows(means, reshaped, t)
}

# `n` tables of 0 in the shape of the reshaped tables, one per output.
reshaped_value_tables <- function(reshaped, n) {
  shape <- dim(reshaped$origin)
  lapply(seq_len(n), function(k) matrix(0, shape[1L], shape[2L]))
}

# The fit's links of tree `t` alone, as N x 1 tables.
tree_links <- function(reshaped, t) {
  lapply(reshaped$fit_links, function(m) m[, t, drop = FALSE])
}

# Values per node of tree `t` of the fit, one vector per output (each over
# the N rows of the fit's tables), in the rows of the reshaped tables, as
# the tree's column of each output's reshaped table; rows that stand for no
# node get 0. The rows are matched once for all outputs.
tree_to_reshaped_rows <- function(values, reshaped, t) {
  origin <- reshaped$origin
  if (nrow(origin) == length(values[[1L]])) return(values)
  at <- origin[, t] + 1L
  at[at < 1L] <- NA_integer_
  gone <- is.na(at)
  lapply(values, function(v) {
    v <- v[at]
    v[gone] <- 0
    v
  })
}

# Per node of tree `t` of the fit (a vector over the N rows of the fit's
# tables): the number of draws at each leaf and each output's sum of their
# responses there (see forest_node_values()); 0 elsewhere.
tree_leaf_sums <- function(reshaped, t, rows, leaf_rows, bag_counts,
                           responses, leaf_values, indicator) {
  n_nodes <- nrow(reshaped$fit_links$node_kind)
  leaf <- reshaped$origin[leaf_rows + 1L, t] + 1L
  weight <- bag_counts[rows, t]
  sums <- rep(list(numeric(n_nodes)), ncol(responses) + 1L)
  sums[[1L]] <- as.double(tabulate(rep.int(leaf, weight), n_nodes))
  # rowsum() gives its groups in ascending order: the leaves draws reach
  reached <- which(tabulate(leaf, n_nodes) > 0L)
  for (k in seq_len(ncol(responses))) {
    if (k <= length(leaf_values) && !is.null(leaf_values[[k]])) {
      # the fit's own leaf mean times the draws there
      sums[[k + 1L]][reached] <- sums[[1L]][reached] *
        leaf_values[[k]](t)[reached]
      next
    }
    y <- responses[rows, k]
    if (indicator[k]) {
      # a class indicator: its sum is a count
      one <- y == 1
      sums[[k + 1L]] <- as.double(tabulate(rep.int(leaf[one], weight[one]),
                                           n_nodes))
    } else {
      sums[[k + 1L]][reached] <- rowsum(weight * y, leaf, reorder = TRUE)
    }
  }
  sums
}

# The leaf that each in-bag draw reaches, found by the engine itself: the
# trees are laid out with each node's table row as its value, so that a
# row's contributions in a tree add up to the row of its leaf, and each
# tree walks the rows with a positive bag count. Returns two lists with
# one entry per tree: `rows`, the drawn rows (1-based), and `leaves`, the
# 0-based table row of each one's leaf.
# With `each`, a function of a tree's number, its drawn rows and their
# leaves, each tree's draws are handed to it as soon as they are found and
# nothing is kept (NULL is returned): the caller keeps what it needs of a
# tree, and no list of every tree's draws is made.
draw_leaves <- function(tables, features, bag_counts, category_counts,
                        each = NULL) {
  n_rows <- nrow(features)
  n_vars <- ncol(features)
  n_trees <- ncol(tables$node_kind)
  trees <- list(trees = tables)
  native <- list(ptr = lay_out_native(node_tables(trees), category_counts,
                                      NULL, engine_threads()),
                 outputs = 0L, trees = node_tables_named(trees),
                 category_counts = category_counts)
  if (!is.integer(bag_counts)) storage.mode(bag_counts) <- "integer"
  rows <- leaves <- if (is.null(each)) vector("list", n_trees)
  # One matrix serves every tree: the engine adds each tree's leaf rows to
  # it, so a tree's leaves are the growth of the row sums.
  sums <- matrix(0, n_rows, n_vars)
  before <- numeric(n_rows)
  garbage <- garbage_counter(node_loop_garbage(tables$node_kind))
  preparation_steps(n_trees)
  for (t in seq_len(n_trees)) {
    garbage(16 * n_rows)
    call_walk(native, 1L, t, features, bag_counts, NULL, sums, in_bag = TRUE)
    after <- .rowSums(sums, n_rows, n_vars)
    at <- which(bag_counts[, t] > 0L)
    leaf <- as.integer(after[at] - before[at])
    before <- after
    if (is.null(each)) {
      rows[[t]] <- at
      leaves[[t]] <- leaf
    } else {
      each(t, at, leaf)
    }
    preparation_step()
  }
  if (is.null(each)) list(rows = rows, leaves = leaves)
}

# Tables of numbers per node (N x trees, like `links`), each added up the
# trees of `links`: every split node's entry becomes the sum of its
# children's, deepest splits first, all trees at once. The leaves' entries
# are kept, those of split nodes replaced.
sum_up_trees <- function(links, tables) {
  for (level in rev(split_levels(links))) {
    for (k in seq_along(tables)) {
      tables[[k]][level$at] <- tables[[k]][level$left] +
        tables[[k]][level$right]
    }
  }
  tables
}

# The split nodes of the trees of `links`, by depth from the roots down, as
# linear indices (into an N x n_trees table) with those of their children:
# a list of levels, each with `at`, `left` and `right`. Only split nodes are
# indexed, so that no vector as long as the tables is kept.
split_levels <- function(links) {
  n_nodes <- nrow(links$node_kind)
  splits <- which(links$node_kind == -3L)
  offset <- n_nodes * ((splits - 1L) %/% n_nodes)
  left <- links$left_child[splits] + 1L + offset
  right <- links$right_child[splits] + 1L + offset
  rm(offset)
  # position of each node among the split nodes, 0 for the others
  split_at <- integer(length(links$node_kind))
  split_at[splits] <- seq_along(splits)
  roots <- 1L + n_nodes * (seq_len(ncol(links$node_kind)) - 1L)
  frontier <- split_at[roots]
  frontier <- frontier[frontier > 0L]
  levels <- list()
  while (length(frontier) > 0L) {
    levels[[length(levels) + 1L]] <- list(
      at = splits[frontier], left = left[frontier], right = right[frontier])
    children <- split_at[c(left[frontier], right[frontier])]
    frontier <- children[children > 0L]
  }
  levels
}

# The engine's feature matrix of coded rows. A forest whose node tables were
# reshaped (wide factors over several engine columns, columns for missing
# values) keeps its `layout`; otherwise the engine columns are the
# predictors.
engine_features <- function(forest, features) {
  if (is.null(forest$layout)) return(features)
  reshape_features(features, forest$layout)
}

# Sums per engine column back to sums per predictor (see engine_features()):
# of a rows x engine columns matrix, or of a rows x engine columns x outputs
# array.
predictor_contributions <- function(forest, contributions) {
  if (is.null(forest$layout)) return(contributions)
  d <- dim(contributions)
  if (length(d) == 2L) return(collapse_columns(contributions, forest$layout))
  out <- lapply(seq_len(d[3L]), function(k) {
    collapse_columns(matrix(contributions[, , k], d[1L], d[2L]), forest$layout)
  })
  array(unlist(out), c(d[1L], ncol(out[[1L]]), d[3L]))
}
