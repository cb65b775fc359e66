# Small grf forests for the tests, grown once per session, and a plain-R
# reference: a walk of grf's stored trees, row by row and tree by tree,
# with every node's statistics found from the leaf samples below it by
# recursion, and the contributions combined by the ratio and product rules.

# Predictors with missing values in x1 and x3, a treatment w, an instrument
# z, a three-class outcome, weights and clusters.
grf_data <- function(n = 240, seed = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("x", 1:4)))
  x[sample(n, n %/% 10), 1] <- NA
  x[sample(n, n %/% 10), 3] <- NA
  z <- rbinom(n, 1, 0.5)
  w <- rbinom(n, 1, 0.25 + 0.5 * z)
  x1 <- ifelse(is.na(x[, 1]), 0.5, x[, 1])
  # a missing x1 raises y, so that trees split on missingness alone
  y <- pmax(x1, 0) * w + x[, 2] + 2 * is.na(x[, 1]) + rnorm(n)
  cls <- factor(c("lo", "mid", "hi")[1L + (y > -0.5) + (y > 0.7)],
                levels = c("lo", "mid", "hi"))
  list(x = x, y = y, w = w, z = z, cls = cls, weights = runif(n, 0.2, 2),
       clusters = sample(1:12, n, TRUE))
}

# New rows with missing values, x1 missing in some, and infinite values.
grf_fresh <- function(n = 40) {
  x <- grf_data(n, seed = 77)$x
  x[1:2, 1] <- c(-Inf, Inf)
  x[3:4, 3] <- c(Inf, -Inf)
  x
}

# One fit per family and setting, named "<family> <setting>".
grf_fits <- function() {
  cached_forest("grf fits", function() {
    d <- grf_data()
    common <- list(num.trees = 20, seed = 5, num.threads = 1)
    fit <- function(f, ...) do.call(f, c(list(...), common))
    list(
      "regression honest" = fit(grf::regression_forest, X = d$x, Y = d$y),
      "regression not honest, weights" = fit(
        grf::regression_forest, X = d$x, Y = d$y, honesty = FALSE,
        sample.weights = d$weights),
      "regression clusters, empty leaves" = fit(
        grf::regression_forest, X = d$x, Y = d$y, clusters = d$clusters,
        honesty.prune.leaves = FALSE, min.node.size = 2),
      "probability weights, empty leaves" = fit(
        grf::probability_forest, X = d$x, Y = d$cls,
        sample.weights = d$weights, honesty.prune.leaves = FALSE),
      "probability not honest" = fit(grf::probability_forest, X = d$x,
                                     Y = d$cls, honesty = FALSE),
      "causal honest" = fit(grf::causal_forest, X = d$x, Y = d$y, W = d$w),
      "causal weights, clusters, ci.group.size 1" = fit(
        grf::causal_forest, X = d$x, Y = d$y, W = d$w,
        sample.weights = d$weights, clusters = d$clusters, ci.group.size = 1),
      "causal not honest, empty leaves" = fit(
        grf::causal_forest, X = d$x, Y = d$y, W = d$w, honesty = FALSE,
        honesty.prune.leaves = FALSE),
      "instrumental honest, weights" = fit(
        grf::instrumental_forest, X = d$x, Y = d$y, W = d$w, Z = d$z,
        sample.weights = d$weights),
      "boosted" = fit(grf::boosted_regression_forest, X = d$x, Y = d$y,
                      boost.steps = 2, boost.error.reduction = 1)
    )
  })
}

# Survival forests of times on a grid of 25 (so that every grid time has
# several events), with and without weights and honesty.
grf_survival_fits <- function() {
  cached_forest("grf survival fits", function() {
    d <- grf_data()
    set.seed(8)
    x1 <- ifelse(is.na(d$x[, 1]), 0, d$x[, 1])
    time <- pmin(ceiling(rexp(240, exp(x1)) * 10), 25)
    event <- rbinom(240, 1, 0.75)
    common <- list(X = d$x, Y = time, D = event, num.trees = 20, seed = 5,
                   num.threads = 1)
    fit <- function(...) do.call(grf::survival_forest, c(common, list(...)))
    list("survival honest" = fit(),
         "survival weights, clusters" = fit(sample.weights = d$weights,
                                            clusters = d$clusters),
         "survival not honest" = fit(honesty = FALSE))
  })
}

# The reference Kaplan-Meier or cumulative hazard of a survival forest at
# every grid time, and its contributions (rows x predictors x times): the
# walk's sums of the events c_m and those at risk r_m, the hazard c / r at
# each time split by the ratio rule (shared out by the fall of the risk
# where a row has none), and Kaplan-Meier's product taken in time order.
grf_survival_reference <- function(model, x, oob, output) {
  k <- length(model$failure.times)
  y <- model$Y.relabeled
  d <- model$D.orig
  w <- if (is.null(model$sample.weights)) 1 else model$sample.weights
  G <- w * cbind(sapply(1:k, function(m) y == m & d == 1),
                 sapply(1:k, function(m) y >= m | (y == 0 & d == 1)))
  means <- grf_ref_node_means(model, G)
  out <- array(0, c(nrow(x), ncol(x), k))
  base <- matrix(0, nrow(x), k)
  for (r in seq_len(nrow(x))) {
    s <- grf_ref_sums(model, means, x[r, ], if (oob) r else NA)
    row <- hazard_reference(s, k, output)
    out[r, , ] <- row$contributions
    base[r, ] <- row$baseline
  }
  list(contributions = out, baseline = base)
}

# The 0-based leaf that row `x` reaches in tree `t` of grf forest `forest`,
# by grf's rule: left when x <= the split value, or x is missing and the
# split sends missing values left, or both are missing.
grf_ref_path <- function(forest, t, x) {
  node <- forest[["_root_nodes"]][[t]]
  path <- node
  repeat {
    left <- forest[["_child_nodes"]][[t]][[1]][node + 1]
    right <- forest[["_child_nodes"]][[t]][[2]][node + 1]
    if (left == 0 && right == 0) return(path)
    value <- x[forest[["_split_vars"]][[t]][node + 1] + 1]
    split <- forest[["_split_values"]][[t]][node + 1]
    go_left <- if (is.na(value)) {
      forest[["_send_missing_left"]][[t]][node + 1] || is.na(split)
    } else {
      !is.na(split) && value <= split
    }
    node <- if (go_left) left else right
    path <- c(path, node)
  }
}

# The 1-based training rows in the leaves below `node` of tree `t`.
grf_ref_below <- function(forest, t, node) {
  left <- forest[["_child_nodes"]][[t]][[1]][node + 1]
  right <- forest[["_child_nodes"]][[t]][[2]][node + 1]
  if (left == 0 && right == 0) {
    return(forest[["_leaf_samples"]][[t]][[node + 1]] + 1)
  }
  c(grf_ref_below(forest, t, left), grf_ref_below(forest, t, right))
}

# The statistics of each training row, as the issue states them, written
# out again here: a rows x statistics matrix per forest.
grf_ref_statistics <- function(model) {
  w <- function(f) if (is.null(f$sample.weights)) 1 else f$sample.weights
  if (inherits(model, "boosted_regression_forest")) {
    return(lapply(model$forests, function(f) cbind(w(f) * f$Y.orig, w(f))))
  }
  if (inherits(model, "probability_forest")) {
    k <- length(model$class.names)
    ind <- sapply(seq_len(k) - 1, function(c) model$Y.relabeled == c)
    return(list(cbind(w(model) * ind, w(model))))
  }
  if (inherits(model, c("causal_forest", "instrumental_forest"))) {
    y <- model$Y.orig - model$Y.hat
    t <- model$W.orig - model$W.hat
    z <- if (inherits(model, "causal_forest")) t else model$Z.orig - model$Z.hat
    return(list(w(model) * cbind(y, t, z, y * z, t * z, 1)))
  }
  list(cbind(w(model) * model$Y.orig, w(model)))
}

# Every node's mean of G over the leaf samples below it (0 without any),
# per tree: a nodes x statistics matrix.
grf_ref_node_means <- function(forest, G) {
  lapply(seq_along(forest[["_child_nodes"]]), function(t) {
    n_nodes <- length(forest[["_child_nodes"]][[t]][[1]])
    t(vapply(seq_len(n_nodes) - 1, function(node) {
      rows <- grf_ref_below(forest, t, node)
      if (length(rows) == 0) return(numeric(ncol(G)))
      colSums(G[rows, , drop = FALSE]) / length(rows)
    }, numeric(ncol(G))))
  })
}

# Per row: each statistic's path sums over the row's trees (C: predictors x
# statistics; root and leaf), found by the walk. Trees: those that did not
# draw row `i` (out of bag), or every tree (i NA).
grf_ref_sums <- function(forest, means, x, i) {
  k <- ncol(means[[1]])
  C <- matrix(0, length(x), k)
  root <- leaf <- numeric(k)
  for (t in seq_along(forest[["_child_nodes"]])) {
    if (!is.na(i) && (i - 1) %in% forest[["_drawn_samples"]][[t]]) next
    path <- grf_ref_path(forest, t, x)
    values <- means[[t]][path + 1, , drop = FALSE]
    root <- root + values[1, ]
    leaf <- leaf + values[length(path), ]
    for (s in seq_along(path)[-1]) {
      var <- forest[["_split_vars"]][[t]][path[s - 1] + 1] + 1
      C[var, ] <- C[var, ] + values[s, ] - values[s - 1, ]
    }
  }
  list(C = C, root = root, leaf = leaf)
}

# The reference contributions (rows x predictors x outputs), baselines and
# predictions of `model` on rows `x` (out of bag when `oob`).
grf_reference <- function(model, x, oob) {
  forests <- if (inherits(model, "boosted_regression_forest")) model$forests else
    list(model)
  G <- grf_ref_statistics(model)
  means <- lapply(seq_along(forests), function(f) {
    grf_ref_node_means(forests[[f]], G[[f]])
  })
  causal <- inherits(model, c("causal_forest", "instrumental_forest"))
  k_out <- if (inherits(model, "probability_forest")) ncol(G[[1]]) - 1 else 1
  out <- array(0, c(nrow(x), ncol(x), k_out))
  base <- matrix(0, nrow(x), k_out)
  for (r in seq_len(nrow(x))) {
    for (f in seq_along(forests)) {
      s <- grf_ref_sums(forests[[f]], means[[f]], x[r, ], if (oob) r else NA)
      # the counts of trees cancel in every rule: sums are as good as means
      if (causal) {
        # Num = YZ S - Y Z, Den = TZ S - T Z, each split by the product rule
        d_prod <- function(a, b) s$C[, a] * s$leaf[b] + s$root[a] * s$C[, b]
        num <- c(leaf = s$leaf[4] * s$leaf[6] - s$leaf[1] * s$leaf[3],
                 root = s$root[4] * s$root[6] - s$root[1] * s$root[3])
        den <- c(leaf = s$leaf[5] * s$leaf[6] - s$leaf[2] * s$leaf[3],
                 root = s$root[5] * s$root[6] - s$root[2] * s$root[3])
        tau0 <- num[["root"]] / den[["root"]]
        out[r, , 1] <- (d_prod(4, 6) - d_prod(1, 3) -
                          tau0 * (d_prod(5, 6) - d_prod(2, 3))) / den[["leaf"]]
        base[r, 1] <- tau0
        next
      }
      d <- ncol(G[[f]])
      for (k in seq_len(k_out)) {
        f0 <- s$root[k] / s$root[d]
        out[r, , k] <- out[r, , k] + (s$C[, k] - f0 * s$C[, d]) / s$leaf[d]
        base[r, k] <- base[r, k] + f0
      }
    }
  }
  list(contributions = out, baseline = base,
       prediction = base + apply(out, c(1, 3), sum))
}

# grf's own predictions of `model` (out of bag, or on `newdata`), as a
# rows x outputs matrix.
grf_predictions <- function(model, newdata = NULL) {
  p <- if (is.null(newdata)) predict(model)$predictions else
    predict(model, newdata)$predictions
  as.matrix(p)
}

# Quantile forests on the fixture's outcome, with and without honesty,
# clusters and empty leaves; the outcome rounded to 0.5 so that it has
# tied values.
grf_quantile_fits <- function() {
  cached_forest("grf quantile fits", function() {
    d <- grf_data()
    common <- list(X = d$x, num.trees = 20, seed = 5, num.threads = 1)
    fit <- function(...) do.call(grf::quantile_forest, c(common, list(...)))
    list("quantile honest" = fit(Y = d$y),
         "quantile not honest" = fit(Y = d$y, honesty = FALSE),
         "quantile clusters, empty leaves, tied outcomes" = fit(
           Y = round(2 * d$y) / 2, clusters = d$clusters,
           honesty.prune.leaves = FALSE, quantiles = c(0.25, 0.5)))
  })
}

# grf's quantiles of `model` at the levels `tau` for rows `x` (out of bag
# when `oob`), by grf's own arithmetic, written out: each tree with samples
# in the row's leaf gives each of them 1 / (their number), the sums are
# divided by the number of such trees, and the weights are added up in
# order of outcome and then of sample, in double precision; the quantile is the first outcome
# whose running sum reaches the level. Rows x (quantiles, then whether a
# running sum is within 1e-12 of each level: a tie).
grf_ref_quantiles <- function(model, x, oob, tau) {
  y <- model$Y.orig
  t(vapply(seq_len(nrow(x)), function(r) {
    w <- numeric(length(y))
    used <- 0
    for (t in seq_along(model[["_child_nodes"]])) {
      if (oob && (r - 1) %in% model[["_drawn_samples"]][[t]]) next
      path <- grf_ref_path(model, t, x[r, ])
      s <- model[["_leaf_samples"]][[t]][[path[length(path)] + 1]] + 1
      if (!length(s)) next
      w[s] <- w[s] + 1 / length(s)
      used <- used + 1
    }
    w <- w / used
    o <- order(y, seq_along(y))
    keep <- o[w[o] > 0]
    # in doubles, as grf adds (cumsum() adds in long doubles)
    running <- Reduce(`+`, w[keep], accumulate = TRUE)
    q <- vapply(tau, function(a) {
      at <- which(running >= a)[1]
      y[keep][if (is.na(at)) length(keep) else at]
    }, numeric(1))
    tie <- vapply(tau, function(a) any(abs(running - a) <= 1e-12), logical(1))
    c(q, tie)
  }, numeric(2 * length(tau))))
}

# The reference split of `model`'s quantiles at levels `tau` for rows `x`
# (out of bag when `oob`): the walk's sums of the indicators 1{y <= u} and
# the weight, F(x) and its ratio-rule split F_j at each distinct outcome,
# the quantile q (grf's predict(), rows x levels) and the baseline q0 (the
# root's first outcome whose F_0 reaches the level), and the gaps between
# them shared by the F_j: contributions (rows x predictors x levels) and
# baselines.
grf_quantile_reference <- function(model, x, oob, tau, q) {
  u <- sort(unique(model$Y.orig))
  k <- length(u)
  G <- cbind(sapply(u[-k], function(v) model$Y.orig <= v), 1)
  means <- grf_ref_node_means(model, G)
  out <- array(0, c(nrow(x), ncol(x), length(tau)))
  base <- matrix(0, nrow(x), length(tau))
  for (r in seq_len(nrow(x))) {
    s <- grf_ref_sums(model, means, x[r, ], if (oob) r else NA)
    f0 <- s$root[-k] / s$root[k]
    Fj <- (s$C[, -k, drop = FALSE] - outer(s$C[, k], f0)) / s$leaf[k]
    for (a in seq_along(tau)) {
      i0 <- c(which(f0 >= tau[a]), k)[1]
      i <- match(q[r, a], u)
      gaps <- if (i > i0) i0:(i - 1) else if (i < i0) i:(i0 - 1) else integer()
      for (m in gaps) {
        out[r, , a] <- out[r, , a] + sign(i - i0) * (u[m + 1] - u[m]) *
          Fj[, m] / sum(Fj[, m])
      }
      base[r, a] <- u[i0]
    }
  }
  list(contributions = out, baseline = base)
}
