# Survival data and ranger survival forests for the tests, and a plain-R
# Nelson-Aalen estimator to check the node values against.

# Numeric, unordered factor (6 levels), integer and ordered factor
# predictors; whole-number times, so that deaths tie, and about 70% deaths.
surv_data <- function(n = 300, seed = 1) {
  set.seed(seed)
  d <- data.frame(a = runif(n), f = factor(sample(letters[1:6], n, TRUE)),
                  k = sample(1:10, n, TRUE),
                  o = factor(sample(c("lo", "mid", "hi"), n, TRUE),
                             levels = c("lo", "mid", "hi"), ordered = TRUE))
  rate <- exp(2 * d$a + (d$f %in% c("a", "c")) - 0.1 * d$k)
  d$time <- ceiling(rexp(n, rate) * 50)
  d$status <- rbinom(n, 1, 0.7)
  d
}

# One survival fit per factor mode, named by the mode.
surv_fits <- function() {
  cached_forest("survival fits", function() {
    d <- surv_data()
    fits <- lapply(stats::setNames(nm = rg_modes), function(mode) {
      ranger::ranger(survival::Surv(time, status) ~ a + f + k + o, d,
                     num.trees = 20, keep.inbag = TRUE,
                     respect.unordered.factors = mode, seed = 1,
                     num.threads = 1)
    })
    fits
  })
}

# The cumulative hazard at every death time of the draws with weights `w`
# (bag counts, 0 for rows not in the node), by Nelson-Aalen with an at-risk
# rule: "ranger" counts a draw at risk at a death time when its time is
# after the previous death time, "textbook" when it is at or after the
# death time itself.
ref_nelson_aalen <- function(w, time, status, death_times, rule) {
  chf <- numeric(length(death_times))
  total <- 0
  for (k in seq_along(death_times)) {
    at_risk <- if (rule == "ranger") {
      time > if (k == 1L) -Inf else death_times[k - 1L]
    } else {
      time >= death_times[k]
    }
    risk <- sum(w[at_risk])
    deaths <- sum(w[time == death_times[k] & status == 1])
    if (risk > 0) total <- total + deaths / risk
    chf[k] <- total
  }
  chf
}

# The fit's nodes below (and including) each node of tree `t`, as a list of
# 1-based node rows.
ref_descendants <- function(forest, t) {
  ids <- forest$child.nodeIDs[[t]]
  n <- length(ids[[1L]])
  below <- vector("list", n)
  for (node in rev(seq_len(n))) {
    kids <- c(ids[[1L]][node], ids[[2L]][node])
    kids <- kids[kids != 0L] + 1L
    below[[node]] <- c(node, unlist(below[kids]))
  }
  below
}

# The Kaplan-Meier (`output` "survival") or Nelson-Aalen ("chf") split of
# one row, from its sums `s` of the 2K statistics (events at each of the K
# event times, then those at risk): C (predictors x statistics), root and
# leaf. Each time's hazard is split by the ratio rule where the row has
# risk, else its root value is shared out by the fall of the risk; the
# survival takes the product rule in time order. Returns the contributions
# (predictors x K) and baselines (K) at every event time.
hazard_reference <- function(s, k, output) {
  value <- if (output == "chf") 0 else 1
  root <- value
  phi <- numeric(nrow(s$C))
  out <- matrix(0, nrow(s$C), k)
  base <- numeric(k)
  for (m in 1:k) {
    c0 <- s$root[m]; r0 <- s$root[k + m]
    u0 <- if (r0 > 0) c0 / r0 else 0
    if (s$leaf[k + m] > 1e-12 * r0) {
      u <- s$leaf[m] / s$leaf[k + m]
      dphi <- (s$C[, m] - u0 * s$C[, k + m]) / s$leaf[k + m]
    } else {
      u <- 0
      dphi <- if (r0 > 0) u0 * s$C[, k + m] / r0 else 0 * phi
    }
    if (output == "chf") {
      phi <- phi + dphi
      value <- value + u
      root <- root + u0
    } else {
      phi <- value * -dphi + phi * (1 - u0)
      value <- value * (1 - u)
      root <- root * (1 - u0)
    }
    out[, m] <- phi
    base[m] <- root
  }
  list(contributions = out, baseline = base)
}
