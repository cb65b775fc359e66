# Small data and ranger forests for the tests, grown once per session, and
# plain-R references computed from ranger's own terminal nodes.

rg_cache <- new.env(parent = emptyenv())

rg_cached <- function(key, grow) {
  if (is.null(rg_cache[[key]])) rg_cache[[key]] <- grow()
  rg_cache[[key]]
}

# Numeric, unordered factor (6 levels), ordered factor and integer
# predictors; `y` depends on all of them and `cls` is a three-class response
# cut from it.
rg_data <- function(n = 200, seed = 1) {
  set.seed(seed)
  d <- data.frame(
    a = runif(n),
    f = factor(sample(c("p", "q", "r", "s", "t", "u"), n, replace = TRUE)),
    o = factor(sample(c("low", "mid", "high"), n, replace = TRUE),
               levels = c("low", "mid", "high"), ordered = TRUE),
    k = sample(1:10, n, replace = TRUE)
  )
  effect_f <- c(p = 0, q = 2, r = -1, s = 1.5, t = -2, u = 0.5)
  d$y <- d$a + effect_f[as.character(d$f)] + 0.8 * as.integer(d$o) +
    0.1 * d$k + rnorm(n, sd = 0.3)
  d$cls <- cut(d$y, quantile(d$y, c(0, 0.3, 0.7, 1)), include.lowest = TRUE,
               labels = c("lo", "mid", "hi"))
  d
}

# A factor `g` with 40 declared levels of which only those at positions
# `present` occur; `y` depends on its level and on a numeric `a`.
wide_factor_data <- function(present, n = 200, seed = 6) {
  set.seed(seed)
  levels <- sprintf("g%02d", 1:40)
  g <- factor(levels[sample(present, n, replace = TRUE)], levels = levels)
  effect <- setNames(rnorm(40, sd = 2), levels)
  a <- runif(n)
  data.frame(g = g, a = a, y = effect[as.character(g)] + a + rnorm(n, sd = 0.1))
}

rg_modes <- c("ignore", "order", "partition")

# One fit per forest type and factor mode, named "<type> <mode>".
rg_fits <- function() {
  rg_cached("fits", function() {
    d <- rg_data()
    fits <- list()
    for (type in c("regression", "probability", "classification")) {
      for (mode in rg_modes) {
        formula <- if (type == "regression") y ~ a + f + o + k else
          cls ~ a + f + o + k
        fits[[paste(type, mode)]] <- ranger::ranger(
          formula, d, num.trees = 30, keep.inbag = TRUE,
          probability = type == "probability",
          respect.unordered.factors = mode, seed = 7, num.threads = 1
        )
      }
    }
    fits
  })
}

rg_fresh <- function() rg_data(60, seed = 99)

rg_max_diff <- function(a, b) {
  max(abs(unname(as.matrix(a)) - unname(as.matrix(b))))
}

# Bit sets of the partition splits of `model` on predictor `var`.
rg_partition_sets <- function(model, var) {
  forest <- model$forest
  v <- match(var, forest$independent.variable.names) - 1L
  unlist(lapply(seq_len(forest$num.trees), function(t) {
    split <- forest$child.nodeIDs[[t]][[1]] != 0
    on_var <- split & forest$split.varIDs[[t]] == v
    if (forest$is.ordered[v + 1L]) numeric(0) else
      forest$split.values[[t]][on_var]
  }))
}

# The leaf that each explained row of a bundle reaches in each tree,
# following the split test of the engine in plain R: a threshold variable
# goes left when x <= split point, a categorical one when bit x of the split
# point is set. Node ids are 0-based, as ranger reports them.
rg_walk_arrays <- function(arrays) {
  features <- arrays$features[arrays$explained, , drop = FALSE]
  leaves <- matrix(NA_real_, nrow(features), arrays$n_trees)
  for (t in seq_len(arrays$n_trees)) {
    for (i in seq_len(nrow(features))) {
      n <- 1L
      while (arrays$node_kind[n, t] == -3L) {
        v <- arrays$split_var[n, t] + 1L
        x <- features[i, v]
        p <- arrays$split_point[n, t]
        left <- if (arrays$category_counts[v] == 1L) x <= p else
          bitwAnd(as.integer(p), as.integer(2^x)) != 0L
        n <- (if (left) arrays$left_child[n, t] else arrays$right_child[n, t]) + 1L
      }
      leaves[i, t] <- n - 1L
    }
  }
  leaves
}

# Plain-R class probabilities: in each tree, the in-bag class shares of the
# leaf that a row reaches, averaged over the trees that explain the row (the
# trees in which a training row is out of bag, or every tree for new rows).
# Leaves come from predict(type = "terminalNodes"), draws from
# model$inbag.counts.
rg_leaf_shares <- function(model, train, classes, newdata = NULL) {
  leaves_of <- function(rows) {
    predict(model, rows, type = "terminalNodes", num.threads = 1)$predictions
  }
  train_leaves <- leaves_of(train)
  explained <- if (is.null(newdata)) train_leaves else leaves_of(newdata)
  onehot <- outer(as.character(train[[model$dependent.variable.name]]),
                  classes, "==") * 1
  probs <- matrix(0, nrow(explained), length(classes),
                  dimnames = list(NULL, classes))
  used <- numeric(nrow(explained))
  for (t in seq_len(model$num.trees)) {
    draws <- model$inbag.counts[[t]]
    per_leaf <- rowsum(draws * onehot, train_leaves[, t])
    share <- per_leaf / rowSums(per_leaf)
    rows <- if (is.null(newdata)) which(draws == 0) else
      seq_len(nrow(explained))
    leaf <- match(explained[rows, t], as.integer(rownames(share)))
    probs[rows, ] <- probs[rows, ] + share[leaf, , drop = FALSE]
    used[rows] <- used[rows] + 1
  }
  probs / used
}
