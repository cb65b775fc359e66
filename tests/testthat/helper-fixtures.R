# Small hand-built forests whose contributions can be read off by hand.

# Tree A, two threshold splits:
#
#   node 0: value 10, x0 <= 5 ? node 1 : node 2
#   node 1: leaf, value 4
#   node 2: value 16, x1 <= 0 ? node 3 : node 4
#   node 3: leaf, value 12
#   node 4: leaf, value 20
tree_a <- function(leaf_kinds = c(0L, -1L, 7L)) {
  list(split_node(0, 5, 1, 2, value = 10),
       leaf_node(4, kind = leaf_kinds[1]),
       split_node(1, 0, 3, 4, value = 16),
       leaf_node(12, kind = leaf_kinds[2]),
       leaf_node(20, kind = leaf_kinds[3]))
}

features_a <- matrix(c(3, 7, 7, 1,
                       9, -1, 1, 1), ncol = 2)

# Rows 0 to 2 are out of bag, row 3 is drawn twice. The paths are
#   row 0 (3, 9):  root -> node 1          col 0: 4 - 10 = -6
#   row 1 (7, -1): root -> node 2 -> node 3 col 0: 16 - 10 = 6, col 1: 12 - 16 = -4
#   row 2 (7, 1):  root -> node 2 -> node 4 col 0: 6, col 1: 20 - 16 = 4
#   row 3: in bag, no credit
forest_a <- function(...) {
  forest_args(list(tree_a()), features_a, bag_counts = c(0L, 0L, 0L, 2L),
              oob_tree_counts = c(1L, 1L, 1L, 1L), ...)
}
expected_a <- matrix(c(-6, 6, 6, 0,
                       0, -4, 4, 0), ncol = 2)

# The same tree in recompute mode, with seven rows:
#
#   row  x0  x1  bag  response
#   0     3   0    0       500   out of bag
#   1     7   1    0       900   out of bag
#   2     2   0    3         1   drawn three times
#   3     4   0    1         7
#   4     8  -5    1        10
#   5     9   5   -1      1000   in neither list
#   6     7  -1    0       300   out of bag
#
# In-bag draws 2, 2, 2, 3, 4: root (1 + 1 + 1 + 7 + 10) / 5 = 4;
# node 1 gets 2, 2, 2, 3: 10 / 4 = 2.5; node 2 gets 4: 10;
# node 3 gets 4: 10; node 4 gets no draw: +0.
#   row 0 -> node 1:          col 0: 2.5 - 4 = -1.5
#   row 1 -> node 2 -> node 4: col 0: 10 - 4 = 6, col 1: 0 - 10 = -10
#   row 6 -> node 2 -> node 3: col 0: 6, col 1: 10 - 10 = 0
# With the stored values below instead (root 1, node 1 2, node 2 3,
# node 3 5, node 4 8):
#   row 0: col 0: 2 - 1 = 1
#   row 1: col 0: 3 - 1 = 2, col 1: 8 - 3 = 5
#   row 6: col 0: 2, col 1: 5 - 3 = 2
features_r <- matrix(c(3, 7, 2, 4, 8, 9, 7,
                       0, 1, 0, 0, -5, 5, -1), ncol = 2)
bag_r <- c(0L, 0L, 3L, 1L, 1L, -1L, 0L)
response_r <- c(500, 900, 1, 7, 10, 1000, 300)

tree_r <- function(values = c(1, 2, 3, 5, 8)) {
  list(split_node(0, 5, 1, 2, value = values[1]),
       leaf_node(values[2]),
       split_node(1, 0, 3, 4, value = values[3]),
       leaf_node(values[4]),
       leaf_node(values[5]))
}

forest_r <- function(recompute = TRUE, values = c(1, 2, 3, 5, 8),
                     bag_counts = bag_r, ...) {
  forest_args(list(tree_r(values)), features_r, bag_counts = bag_counts,
              recompute = recompute, response = response_r,
              oob_tree_counts = rep(1L, 7), ...)
}
expected_r_recompute <- matrix(c(-1.5, 6, 0, 0, 0, 0, 6,
                                 0, -10, 0, 0, 0, 0, 0), ncol = 2)
expected_r_stored <- matrix(c(1, 2, 0, 0, 0, 0, 2,
                              0, 5, 0, 0, 0, 0, 2), ncol = 2)
