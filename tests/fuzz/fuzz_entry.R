# Fuzz cases for the native entry point Kestrune_recTree.
#
# A case is a list:
#   args   - the sixteen arguments of the .Call, in order (named)
#   opts   - options() to set around the call (for example warn = 2)
#   valid  - TRUE when the arguments form a well-formed forest, so the call
#            must return NULL and the result must match fz_oracle()
#   muts   - the names of the mutations applied
#   origin - where the case came from (seed and index, or a label)
#
# Cases are generated deterministically from (seed, index), so a child
# process and the driver can both rebuild any case from its two numbers.
#
# Source tests/testthat/helper-reference.R first: the valid forests, the
# argument names and the call come from that plain-R reference. This file
# keeps one independent second implementation of the computation,
# fz_oracle(), as a cross-check of it (see there).

fz_imax <- .Machine$integer.max

# ---------------------------------------------------------------------------
# Valid forests: the random forests and chains of the plain-R reference
# (tests/testthat/helper-reference.R, sourced first), at the sizes the fuzz
# wants: up to 40 rows, 5 variables, 6 trees and trees 5 levels deep, and
# now and then a chain of thousands of nodes.

fz_forest <- function() {
  random_forest_args(
    recompute = stats::runif(1) < 0.5,
    n_obs = sample(c(0L, 1:12, 20L, 40L), 1L),
    n_vars = sample.int(5L, 1L),
    n_trees = sample(c(0L, 1:6), 1L, prob = c(1, 4, 4, 4, 3, 2, 2)),
    depths = 0:5
  )
}

fz_chain <- function(depth) {
  chain_args(depth, values = round(stats::rnorm(2L * depth + 1L), 3),
             n_obs = sample(1:3, 1L), n_trees = sample(1:2, 1L))
}

# ---------------------------------------------------------------------------
# A second, independent computation of the contributions, for well-formed
# forests. It is the one copy of the computation kept apart from the
# reference in tests/testthat/helper-reference.R, on purpose: it follows
# each out-of-bag row down its path with vectorised split tests, where the
# reference walks nodes depth first with the engine's step-by-step tests, so
# that a misreading shared by the engine and the reference can still show
# here. Keep it independent; do not add a third.

fz_trunc_int <- function(d) {
  t <- trunc(d)
  ifelse(is.na(t) | t < -2^31 | t > 2^31 - 1, -2^31, t)
}

fz_goes_left <- function(x, p, categorical) {
  if (!categorical) return(!is.na(x) & !is.na(p) & x <= p)
  code <- fz_trunc_int(p)
  pos <- fz_trunc_int(x + 1)
  bit <- pmax(pos, 1) - 1
  if (code < 0) return(rep(FALSE, length(x)))
  ok <- bit <= 30
  out <- rep(FALSE, length(x))
  out[ok] <- (code %/% 2^bit[ok]) %% 2 == 1
  out
}

fz_oracle <- function(a) {
  out <- a$contributions + 0
  x <- a$features
  mean_of <- function(d) if (length(d) == 0L) 0 else sum(a$response[d]) / length(d)
  for (t in seq_len(a$n_trees)) {
    bc <- a$bag_counts[, t]
    draws <- if (a$recompute_node_values) rep(seq_len(a$n_obs), pmax(bc, 0L)) else integer(0)
    root <- if (a$recompute_node_values) mean_of(draws) else a$node_value[1L, t]
    for (i in which(bc == 0L)) {
      node <- 1L; parent <- root; pvar <- 1L; d <- draws
      repeat {
        v <- if (a$recompute_node_values) mean_of(d) else a$node_value[node, t]
        out[i, pvar] <- out[i, pvar] + (v - parent)
        if (a$node_kind[node, t] != -3L) break
        s <- a$split_var[node, t] + 1L
        p <- a$split_point[node, t]
        categorical <- !isTRUE(a$category_counts[s] == 1L)
        me <- fz_goes_left(x[i, s], p, categorical)
        if (length(d) > 0L) d <- d[fz_goes_left(x[d, s], p, categorical) == me]
        parent <- v; pvar <- s
        node <- 1L + if (me) a$left_child[node, t] else a$right_child[node, t]
      }
    }
  }
  # an NA count is the smallest int to the engine
  out / ifelse(is.na(a$oob_tree_counts), -2^31, a$oob_tree_counts)
}

# ---------------------------------------------------------------------------
# Mutations. Each takes the argument list and returns it changed.

fz_pick_arg <- function(idx = seq_along(engine_arg_names)) idx[sample.int(length(idx), 1L)]

fz_special_dbl <- c(NA, NaN, Inf, -Inf, 0, -0, -1, 1e308, -1e308, 2^31, -2^31,
                    2^31 - 1, 2^53, 1e-300, 0.5, 30, 31, 32)
fz_special_int <- c(NA, -1L, 0L, 1L, 2L, fz_imax, -fz_imax, 255L, 65536L,
                    1073741824L)

fz_retype <- function(x) {
  to <- sample(c("character", "list", "NULL", "complex", "raw", "logical",
                 "factor", "integer", "double", "data.frame", "function",
                 "environment", "symbol", "expression", "pairlist",
                 "complex_imag", "S4"), 1L)
  d <- dim(x)
  keep_dim <- function(y) { if (!is.null(d) && length(y) == prod(d)) dim(y) <- d; y }
  switch(to,
    character = keep_dim(as.character(unclass(x))),
    list = keep_dim(as.list(unclass(x))),
    "NULL" = NULL,
    complex = keep_dim(suppressWarnings(as.complex(unclass(x)))),
    complex_imag = keep_dim(suppressWarnings(as.complex(unclass(x))) + 1i),
    raw = keep_dim(suppressWarnings(as.raw(pmin(pmax(as.integer(unclass(x)), 0L), 255L) %|na|% 0L))),
    logical = keep_dim(suppressWarnings(as.logical(unclass(x)))),
    factor = factor(unclass(x)),
    integer = keep_dim(suppressWarnings(as.integer(unclass(x)))),
    double = keep_dim(suppressWarnings(as.double(unclass(x)))),
    data.frame = if (!is.null(d) && length(d) == 2L && is.atomic(x)) as.data.frame(x) else data.frame(a = 1:2),
    "function" = (function() NULL),
    environment = new.env(),
    symbol = as.name("fz_sym"),
    expression = expression(1 + 2),
    pairlist = as.pairlist(as.list(seq_len(3))),
    S4 = methods::new("numeric")
  )
}

`%|na|%` <- function(x, y) { x[is.na(x)] <- y; x }

fz_mut_type <- function(a) {
  i <- fz_pick_arg()
  a[i] <- list(fz_retype(a[[i]]))
  attr(a, "mut") <- paste0("type:", engine_arg_names[i])
  a
}

fz_mut_length <- function(a) {
  i <- fz_pick_arg()
  x <- a[[i]]
  n <- length(x)
  how <- sample(c("empty", "one", "shorter", "longer", "rows", "cols"), 1L)
  if (is.matrix(x) && how %in% c("rows", "cols")) {
    k <- if (how == "rows") nrow(x) else ncol(x)
    keep <- seq_len(max(0L, k - sample(1:3, 1L)))
    x <- if (how == "rows") x[keep, , drop = FALSE] else x[, keep, drop = FALSE]
  } else if (how == "empty") {
    x <- x[0L]
  } else if (how == "one" && n > 0L) {
    x <- x[1L]
  } else if (how == "shorter" && n > 1L) {
    x <- x[seq_len(sample.int(n - 1L, 1L))]
  } else {
    x <- c(x, x[seq_len(min(n, 3L))], if (is.integer(x)) NA_integer_ else NA)
  }
  a[i] <- list(x)
  attr(a, "mut") <- paste0("length:", how, ":", engine_arg_names[i])
  a
}

fz_with_dim <- function(x, d) {
  if (is.null(x)) x <- integer(0)
  dim(x) <- d
  x
}

fz_mut_dim <- function(a) {
  i <- fz_pick_arg()
  x <- a[[i]]
  n <- length(x)
  how <- sample(c("drop", "transpose", "col", "row", "array3", "zero_row",
                  "zero_col", "empty00", "dim1"), 1L)
  x <- switch(how,
    drop = as.vector(x),
    transpose = if (is.matrix(x)) t(x) else matrix(x, nrow = 1L),
    col = matrix(x, ncol = 1L),
    row = matrix(x, nrow = 1L),
    array3 = array(x, c(n, 1L, 1L)),
    zero_row = fz_with_dim(x[0L], c(0L, max(1L, NCOL(x)))),
    zero_col = fz_with_dim(x[0L], c(max(1L, NROW(x)), 0L)),
    empty00 = fz_with_dim(x[0L], c(0L, 0L)),
    dim1 = array(x, n)
  )
  a[i] <- list(x)
  attr(a, "mut") <- paste0("dim:", how, ":", engine_arg_names[i])
  a
}

fz_mut_attr <- function(a) {
  i <- fz_pick_arg()
  x <- a[[i]]
  how <- sample(c("names", "class", "dimnames", "junk", "factor_class", "s4bit",
                  "strip"), 1L)
  if (is.null(x)) x <- integer(0)
  x <- switch(how,
    names = { names(x) <- rep("n", length(x)); x },
    class = { class(x) <- "fz_class"; x },
    dimnames = if (is.matrix(x)) { dimnames(x) <- list(NULL, rep("v", ncol(x))); x } else x,
    junk = { attr(x, "junk") <- list(1, "a", NULL); x },
    factor_class = if (is.integer(x)) { attr(x, "levels") <- "a"; class(x) <- "factor"; x } else x,
    s4bit = tryCatch(asS4(x), error = function(e) x),
    strip = { attributes(x) <- NULL; x }
  )
  a[i] <- list(x)
  attr(a, "mut") <- paste0("attr:", how, ":", engine_arg_names[i])
  a
}

fz_mut_values <- function(a) {
  i <- fz_pick_arg(5:16)
  x <- a[[i]]
  n <- length(x)
  if (n > 0L && (is.integer(x) || is.double(x))) {
    k <- sample.int(n, min(n, sample(1:3, 1L)))
    if (is.integer(x)) {
      x[k] <- sample(c(fz_special_int, n, n + 1L, -n), length(k), replace = TRUE)
    } else {
      x[k] <- sample(fz_special_dbl, length(k), replace = TRUE)
    }
  }
  a[i] <- list(x)
  attr(a, "mut") <- paste0("values:", engine_arg_names[i])
  a
}

# Visited split nodes of tree t (0-based rows), depth first, with their path.
fz_split_nodes <- function(a, t) {
  kind <- a$node_kind; left <- a$left_child; right <- a$right_child
  if (!is.matrix(kind) || !is.matrix(left) || !is.matrix(right)) return(list())
  if (t > ncol(kind) || t > ncol(left) || t > ncol(right)) return(list())
  out <- list()
  stack <- list(list(node = 0L, path = integer(0)))
  while (length(stack) > 0L && length(out) < 200L) {
    it <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    n <- it$node
    if (n < 0L || n >= nrow(kind) || n %in% it$path) next
    if (!isTRUE(kind[n + 1L, t] == -3L)) next
    path <- c(it$path, n)
    out[[length(out) + 1L]] <- list(node = n, path = path)
    for (ch in c(left[n + 1L, t], right[n + 1L, t])) {
      if (!is.na(ch)) stack[[length(stack) + 1L]] <- list(node = ch, path = path)
    }
  }
  out
}

fz_mut_loop <- function(a) {
  if (!is.numeric(a$n_trees) || length(a$n_trees) != 1L || is.na(a$n_trees) ||
      a$n_trees < 1 || !is.matrix(a$left_child) || ncol(a$left_child) < 1L) {
    return(fz_mut_index(a))
  }
  t <- sample.int(min(a$n_trees, ncol(a$left_child)), 1L)
  nodes <- fz_split_nodes(a, t)
  how <- "self"
  if (length(nodes) == 0L) {
    # make the root a split node that points at itself
    if (nrow(a$node_kind) > 0L) {
      a$node_kind[1L, t] <- -3L
      a$left_child[1L, t] <- 0L
      a$right_child[1L, t] <- 0L
      how <- "root_self"
    }
  } else {
    it <- nodes[[sample.int(length(nodes), 1L)]]
    target <- if (stats::runif(1) < 0.4) it$node else it$path[sample.int(length(it$path), 1L)]
    how <- if (target == it$node) "self" else "cycle"
    side <- if (stats::runif(1) < 0.5) "left_child" else "right_child"
    if (stats::runif(1) < 0.3) {
      a$left_child[it$node + 1L, t] <- target
      a$right_child[it$node + 1L, t] <- target
      side <- "both"
    } else {
      a[[side]][it$node + 1L, t] <- target
    }
    how <- paste0(how, ":", side)
  }
  attr(a, "mut") <- paste0("loop:", how)
  a
}

fz_mut_index <- function(a) {
  i <- fz_pick_arg(c(7L, 8L, 12L))
  x <- a[[i]]
  if (is.integer(x) && length(x) > 0L) {
    nr <- if (is.matrix(x)) nrow(x) else length(x)
    bad <- c(-1L, -2L, NA_integer_, nr, nr + 1L, fz_imax, -fz_imax, 1e6L,
             as.integer(a$n_vars %|na|% 0L)[1L])
    # prefer rows that are visited split nodes
    k <- sample.int(length(x), 1L)
    if (is.matrix(x) && is.matrix(a$node_kind) && identical(dim(x), dim(a$node_kind))) {
      s <- which(a$node_kind == -3L)
      if (length(s) > 0L) k <- s[sample.int(length(s), 1L)]
    }
    x[k] <- sample(bad, 1L)
  }
  a[i] <- list(x)
  attr(a, "mut") <- paste0("index:", engine_arg_names[i])
  a
}

fz_mut_bag <- function(a) {
  b <- a$bag_counts
  how <- sample(c("overflow", "imax", "wrap", "negative", "all_in", "na"), 1L)
  if (is.integer(b) && is.matrix(b) && length(b) > 0L) {
    t <- sample.int(ncol(b), 1L)
    r <- sample.int(nrow(b), 1L)
    switch(how,
      overflow = b[r, t] <- b[r, t] + nrow(b) + 1L,
      imax = b[r, t] <- fz_imax,
      wrap = {
        # counts whose 32-bit sum wraps around to a small number
        k <- min(nrow(b), 3L)
        b[, t] <- 0L
        b[seq_len(k), t] <- c(fz_imax, fz_imax, 2L)[seq_len(k)]
      },
      negative = b[r, t] <- sample(c(-1L, -fz_imax, NA_integer_), 1L),
      all_in = b[, t] <- 1L,
      na = b[r, t] <- NA_integer_
    )
    if (stats::runif(1) < 0.7) a$recompute_node_values <- TRUE
  }
  a$bag_counts <- b
  attr(a, "mut") <- paste0("bag:", how)
  a
}

fz_mut_counts <- function(a) {
  i <- sample(1:3, 1L)
  v <- sample(list(fz_imax, -fz_imax, NA_integer_, 0L, -1L, 1e6L, 1e10, -1e10,
                   Inf, NaN, 2.9, a[[i]] + 1L, a[[i]] + 100L, TRUE, as.raw(200),
                   3+0i, 3+1i), 1L)[[1L]]
  a[i] <- list(v)
  attr(a, "mut") <- paste0("count:", engine_arg_names[i])
  a
}

fz_mut_flag <- function(a) {
  a$recompute_node_values <- sample(list(NA, 0, 2L, "TRUE", logical(0),
                                         c(TRUE, FALSE), as.raw(1), 1i, NULL,
                                         !isTRUE(a$recompute_node_values)), 1L)[[1L]]
  attr(a, "mut") <- "flag"
  a
}

fz_mut_empty <- function(a) {
  i <- fz_pick_arg()
  x <- a[[i]]
  a[i] <- list(sample(list(NULL, integer(0), numeric(0), logical(0), character(0),
                           list(), matrix(0, 0, 0), matrix(0L, 0, 0),
                           if (!is.null(x)) x[0L] else NULL), 1L)[[1L]])
  attr(a, "mut") <- paste0("empty:", engine_arg_names[i])
  a
}

fz_mut_alias <- function(a) {
  pairs <- list(c(16L, 5L), c(16L, 10L), c(16L, 11L), c(10L, 11L), c(7L, 8L),
                c(13L, 7L), c(12L, 9L), c(6L, 15L))
  p <- pairs[[sample.int(length(pairs), 1L)]]
  a[p[1L]] <- a[p[2L]]
  attr(a, "mut") <- paste0("alias:", engine_arg_names[p[1L]], "=", engine_arg_names[p[2L]])
  a
}

fz_mut_category <- function(a) {
  if (stats::runif(1) < 0.5 && is.integer(a$category_counts) && length(a$category_counts) > 0L) {
    k <- sample.int(length(a$category_counts), 1L)
    a$category_counts[k] <- sample(c(0L, 1L, 2L, -1L, NA_integer_, fz_imax), 1L)
    attr(a, "mut") <- "category:counts"
  } else if (is.double(a$split_point) && length(a$split_point) > 0L) {
    k <- sample.int(length(a$split_point), 1L)
    a$split_point[k] <- sample(c(2^31, 2^31 - 1, -1, NaN, 1e300, 0.5, 1.9, -4,
                                 2^30, 2^30 + 0.5), 1L)
    attr(a, "mut") <- "category:split_point"
  } else {
    attr(a, "mut") <- "category:none"
  }
  a
}

fz_mut_warn2 <- function(a) {
  # options(warn = 2) turns coercion warnings into errors raised mid-call
  i <- fz_pick_arg(c(1:3, 5:16))
  x <- a[[i]]
  if (is.null(x) || !is.atomic(x)) x <- 1
  d <- dim(x)
  y <- suppressWarnings(as.complex(x)) + 1i
  if (!is.null(d) && length(y) == prod(d)) dim(y) <- d
  if (i <= 3L) y <- sample(list(1e10 + 0i, 3 + 1i, y[1L]), 1L)[[1L]]
  a[i] <- list(y)
  attr(a, "opts") <- list(warn = 2)
  attr(a, "mut") <- paste0("warn2:", engine_arg_names[i])
  a
}

fz_mut_shape <- function(a) {
  # arrays smaller than the counts need, keeping their types
  i <- sample(c(5L, 6L, 7:13, 14L, 15L, 16L), 1L)
  x <- a[[i]]
  if (is.matrix(x)) {
    if (stats::runif(1) < 0.5 && nrow(x) > 0L) x <- x[-nrow(x), , drop = FALSE]
    else if (ncol(x) > 0L) x <- x[, -ncol(x), drop = FALSE]
  } else if (length(x) > 0L) {
    x <- x[-length(x)]
  }
  a[i] <- list(x)
  attr(a, "mut") <- paste0("shape:", engine_arg_names[i])
  a
}

fz_mutations <- list(
  type = fz_mut_type, length = fz_mut_length, dim = fz_mut_dim,
  attr = fz_mut_attr, values = fz_mut_values, loop = fz_mut_loop,
  index = fz_mut_index, bag = fz_mut_bag, counts = fz_mut_counts,
  flag = fz_mut_flag, empty = fz_mut_empty, alias = fz_mut_alias,
  category = fz_mut_category, warn2 = fz_mut_warn2, shape = fz_mut_shape
)
fz_mutation_weights <- c(type = 3, length = 3, dim = 3, attr = 1, values = 4,
                         loop = 4, index = 4, bag = 3, counts = 3, flag = 1,
                         empty = 2, alias = 1, category = 2, warn2 = 1, shape = 4)

# ---------------------------------------------------------------------------
# Cases

fz_case_seed <- function(seed, index) {
  as.integer((as.double(seed) * 1000003 + index) %% fz_imax)
}

fz_make_case <- function(seed, index) {
  old_kind <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])))
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
  set.seed(fz_case_seed(seed, index))
  chain <- if (stats::runif(1) < 0.02) sample(c(50L, 500L, 5000L), 1L) else 0L
  a <- if (chain > 0L) fz_chain(chain) else fz_forest()
  n_mut <- if (stats::runif(1) < 0.06) 0L else 1L + stats::rbinom(1, 3, 0.25)
  muts <- character(0)
  opts <- list()
  for (k in seq_len(n_mut)) {
    name <- sample(names(fz_mutations), 1L, prob = fz_mutation_weights)
    b <- tryCatch(suppressWarnings(fz_mutations[[name]](a)), error = function(e) NULL)
    if (is.null(b)) next
    # keep all sixteen slots, in order, even when one became NULL
    a <- stats::setNames(lapply(engine_arg_names, function(n) b[[n]]), engine_arg_names)
    attr(a, "mut") <- attr(b, "mut")
    attr(a, "opts") <- attr(b, "opts")
    muts <- c(muts, attr(a, "mut"))
    if (!is.null(attr(a, "opts"))) opts <- utils::modifyList(opts, attr(a, "opts"))
    attr(a, "mut") <- NULL
    attr(a, "opts") <- NULL
  }
  list(args = a, opts = opts, valid = length(muts) == 0L, muts = muts,
       origin = sprintf("seed %d case %d", seed, index))
}

# ---------------------------------------------------------------------------
# Running one case (in the process that is allowed to crash)

# Whether a valid case's result matches fz_oracle(): within 1e-9 (relative,
# as all.equal() measures it) where both are finite, and the same NaN, Inf
# and -Inf elsewhere.
fz_same <- function(got, expected) {
  if (!identical(dim(got), dim(expected))) return(FALSE)
  finite <- is.finite(got) & is.finite(expected)
  odd <- !finite & !is.na(got)
  identical(is.na(got), is.na(expected)) &&
    all(got[odd] == expected[odd]) &&
    isTRUE(all.equal(got[finite], expected[finite], tolerance = 1e-9))
}

# Returns list(outcome, class, message). outcome is "ok" (returned NULL),
# "ok_checked" (a valid case whose result matched fz_oracle()), "error" (an R
# error), or one of fz_failure_outcomes: "badreturn" (not NULL), "wrong"
# (valid case, result differs from the oracle), "valid_error" (valid case,
# R error), "unexpected" (not the ending the case expects), "harness".
fz_run_case <- function(case, torture = FALSE) {
  if (identical(case$layer, 2L)) return(fz2_run_case(case))
  if (!is.null(case$selftest)) {
    # used by the driver's --selftest to check that failures are caught
    switch(case$selftest,
      segv = tools::pskill(Sys.getpid(), 11L),
      hang = Sys.sleep(3600),
      exit = quit(save = "no", status = 3L))
  }
  a <- case$args
  expected <- NULL
  if (isTRUE(case$valid)) {
    expected <- tryCatch(fz_oracle(a), error = function(e) e)
    if (inherits(expected, "error")) {
      return(list(outcome = "harness", class = "",
                  message = paste("oracle failed:", conditionMessage(expected))))
    }
  }
  old <- options(case$opts)
  on.exit(options(old), add = TRUE)
  res <- tryCatch(
    withCallingHandlers({
      if (torture) gctorture(TRUE)
      v <- call_rec_tree(a)
      if (torture) gctorture(FALSE)
      list(outcome = if (is.null(v)) "ok" else "badreturn",
           class = "", message = if (is.null(v)) "" else class(v)[1L])
    }, warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) {
      if (torture) gctorture(FALSE)
      list(outcome = "error", class = class(e)[1L],
           message = conditionMessage(e))
    }
  )
  options(old)
  if (!is.null(expected) && res$outcome == "ok") {
    got <- a$contributions
    same <- fz_same(got, expected)
    res$outcome <- "ok_checked"
    if (!same) {
      res <- list(outcome = "wrong", class = "",
                  message = sprintf("max abs diff %g",
                                    max(abs(got - expected), na.rm = TRUE)))
    }
  } else if (!is.null(expected)) {
    res$outcome <- paste0("valid_", res$outcome)
  }
  if (!is.null(case$expect) && !res$outcome %in% c("wrong", "valid_error")) {
    met <- if (identical(case$expect, "ok")) res$outcome %in% c("ok", "ok_checked")
           else res$outcome == "error" && identical(res$message, case$expect)
    if (!met) {
      res <- list(outcome = "unexpected", class = res$class,
                  message = sprintf("wanted '%s', got %s '%s'", case$expect,
                                    res$outcome, res$message))
    }
  }
  res
}

fz_failure_outcomes <- c("badreturn", "wrong", "valid_error", "unexpected", "harness",
                         "native_error", "raw_error", "crash", "hang", "exit")
