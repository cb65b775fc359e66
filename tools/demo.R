# A hand-built forest of one tree with two splits, explained by the native
# entry point. Node 0 splits on x1 <= 0.5, node 2 on x2 <= 0.5; the node
# values are 10 (root), 8, 12, 11 and 13.
library(Kestrune)
features <- cbind(x1 = c(0.2, 0.9, 0.9), x2 = c(0.9, 0.1, 0.9))
node_table <- function(...) matrix(c(...), ncol = 1)
contributions <- matrix(0, nrow = 3, ncol = 2, dimnames = list(NULL, colnames(features)))
.Call("Kestrune_recTree",
  2L, 3L, 1L, FALSE,                       # variables, rows, trees, recompute?
  features, numeric(0),                    # data and (unused) response
  node_table(1L, 0L, 3L, 0L, 0L),          # left child (0-based node rows)
  node_table(2L, 0L, 4L, 0L, 0L),          # right child
  node_table(-3L, -1L, -3L, -1L, -1L),     # -3 marks a split node
  node_table(0.5, 0, 0.5, 0, 0),           # split point
  node_table(10, 8, 12, 11, 13),           # node value
  node_table(0L, 0L, 1L, 0L, 0L),          # split variable (0-based column)
  node_table(0L, 0L, 0L),                  # bag counts: all rows out of bag
  c(1L, 1L),                               # 1 = threshold variable
  c(1L, 1L, 1L),                           # trees in which each row was out of bag
  contributions,                           # filled in place
  PACKAGE = "Kestrune")
print(contributions)
