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
check_splits <- function(forest, damaged) {
  trees <- forest$trees
  kind <- trees$node_kind
  if (anyNA(kind)) damaged("a node of a tree has no kind")
  # positions of the split nodes in the nodes x trees tables
  at <- which(kind == -3L)
  if (length(at) == 0L) return(invisible())
  n_nodes <- nrow(kind)
  # Children come after their parent, as every forest package numbers its
  # nodes; that also rules out links that lead back into a path. One test
  # per side (each link ahead of its node, the last within the tree; NA when
  # a link is missing); which of the two fails is told only when one does.
  node_rows <- as.double((at - 1L) %% n_nodes)
  for (side in c("left_child", "right_child")) {
    links <- trees[[side]][at]
    ahead <- min(links - node_rows)
    if (is.na(ahead) || ahead <= 0 || max(links) >= n_nodes) {
      span <- range(links)
      if (anyNA(span) || span[1L] < 0L || span[2L] >= n_nodes) {
        damaged("a split node links to a node outside its tree")
      }
      damaged("a split node links to itself or an earlier node")
    }
  }
  vars <- trees$split_var[at]
  span <- range(vars)
  if (anyNA(span) || span[1L] < 0L || span[2L] >= forest$n_vars) {
    damaged("a split node tests a predictor the model does not have")
  }
  points <- trees$split_point[at]
  categorical <- forest$category_counts != 1L
  if (!any(categorical)) {
    if (anyNA(points)) damaged("a split node has no threshold")
    return(invisible())
  }
  on_categorical <- categorical[vars + 1L]
  if (anyNA(points) && anyNA(points[!on_categorical])) {
    damaged("a split node has no threshold")
  }
  codes <- points[on_categorical]
  if (anyNA(codes) || any(codes != floor(codes)) || any(codes < 0) ||
      any(codes >= 2^31)) {
    damaged("a split on a factor does not say which levels go left")
  }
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
