# Small data and ranger forests for the tests, grown once per session (with
# cached_forest() of helper-forests.R), and plain-R references computed from
# ranger's own terminal nodes.

# The data of mixed_data() (helper-forests.R) with a uniform `a` and `k` in
# 1 to 10.
rg_data <- function(n = 200, seed = 1) {
  mixed_data(n, seed, draw_a = runif, k_max = 10)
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
  cached_forest("ranger fits", function() {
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

# The leaf that each explained row of a bundle reaches in each tree, by the
# reference walk (ref_leaves()). Node ids are 0-based, as ranger reports
# them.
rg_walk_arrays <- function(arrays) {
  leaves <- matrix(NA_real_, length(arrays$explained), arrays$n_trees)
  for (t in seq_len(arrays$n_trees)) {
    leaves[, t] <- ref_leaves(arrays, t, arrays$explained)
  }
  leaves
}

# Plain-R class probabilities of a ranger classification (see
# ref_leaf_shares()), with leaves from predict(type = "terminalNodes") and
# draws from model$inbag.counts.
rg_leaf_shares <- function(model, train, classes, newdata = NULL) {
  leaves_of <- function(rows) {
    predict(model, rows, type = "terminalNodes", num.threads = 1)$predictions
  }
  ref_leaf_shares(leaves_of(train), do.call(cbind, model$inbag.counts),
                  train[[model$dependent.variable.name]], classes,
                  new_leaves = if (!is.null(newdata)) leaves_of(newdata))
}
