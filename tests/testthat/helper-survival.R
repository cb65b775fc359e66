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
