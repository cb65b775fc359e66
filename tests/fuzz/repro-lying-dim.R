# Reproduction: a matrix whose dim attribute promises more elements than the
# vector holds. R code cannot make such an object, but unserialize() of a
# damaged .rds file can, and Kestrune_recTree then indexes past the end of
# the vector (heap read or write out of bounds; under AddressSanitizer it is
# reported at once, without it the call may simply return).
#
#   R_LIBS=<library with Kestrune> Rscript tests/fuzz/repro-lying-dim.R
# Prints, per argument, how the call ended.

lie <- function(x, d) {
  b <- serialize(x, NULL, xdr = TRUE)
  # the dim attribute: INTSXP (13), length 2, then the two dimensions
  pat <- c(as.raw(c(0, 0, 0, 13, 0, 0, 0, 2)),
           writeBin(as.integer(dim(x)), raw(), endian = "big"))
  n <- length(pat)
  at <- which(vapply(seq_len(length(b) - n + 1L),
                     function(i) all(b[i:(i + n - 1L)] == pat), TRUE))
  stopifnot(length(at) == 1L)
  b[(at + 8L):(at + 15L)] <- writeBin(as.integer(d), raw(), endian = "big")
  unserialize(b)
}

# two trees on two variables; each root splits variable 1 at 3.5, so the
# second column of every matrix is read (and of contributions written)
tab <- function(a, b, c) matrix(c(a, b, c, a, b, c), 3L)
args <- list(
  n_vars = 2L, n_obs = 4L, n_trees = 2L, recompute_node_values = FALSE,
  features = cbind(c(1, 2, 4, 5), c(1, 2, 4, 5)), response = c(1, 2, 3, 4),
  left_child = tab(1L, 0L, 0L), right_child = tab(2L, 0L, 0L),
  node_kind = tab(-3L, -1L, -1L), split_point = tab(3.5, 0, 0),
  node_value = tab(2, 1, 3), split_var = tab(1L, 0L, 0L),
  bag_counts = cbind(c(2L, 0L, 2L, 0L), c(0L, 2L, 0L, 2L)), category_counts = c(1L, 1L),
  oob_tree_counts = c(1L, 1L, 1L, 1L), contributions = matrix(0, 4L, 2L)
)
call_with <- function(a) {
  tryCatch({
    .Call("Kestrune_recTree", a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]], a[[7]],
          a[[8]], a[[9]], a[[10]], a[[11]], a[[12]], a[[13]], a[[14]], a[[15]],
          a[[16]], PACKAGE = "Kestrune")
    "returned"
  }, error = function(e) paste("R error:", conditionMessage(e)))
}
loadNamespace("Kestrune")
cat("well-formed:", call_with(args), "\n")
for (nm in c("features", "contributions", "node_kind", "left_child", "node_value")) {
  a <- args
  x <- a[[nm]]
  # the dims claim 100000 times as many rows
  a[[nm]] <- lie(x, c(nrow(x) * 100000L, ncol(x)))
  cat(nm, "with a dim larger than its length:", call_with(a), "\n")
}
