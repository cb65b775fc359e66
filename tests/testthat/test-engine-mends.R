# Inputs outside the data model: the call must end in "index out of bounds"
# (never a crash or a hang), and R must carry on normally afterwards. What
# the contributions matrix holds after such a call is not checked.

# Tree A twice, every row out of bag in both trees.
forest_aa <- function(...) {
  forest_args(list(tree_a(), tree_a()), features_a, bag_counts = rep(0L, 8),
              ...)
}

expect_index_error_then_alive <- function(args, label) {
  e <- engine_error(args)
  expect_s3_class(e, "error")
  if (!is.null(e)) {
    expect_identical(conditionMessage(e), "index out of bounds", label = label)
    expect_identical(class(e), cpp_error_class("Rcpp::index_out_of_bounds"),
                     label = label)
  }
  expect_identical(run_native(forest_a())$contributions, expected_a,
                   label = paste("a sound call after:", label))
}

out_of_model <- list(
  list("a negative left child", function() {
    a <- forest_a(); a$left_child[1, 1] <- -1L; a
  }),
  list("a left child past the node rows", function() {
    a <- forest_a(); a$left_child[1, 1] <- 5L; a
  }),
  list("a negative right child", function() {
    a <- forest_a(); a$right_child[1, 1] <- -7L; a
  }),
  list("a right child of .Machine$integer.max", function() {
    a <- forest_a(); a$right_child[1, 1] <- .Machine$integer.max; a
  }),
  list("a child link past its tree's rows, into the next column", function() {
    a <- forest_aa(); a$right_child[3, 1] <- 5L; a
  }),
  list("a negative split variable", function() {
    a <- forest_a(); a$split_var[1, 1] <- -1L; a
  }),
  list("a split variable past the columns of features", function() {
    a <- forest_a(contributions = matrix(0, 4, 3),
                  category_counts = c(1L, 1L, 1L))
    a$split_var[3, 1] <- 2L
    a
  }),
  list("a split variable past the columns of contributions", function() {
    a <- forest_a(category_counts = c(1L, 1L, 1L))
    a$features <- cbind(features_a, c(0, 0, 0, 0))
    a$split_var[3, 1] <- 2L
    a
  }),
  list("n_trees past the columns of the node tables", function() {
    a <- forest_a(); a$n_trees <- 2L
    a$bag_counts <- cbind(a$bag_counts, a$bag_counts)
    a
  }),
  list("n_trees past the columns of bag_counts", function() {
    a <- forest_aa(); a$bag_counts <- a$bag_counts[, 1, drop = FALSE]; a
  }),
  list("bag_counts with fewer rows than n_obs", function() {
    a <- forest_a(); a$bag_counts <- a$bag_counts[1:3, , drop = FALSE]; a
  }),
  list("bag_counts with fewer rows than n_obs, two trees", function() {
    a <- forest_aa(); a$bag_counts <- a$bag_counts[1:3, , drop = FALSE]; a
  }),
  list("features with fewer rows than n_obs", function() {
    a <- forest_aa(); a$features <- a$features[1:3, , drop = FALSE]; a
  }),
  list("contributions with fewer rows than n_obs", function() {
    a <- forest_aa(); a$contributions <- matrix(0, 3, 2); a
  }),
  list("surplus in-bag draws when recomputing", function() {
    forest_args(list(tree_a()), features_a, bag_counts = c(3L, 2L, 0L, 0L),
                recompute = TRUE, response = c(1, 2, 3, 4))
  }),
  list("a bag count of .Machine$integer.max when recomputing", function() {
    a <- forest_a(recompute = TRUE, response = c(1, 2, 3, 4))
    a$bag_counts[4, 1] <- .Machine$integer.max
    a
  }),
  list("a self-loop at the root", function() {
    a <- forest_a(); a$left_child[1, 1] <- 0L; a
  }),
  list("a self-loop at the root when recomputing", function() {
    a <- forest_a(recompute = TRUE, response = c(1, 2, 3, 4))
    a$left_child[1, 1] <- 0L
    a
  }),
  list("a self-loop below the root", function() {
    a <- forest_a(); a$right_child[3, 1] <- 2L; a
  }),
  list("a two-node cycle", function() {
    a <- forest_a(); a$left_child[3, 1] <- 0L; a
  })
)

# every node table, cut to two rows: node 2 of tree 0 is then past its rows
for (table in c("node_kind", "node_value", "split_var", "split_point",
                "left_child", "right_child")) {
  out_of_model[[length(out_of_model) + 1]] <- list(
    paste(table, "with fewer rows than the nodes"),
    local({
      name <- table
      function() {
        a <- forest_aa()
        a[[name]] <- a[[name]][1:2, , drop = FALSE]
        a
      }
    })
  )
}

# A matrix whose dim attribute promises more elements than it holds. R
# itself makes no such object, but unserialize() of damaged bytes does.
with_lying_dim <- function(m, dims) {
  bytes <- serialize(m, NULL, xdr = TRUE)
  honest <- c(as.raw(c(0, 0, 0, 13, 0, 0, 0, 2)),
              writeBin(as.integer(dim(m)), raw(), endian = "big"))
  n <- length(honest)
  at <- which(vapply(seq_len(length(bytes) - n + 1L),
                     function(i) all(bytes[i:(i + n - 1L)] == honest), TRUE))
  stopifnot(length(at) == 1L)
  bytes[at + 8:15] <- writeBin(as.integer(dims), raw(), endian = "big")
  unserialize(bytes)
}

for (name in c("features", "left_child", "right_child", "node_kind",
               "split_point", "node_value", "split_var", "bag_counts",
               "contributions")) {
  out_of_model[[length(out_of_model) + 1]] <- list(
    paste(name, "whose dimensions promise more than it holds"),
    local({
      arg <- name
      function() {
        a <- forest_aa()
        m <- a[[arg]]
        a[[arg]] <- with_lying_dim(m, c(nrow(m) * 4L, ncol(m) + 3L))
        a
      }
    })
  )
}

test_that("out-of-model indices end in 'index out of bounds'", {
  for (case in out_of_model) {
    expect_index_error_then_alive(case[[2]](), case[[1]])
  }
})

test_that("a bag count of .Machine$integer.max is only in bag in stored mode", {
  args <- forest_a()
  args$bag_counts[4, 1] <- .Machine$integer.max
  expect_identical(run_native(args)$contributions, expected_a)
})

test_that("a negative n_obs is taken as no rows", {
  start <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8), 4, 2)
  for (n_obs in c(-1L, -.Machine$integer.max)) {
    for (recompute in c(FALSE, TRUE)) {
      args <- forest_a(contributions = start, recompute = recompute)
      args$n_obs <- n_obs
      args$oob_tree_counts <- integer(0)
      res <- run_native(args)
      expect_null(res$error)
      expect_identical(res$contributions, start)
    }
  }
})

# Runs `code` with options(warn = 2), restoring the option afterwards.
with_warn_as_error <- function(code) {
  old <- options(warn = 2)
  on.exit(options(old))
  code
}

# Runs `code` and puts the generator state back as it was.
preserving_seed <- function(code) {
  saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    if (is.null(saved)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    } else {
      assign(".Random.seed", saved, envir = globalenv())
    }
  })
  code
}

test_that("an R error during coercion reaches the caller and leaves R sound", {
  args <- forest_a()
  args$n_trees <- 1e10        # its coercion to integer warns
  e <- with_warn_as_error(engine_error(args))
  expect_s3_class(e, "error")
  expect_false(inherits(e, "C++Error"))
  expect_match(conditionMessage(e), "NAs introduced by coercion to integer range",
               fixed = TRUE)
  # without warn = 2 the same call runs, with n_trees NA (no tree)
  expect_warning(res <- run_native(args), "coercion", fixed = TRUE)
  expect_identical(res$contributions, matrix(0, 4, 2))
  # the next calls work
  expect_identical(run_native(forest_a())$contributions, expected_a)

  preserving_seed({
    # each call enters and leaves the generator scope: the state is saved
    # back on the way out, so a missing .Random.seed appears
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
    expect_null(call_engine(forest_a()))
    expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    # and a call in the middle of a stream of draws does not disturb it
    set.seed(99)
    first <- runif(2)
    expect_null(call_engine(forest_a()))
    then <- runif(2)
    set.seed(99)
    expect_identical(c(first, then), runif(4))
  })
})

test_that("a stop() of the user's own does not swallow the engine's errors", {
  # Each case must still raise the engine's own condition, with the message
  # and class it has without the user's stop(); the user's stop() is never
  # called.
  cases <- list(
    list("a failed conversion", local({ a <- forest_a(); a$n_vars <- 1:2; a }),
         "expecting a single value", "Rcpp::not_compatible"),
    list("not a matrix",
         local({ a <- forest_a(); a$features <- c(3, 7, 7, 1); a }),
         "not a matrix", "Rcpp::not_a_matrix"),
    list("a failure inside the engine",
         local({ a <- forest_a(); a$left_child[1, 1] <- 5L; a }),
         "index out of bounds", "Rcpp::index_out_of_bounds")
  )
  called <- 0L
  assign("stop", function(...) {
    called <<- called + 1L
    invisible(NULL)
  }, envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  for (case in cases) {
    e <- engine_error(case[[2]])
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), case[[3]], label = case[[1]])
    expect_identical(class(e), cpp_error_class(case[[4]]), label = case[[1]])
  }
  expect_identical(called, 0L)
})

test_that("a contributions matrix sharing its payload leaves the other object alone", {
  # Each case gives the object the caller keeps (`kept`) and a matrix made
  # from it that may share its data (for example an ALTREP wrapper that
  # `dim<-` puts around a sorted vector).
  cases <- list(
    list("a wrapper around a sorted vector", function() {
      x <- sort(rep(0, 8))
      y <- x
      dim(y) <- c(4L, 2L)
      list(kept = x, matrix = y)
    }),
    list("a wrapper around a sorted vector with its own values", function() {
      x <- sort(c(0, 0, 0, 0, 1, 2, 3, 4))
      y <- x
      dim(y) <- c(4L, 2L)
      list(kept = x, matrix = y)
    }),
    list("a long plain vector given dimensions", function() {
      x <- rep(0, 400)
      y <- x
      dim(y) <- c(4L, 100L)
      list(kept = x, matrix = y)
    })
  )
  for (case in cases) {
    objects <- case[[2]]()
    kept <- objects$kept
    before <- kept + 0
    start <- objects$matrix + 0
    args <- forest_a(contributions = objects$matrix)
    args$n_vars <- 2L
    expect_null(call_engine(args))
    want <- start
    want[, 1:2] <- start[, 1:2] + expected_a
    # the caller's contributions object holds the result ...
    expect_identical(args$contributions + 0, want, label = case[[1]])
    # ... and no other object changed, nor what R knows about it
    expect_identical(kept + 0, before, label = case[[1]])
    expect_identical(sort(kept), sort(before), label = case[[1]])
    expect_identical(is.unsorted(kept), is.unsorted(before), label = case[[1]])
    expect_identical(sort(as.vector(args$contributions)), sort(as.vector(want)),
                     label = case[[1]])
    expect_identical(is.unsorted(args$contributions), is.unsorted(want),
                     label = case[[1]])
  }
})
