# The one door to the native code: every `.Call` of the package is made
# here, the engine's by call_engine(), on inputs that stored_mode_inputs()
# lays out, so that a change to the engine's arguments touches this file
# alone.

# The engine's arguments but the divisors and the contributions matrix, for
# a walk with stored node values (the engine reads no response): node
# tables (`left_child`, `right_child`, `node_kind`, `split_point`,
# `split_var`), the node values, the rows' engine features, their bag counts
# (0 out of bag and walked, positive in bag and skipped, -1 in neither) and
# the category count of each engine column.
stored_mode_inputs <- function(tables, node_value, features, bag_counts,
                               category_counts) {
  list(
    n_vars = ncol(features), n_obs = nrow(features),
    n_trees = ncol(tables$node_kind), recompute = FALSE,
    features = features, response = numeric(0),
    left_child = tables$left_child, right_child = tables$right_child,
    node_kind = tables$node_kind, split_point = tables$split_point,
    node_value = node_value, split_var = tables$split_var,
    bag_counts = bag_counts, category_counts = category_counts
  )
}

# The engine's inputs for output `k` and one part of the trees (from
# tree_parts()) on a block of rows, without the contributions matrix and the
# divisors. Node values are stored, so the engine reads no response; rows
# with a positive bag count (in bag) are skipped, those with 0 are out of
# bag. New rows (`bag` NULL) are out of bag in every tree.
engine_inputs <- function(forest, part, features, bag, k, store) {
  trees <- part$trees
  stored_mode_inputs(
    part$tables, part$values[[k]], features,
    bag_counts = if (is.null(bag)) zero_bag(nrow(features), length(trees), store) else
      if (length(trees) == forest$n_trees) bag else bag[, trees, drop = FALSE],
    category_counts = forest$category_counts)
}

# All-zero bag counts for `n_rows` rows and `n_trees` trees. The engine
# only reads them, and reads the first n_rows rows of the first n_trees
# columns of a larger matrix as of one of that shape, so one matrix kept
# in `store` serves every call that fits in it: as large as the largest
# calls asked for, while that stays within `most` counts (an engine call
# of new rows has no more than max_pairs_per_call pairs), else of the shape
# asked for. `store` is zero_store, for the session, or an environment
# that lives for one run (see run_store()).
zero_bag <- function(n_rows, n_trees, store, most = max_pairs_per_call) {
  bag <- store$zeros
  if (is.null(bag) || nrow(bag) < n_rows || ncol(bag) < n_trees) {
    store$zeros <- NULL
    shape <- c(max(n_rows, nrow(bag)), max(n_trees, ncol(bag)))
    if (prod(shape) > most) shape <- c(n_rows, n_trees)
    bag <- matrix(0L, shape[1L], shape[2L])
    store$zeros <- bag
  }
  bag
}

# The session's zero bag counts (see zero_bag()): made again for every run,
# they would be the largest arrays most calls on new rows make and then
# drop, and R's full collections, some 0.2 s each with large namespaces
# loaded, would come to free them.
zero_store <- new.env(parent = emptyenv())

# Where a run keeps its zero bag counts: the session's store, or, with
# `options(kestrune.reuse = FALSE)`, one of the run's own, the session's
# being dropped.
run_store <- function() {
  if (flag_option("kestrune.reuse", TRUE)) return(zero_store)
  zero_store$zeros <- NULL
  new.env(parent = emptyenv())
}

# One engine call: adds the trees of `inputs` to `contributions` in place
# and divides its rows by `divisors`.
call_engine <- function(inputs, divisors, contributions) {
  # The forest was validated, so the engine has nothing to refuse; should it
  # all the same, the error still reaches the user as one of this package.
  tryCatch(
    .Call("Kestrune_recTree",
          inputs$n_vars, inputs$n_obs, inputs$n_trees, inputs$recompute,
          inputs$features, inputs$response,
          inputs$left_child, inputs$right_child, inputs$node_kind,
          inputs$split_point, inputs$node_value, inputs$split_var,
          inputs$bag_counts, inputs$category_counts, divisors, contributions,
          PACKAGE = "Kestrune"),
    `C++Error` = function(e) {
      if (is_out_of_memory(e)) stop(e)
      kestrune_stop("feature_contributions", "the native engine failed on ",
                    "this forest (", conditionMessage(e), "); please report ",
                    "it with the model.")
    }
  )
  invisible(contributions)
}

# Hands the memory that the C allocator holds free back to the system
# (with glibc; elsewhere nothing happens). TRUE when it could.
return_free_memory <- function() {
  .Call("Kestrune_release_memory", PACKAGE = "Kestrune")
}

# The content hash of `x` (any R object) as 16 hexadecimal digits: a 64-bit
# hash of the bytes of its vectors, strings, list elements and attributes,
# read in place at memory speed (see content_hash() in src/engine.h).
# Environments count by kind and name only.
content_hash <- function(x) {
  .Call("Kestrune_content_hash", x, PACKAGE = "Kestrune")
}
