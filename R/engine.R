# The one door to the native code: every `.Call` of the package is made
# here. The walks of the package go through the native forest (built once
# per prepared forest, see native_forest()) and call_walk(), on threads;
# the sixteen-argument entry point Kestrune_recTree stays for callers of
# its own, single-threaded.

# Hands the memory that the C allocator holds free back to the system
# (with glibc; elsewhere nothing happens). TRUE when it could.
return_free_memory <- function() {
  .Call("Kestrune_release_memory", PACKAGE = "Kestrune")
}

# The native forest of a prepared forest (see src/walk.h): its trees laid
# out once for the walk on threads, behind an external pointer kept for
# every later call and every copy of the forest (see keep_native()). It is
# built anew when there is none, when it is gone, or when it was not built
# from the very tables the forest holds now (a copy of the forest changed
# since is another object under R's copy-on-modify); node values made
# after it was built (a survival view's) get outputs of their own on its
# trees, which are not kept. Returns list(ptr, outputs), `outputs` being
# the native output of each of the forest's node-value tables.
native_forest <- function(forest, threads = engine_threads()) {
  native <- kept_native(forest)
  outputs <- native_outputs(native, forest)
  if (is.null(outputs)) {
    native <- lay_out_native(node_tables(forest), forest$category_counts,
                             forest$values, threads)
    if (!is.null(native)) keep_native(forest, native)
  } else if (any(outputs < 0L)) {
    native <- native_call("Kestrune_native_outputs", native, forest$values,
                          threads)
  }
  if (is.null(outputs) || any(outputs < 0L)) {
    outputs <- seq_along(forest$values) - 1L
  }
  list(ptr = native, outputs = outputs, trees = node_tables_named(forest),
       values = forest$values, category_counts = forest$category_counts)
}

# A new native forest of `tables` (see node_tables()) with the outputs of
# `values` (NULL: one output, each node's table row), or NULL when a tree
# cannot be laid out: one whose links do not all lead to later rows of
# its tree, or that tests a variable it does not have (no prepared forest
# has such a tree; the engine's own tests make them). Such trees are walked
# from the tables (see walk_tables()), which fails where and as it always
# did.
lay_out_native <- function(tables, category_counts, values, threads) {
  tryCatch(native_call("Kestrune_native_forest", tables, category_counts,
                       values, threads),
           kestrune_error = function(e) NULL)
}

# Where native forests are kept: the forest's `session` environment, which
# every copy of the forest shares, holds a key, and `native_store` the
# pointer under that key. The pointer holds the tables it was built from,
# so it stays out of the forest itself, which would otherwise write them
# twice when it is saved or sent to a worker; the key is dropped from the
# store when the environment is collected, so that the store keeps no
# forest alive. A forest read back from a file (or received by a worker)
# brings its key but not the pointer: in another session the store has no
# such key, in this one the pointer under it was built from other objects,
# and either way it gets a native forest and a key of its own.
native_store <- new.env(parent = emptyenv())

kept_native <- function(forest) {
  session <- forest$session
  key <- if (is.environment(session)) session$native_key
  if (is.character(key) && length(key) == 1L) native_store[[key]]
}

# Keeps `native` for `forest`, under a new key; nothing is kept for a
# forest without a session environment.
keep_native <- function(forest, native) {
  session <- forest$session
  if (!is.environment(session)) return(invisible())
  native_store$count <- (if (is.null(native_store$count)) 0 else
    native_store$count) + 1
  key <- sprintf("native-%.0f", native_store$count)
  assign(key, native, envir = native_store)
  session$native_key <- key
  reg.finalizer(session, native_dropper(key))
  invisible()
}

# The finalizer that drops key `key` from the store; made here, so that it
# keeps no forest or pointer alive.
native_dropper <- function(key) {
  function(e) {
    if (exists(key, envir = native_store, inherits = FALSE)) {
      rm(list = key, envir = native_store)
    }
  }
}

# Whether the native forest kept for `forest` was built from its very node
# tables and node values.
native_is_current <- function(forest) {
  outputs <- native_outputs(kept_native(forest), forest)
  !is.null(outputs) && all(outputs >= 0L)
}

# For each node-value table of `forest`, the output of `native` built from
# that very table (-1 for none); NULL when `native` is none, is gone, or was
# built from other node tables.
native_outputs <- function(native, forest) {
  if (is.null(native)) return(NULL)
  .Call("Kestrune_native_match", native, node_tables(forest),
        forest$category_counts, forest$values, PACKAGE = "Kestrune")
}

# The node tables in the order the native code takes them (the very
# objects, not copies), named, and as the native code takes them.
node_tables_named <- function(forest) {
  forest$trees[c("left_child", "right_child", "node_kind", "split_point",
                 "split_var")]
}

node_tables <- function(forest) unname(node_tables_named(forest))

# One walk of a native forest (from native_forest()) on `threads` threads:
# output `k` of the trees `trees` (consecutive) for the rows of `features`,
# added into `contributions` in place; `bag` NULL (new rows, walked by every
# tree) or the rows' bag counts in every tree of the forest, a row being
# walked by the trees where its count is 0 (out of bag) or, with `in_bag`,
# positive; `divisors` NULL or one count per row, which divides the row
# once the trees are walked.
call_walk <- function(native, k, trees, features, bag, divisors,
                      contributions, in_bag = FALSE,
                      threads = engine_threads()) {
  if (is.null(native$ptr)) {
    return(walk_tables(native, k, trees, features, bag, divisors,
                       contributions, in_bag))
  }
  if (!is.double(features)) storage.mode(features) <- "double"
  if (!is.null(bag) && !is.integer(bag)) storage.mode(bag) <- "integer"
  if (!is.null(divisors)) divisors <- as.integer(divisors)
  first <- if (length(trees)) as.integer(trees[1L] - 1L) else 0L
  native_call("Kestrune_walk", native$ptr, as.integer(native$outputs[k]),
              first, first + length(trees), features, bag, in_bag, divisors,
              contributions, threads)
  invisible(contributions)
}

# What call_walk() does, for a forest without a native one: the engine's
# sixteen-argument entry point on the tables of the trees `trees`, on one
# thread. Its bag counts mark the walked rows 0, the others -1 or
# positive; node values NULL stand for each node's table row.
walk_tables <- function(native, k, trees, features, bag, divisors,
                        contributions, in_bag) {
  n <- nrow(features)
  cut <- function(m) if (length(trees) == ncol(m)) m else m[, trees, drop = FALSE]
  tables <- lapply(native$trees, cut)
  values <- if (!is.null(native$values)) cut(native$values[[k]]) else
    matrix(as.double(seq_len(nrow(tables$node_kind)) - 1L),
           nrow(tables$node_kind), length(trees))
  bag <- if (is.null(bag)) matrix(0L, n, length(trees)) else cut(bag)
  if (in_bag) bag <- (bag > 0L) - 1L
  if (is.null(divisors)) divisors <- rep(1L, n)
  # The forest was validated, so the engine has nothing to refuse; should it
  # all the same, the error still reaches the user as one of this package.
  tryCatch(
    .Call("Kestrune_recTree", ncol(features), n, length(trees), FALSE,
          features, numeric(0), tables$left_child, tables$right_child,
          tables$node_kind, tables$split_point, values, tables$split_var,
          bag, native$category_counts, divisors, contributions,
          PACKAGE = "Kestrune"),
    `C++Error` = function(e) {
      if (is_out_of_memory(e)) stop(e)
      kestrune_stop("the native engine failed on ",
                    "this forest (", conditionMessage(e), "); please report ",
                    "it with the model.")
    }
  )
  invisible(contributions)
}

# A `.Call` of the native forest's entry points. The forest was validated,
# so the native code has nothing to refuse; should it all the same, the
# error still reaches the user as one of this package.
native_call <- function(name, ...) {
  tryCatch(.Call(name, ..., PACKAGE = "Kestrune"), error = function(e) {
    if (is_out_of_memory(e)) stop(e)
    kestrune_stop("the native engine failed on ",
                  "this forest (", conditionMessage(e), "); please report ",
                  "it with the model.")
  })
}

# The first fault of the split nodes of node tables `trees` (of one type
# and size each, as check_tree_shapes() makes sure), with `categorical`
# TRUE for each predictor split on level sets: 0 for none, else its number
# in the order check_splits() tells them (see src/check.cpp).
split_fault <- function(trees, categorical) {
  .Call("Kestrune_check_splits", trees$node_kind, trees$left_child,
        trees$right_child, trees$split_var, trees$split_point, categorical,
        PACKAGE = "Kestrune")
}

# The cores of this machine as the C++ library counts them (0 when it
# cannot tell).
machine_cores <- function() .Call("Kestrune_cores", PACKAGE = "Kestrune")

# The content hash of `x` (any R object) as 16 hexadecimal digits: a 64-bit
# hash of the bytes of its vectors, strings, list elements and attributes,
# read in place at memory speed (see content_hash() in src/engine.h).
# Environments count by kind and name only.
content_hash <- function(x) {
  .Call("Kestrune_content_hash", x, PACKAGE = "Kestrune")
}

# The most row-tree pairs of one engine call. The engine does not look for
# interrupts, so this bounds the time (a fraction of a second) before R can
# act on one, whatever `kestrune.chunk_size` says.
max_pairs_per_call <- 2^22

# The threads of the native walk. A user-facing function takes
# `num.threads` as ranger does: NULL for the default, 0 for every core of
# the machine, else that many threads. The default is, in this order, the
# environment variable R_KESTRUNE_NUM_THREADS, `options(kestrune.num.threads
# = )`, `options(Ncpus = )`, else 2 (ranger reads R_RANGER_NUM_THREADS,
# `ranger.num.threads` and `Ncpus` the same way, checked on ranger 0.18.0).
# The function runs its work under with_threads(), and every walk below
# it takes engine_threads(): no argument is passed down.

thread_store <- new.env(parent = emptyenv())

# `code` run with engine_threads() giving the threads `num.threads` asks
# for.
with_threads <- function(num.threads, code) {
  count <- thread_count(num.threads)
  old <- thread_store$count
  thread_store$count <- count
  on.exit(thread_store$count <- old)
  code
}

# The threads of the walks of the running call: those with_threads() set,
# or the default.
engine_threads <- function() {
  count <- thread_store$count
  if (is.null(count)) thread_count(NULL) else count
}

# The threads that `num.threads` asks for, as one positive integer.
thread_count <- function(num.threads) {
  where <- "`num.threads`"
  if (is.null(num.threads)) {
    from_env <- Sys.getenv("R_KESTRUNE_NUM_THREADS", "")
    if (nzchar(from_env)) {
      where <- "the environment variable R_KESTRUNE_NUM_THREADS"
      num.threads <- suppressWarnings(as.numeric(from_env))
    } else if (!is.null(getOption("kestrune.num.threads"))) {
      where <- "`options(kestrune.num.threads)`"
      num.threads <- getOption("kestrune.num.threads")
    } else if (!is.null(getOption("Ncpus"))) {
      where <- "`options(Ncpus)`"
      num.threads <- getOption("Ncpus")
    } else {
      return(2L)
    }
  }
  if (!is.numeric(num.threads) || length(num.threads) != 1L ||
      is.na(num.threads) || num.threads < 0 ||
      num.threads != round(num.threads) || num.threads > 1024) {
    kestrune_stop(where, " must be one whole number from 0 to 1024 ",
                  "(0 for every core of the machine).")
  }
  if (num.threads == 0) return(max(1L, machine_cores()))
  as.integer(num.threads)
}
