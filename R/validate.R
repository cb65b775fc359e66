# Checks of a prepared forest before any of it reaches the engine, made once
# per forest. A converter builds the node tables from the model as its
# package documents them, so a failure here means the model object is
# damaged or hand-made; the messages say what is wrong with the model.

#' Check a prepared forest
#' @return `forest`, invisibly.
#' @noRd
validate_forest <- function(forest) {
  damaged <- function(...) {
    kestrune_stop("`model` is damaged: ", ..., ".")
  }
  check_tree_shapes(forest, damaged)
  check_splits(forest, damaged)
  check_bags(forest, damaged)
  invisible(forest)
}

check_tree_shapes <- function(forest, damaged) {
  trees <- forest$trees
  types <- c(left_child = "integer", right_child = "integer",
             node_kind = "integer", split_point = "double",
             split_var = "integer")
  shape <- dim(trees$node_kind)
  if (length(shape) != 2L || shape[2L] != forest$n_trees) {
    damaged("its node tables are not nodes x trees tables")
  }
  tables <- c(trees[names(types)], forest$values)
  want <- c(types, rep("double", length(forest$values)))
  for (i in seq_along(tables)) {
    m <- tables[[i]]
    if (!is.matrix(m) || typeof(m) != want[[i]] || !identical(dim(m), shape)) {
      damaged("its node tables differ in size")
    }
  }
  if (forest$n_trees > 0L && shape[1L] < 1L) damaged("its trees have no nodes")
  counts <- forest$category_counts
  if (length(counts) != forest$n_vars || anyNA(counts) || any(counts < 1L)) {
    damaged("its predictors' level counts do not match its predictors")
  }
  for (v in forest$values) {
    if (anyNA(v[1L, ])) damaged("a tree has no value at its root")
  }
}

# Split nodes: links, variables and category bit sets must be usable.
# Children come after their parent, as every forest package numbers its
# nodes; that also rules out links that lead back into a path. The tables
# are read in one native pass (src/check.cpp), which tells the first of
# these faults, in this order, that any node has: a node without a kind;
# a left link outside its tree (missing, negative or past its last node),
# else one to its node or an earlier one; the same of the right links; a
# predictor the model does not have; a threshold split without a
# threshold; a factor split whose level set is not a whole number in
# [0, 2^31).
check_splits <- function(forest, damaged) {
  fault <- split_fault(forest$trees, forest$category_counts != 1L)
  if (fault == 0L) return(invisible())
  damaged(c("a node of a tree has no kind",
            rep(c("a split node links to a node outside its tree",
                  "a split node links to itself or an earlier node"), 2L),
            "a split node tests a predictor the model does not have",
            "a split node has no threshold",
            "a split on a factor does not say which levels go left")[fault])
}

check_bags <- function(forest, damaged) {
  bag <- forest$bag
  if (is.null(bag)) return(invisible())
  if (!is.matrix(bag) || typeof(bag) != "integer" ||
      ncol(bag) != forest$n_trees) {
    damaged("its in-bag counts are not one column per tree")
  }
  # A tree may draw more rows than there are (ranger's `inbag =` can ask
  # for any counts); the counts only weight each row's share.
  if (anyNA(bag) || (length(bag) > 0L && min(bag) < 0L)) {
    damaged("its in-bag counts are missing or negative")
  }
}
