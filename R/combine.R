# How a family's outputs are formed from the engine's sums: the combine
# step between the executor and the result.
#
# The engine sums, for each node-value table of a forest (one per
# "statistic"), the changes of node value along each row's paths per
# predictor, and the root values: for statistic S, C_j[S] (rows x
# predictors), S_root and, by telescoping, S(x) = S_root + sum_j C_j[S] (the
# leaf values). For randomForest and ranger each statistic is an output (a
# mean of node values, a class share, a cumulative hazard), so the sums are
# the contributions: the identity combine (`forest$combine` NULL). Other
# families predict a function of the statistics' tree sums, and keep in
# `forest$combine` the rule that turns the sums into each output's
# contributions, exactly (baseline plus contributions is the output):
# * ratio: output A(x) / D(x); baseline f0 = A_root / D_root and
#   phi_j = (C_j[A] - f0 C_j[D]) / D(x).
# * product: (PQ)(x), with d(PQ)_j = C_j[P] Q(x) + P_root C_j[Q].
# * sums and differences split term by term.
# * hazards (survival): at each event time m the hazard u_m = c_m / r_m
#   (events over those at risk) is split by the ratio rule where a row has
#   risk; where it has none but the root has, the term is 0 at the row and
#   its root value u0 is shared out as the risk fell, u0 C_j[r] / r_root.
#   The cumulative hazard H_k adds the terms up to k; Kaplan-Meier's
#   S_k = prod (1 - u_m) takes them in time order, each step split by the
#   product rule with the new factor first: d(S_k)_j =
#   S_(k-1)(x) (-C_j[u_k]) + C_j[S_(k-1)] (1 - u_k,root).
# * quantiles (grf): the distribution function F(x)(u) = I_u / W at each
#   distinct outcome u (I_u the indicator statistic 1{y <= u}, W the
#   weight) is split by the ratio rule into F_j(u); the quantile at level
#   tau is q(x) = the first u with F(x)(u) >= tau, and the baseline q0 the
#   same on the root values. q(x) - q0 adds up the gaps [u_m, u_(m+1))
#   between q0 and q(x), at each of which F(x)(u_m) - F_0(u_m) (= sum_j
#   F_j(u_m)) crosses tau, so phi_j = sign(q - q0) sum over those gaps of
#   (u_(m+1) - u_m) F_j(u_m) / sum_j F_j(u_m). See quantile.R for the
#   comparisons rounding could turn.
# The engine divides each row's sums by its number of trees (out of bag,
# the row's own trees); every rule here is homogeneous (a ratio of terms of
# one degree), so the common divisor cancels and the rules take the
# engine's means as they come.
#
# A rule is data, so that a prepared forest keeps it through saveRDS():
# `forest$combine` is list(outputs = list of one formula per output), each a
# nested list: list("stat", k) for statistic k (the k-th node-value table),
# list("const", v) for a statistic that is v at every node (see
# drop_constant_statistics()), list("ratio", a, b), list("product", a, b),
# list("minus", a, b), list("plus", a, b, ...).

# The contributions and baselines of a job's sums for the forest's outputs.
# Identity sums go through untouched (no copy).
combine_sums <- function(forest, sums) {
  rule <- forest$combine
  if (is.null(rule)) return(sums)
  stats <- split_statistics(sums)
  sums <- NULL
  parts <- if (!is.null(rule$hazard)) split_hazard(rule$hazard, stats) else
    if (!is.null(rule$quantile)) split_quantiles(rule$quantile, stats) else
    lapply(rule$outputs, combine_formula, stats = stats)
  n <- nrow(stats[[1L]]$C)
  p <- ncol(stats[[1L]]$C)
  contributions <- array(0, c(n, p, length(parts)))
  baseline <- matrix(0, n, length(parts))
  for (k in seq_along(parts)) {
    contributions[, , k] <- parts[[k]]$C
    baseline[, k] <- parts[[k]]$root
  }
  list(contributions = contributions, baseline = baseline)
}

# Each statistic's sums: C (rows x predictors), root and leaf (per row).
split_statistics <- function(sums) {
  d <- dim(sums$contributions)
  lapply(seq_len(ncol(sums$baseline)), function(k) {
    C <- sums$contributions[, , k]
    dim(C) <- d[1:2]
    root <- sums$baseline[, k]
    list(C = C, root = root, leaf = root + .rowSums(C, d[1L], d[2L]))
  })
}

# The split (C, root, leaf) of one formula of a rule.
combine_formula <- function(formula, stats) {
  op <- formula[[1L]]
  if (identical(op, "stat")) return(stats[[formula[[2L]]]])
  if (identical(op, "const")) {
    shape <- dim(stats[[1L]]$C)
    value <- rep(formula[[2L]], shape[1L])
    return(list(C = matrix(0, shape[1L], shape[2L]), root = value,
                leaf = value))
  }
  args <- lapply(formula[-1L], combine_formula, stats = stats)
  switch(op,
         ratio = split_ratio(args[[1L]], args[[2L]]),
         product = split_product(args[[1L]], args[[2L]]),
         minus = split_linear(args[[1L]], args[[2L]], -1),
         plus = Reduce(function(a, b) split_linear(a, b, 1), args),
         stop("unknown combine operation ", op))
}

split_ratio <- function(a, d) {
  f0 <- a$root / d$root
  list(C = (a$C - f0 * d$C) / d$leaf, root = f0, leaf = a$leaf / d$leaf)
}

split_product <- function(p, q) {
  list(C = p$C * q$leaf + p$root * q$C, root = p$root * q$root,
       leaf = p$leaf * q$leaf)
}

split_linear <- function(a, b, sign) {
  list(C = a$C + sign * b$C, root = a$root + sign * b$root,
       leaf = a$leaf + sign * b$leaf)
}

# The outputs of a hazard rule `h`: `events` and `risk`, one formula per
# event time; `output` "chf" (the cumulative hazard) or "survival"
# (Kaplan-Meier); `at`, for each output the number of event times it
# takes (0: before the first, where the cumulative hazard is 0 and the
# survival 1).
split_hazard <- function(h, stats) {
  shape <- dim(stats[[1L]]$C)
  level <- function(v) {
    list(C = matrix(0, shape[1L], shape[2L]), root = rep(v, shape[1L]),
         leaf = rep(v, shape[1L]))
  }
  chf <- identical(h$output, "chf")
  one <- level(1)
  running <- if (chf) level(0) else one
  outputs <- rep(list(running), length(h$at))
  for (m in seq_len(max(c(0L, h$at)))) {
    u <- split_hazard_step(combine_formula(h$events[[m]], stats),
                           combine_formula(h$risk[[m]], stats))
    running <- if (chf) split_linear(running, u, 1) else
      split_product(split_linear(one, u, -1), running)
    outputs[h$at == m] <- list(running)
  }
  outputs
}

# A described or prepared forest (`x`) whose rule combines hazards, with
# the outputs a call asks for (see survival_request()): `output` "survival"
# (Kaplan-Meier, the default) or "chf", at `times` (by default a few of the
# event times, see survival_times()), each time taking the event times at
# or before it. Its labels (`classes`), `survival` and rule follow.
hazard_outputs <- function(x, request, fun) {
  # by default those of the forest's preparation, else Kaplan-Meier at a
  # few event times
  output <- request$output
  if (is.null(output)) output <- x$survival$output
  if (is.null(output)) output <- "survival"
  if (!output %in% c("survival", "chf")) {
    family <- if (identical(x$model_class, "cforest")) "partykit" else "grf"
    kestrune_stop(fun, "`output = \"", output, "\"` applies to ranger ",
                  "survival forests; a ", family, " survival forest explains ",
                  "\"survival\" (Kaplan-Meier) or \"chf\" (Nelson-Aalen).")
  }
  event_times <- x$survival$death_times
  times <- if (is.null(request$times) && !is.null(x$survival$times)) {
    x$survival$times
  } else {
    survival_times(request$times, event_times)
  }
  at <- findInterval(times, event_times)
  x$classes <- time_labels(times)
  x$survival <- list(output = output, death_times = event_times,
                     times = times, index = at)
  x$combine$hazard$output <- output
  x$combine$hazard$at <- at
  x
}

# The hazard c / r of one event time, split: by the ratio rule where a row
# has risk (r at its leaves, more than rounding of the root's), else 0 at
# the row, its root value shared out by the fall of the risk.
split_hazard_step <- function(c, r) {
  u <- split_ratio(c, r)
  none <- !is.na(r$leaf) & !(r$leaf > 1e-12 * r$root)
  if (!any(none)) return(u)
  u0 <- ifelse(r$root > 0, c$root / r$root, 0)
  u$root[none] <- u0[none]
  u$leaf[none] <- 0
  share <- ifelse(r$root > 0, u0 / r$root, 0)
  u$C[none, ] <- share[none] * r$C[none, , drop = FALSE]
  u
}

# Formulas of rules, for converters.
stat_term <- function(k) list("stat", as.integer(k))
ratio_term <- function(a, d) list("ratio", a, d)
product_term <- function(p, q) list("product", p, q)
minus_term <- function(a, b) list("minus", a, b)
plus_term <- function(...) c(list("plus"), list(...))

# The rule of outputs that are each a ratio of statistics: output k is
# statistic numerators[k] over statistic `denominator`.
ratio_rule <- function(numerators, denominator) {
  list(outputs = lapply(numerators, function(a) {
    ratio_term(stat_term(a), stat_term(denominator))
  }))
}

# A statistic whose value is one number v at every node of every tree (the
# weight of a forest without sample weights, whose node mean is 1) needs no
# walk: along every path it changes nothing, and each row's mean of it over
# its trees is v. Its table goes, and the rule takes list("const", v) in
# its place; the other statistics are numbered anew. `reached` marks the
# cells of the tables that rows can reach (the others, padding and nodes a
# fit keeps but no longer links to, are never read). One table always
# stays.
drop_constant_statistics <- function(values, rule, reached) {
  real <- reached
  constant <- vapply(values, function(m) {
    v <- m[real]
    length(v) > 0L && all(v == v[1L])
  }, logical(1))
  if (all(constant)) constant[1L] <- FALSE
  if (!any(constant)) return(list(values = values, combine = rule))
  number <- cumsum(!constant)
  renumber <- function(formula) {
    if (identical(formula[[1L]], "stat")) {
      k <- formula[[2L]]
      if (constant[k]) return(list("const", values[[k]][which(real)[1L]]))
      return(stat_term(number[k]))
    }
    if (identical(formula[[1L]], "const")) return(formula)
    c(formula[1L], lapply(formula[-1L], renumber))
  }
  if (!is.null(rule$outputs)) rule$outputs <- lapply(rule$outputs, renumber)
  for (part in intersect(c("events", "risk"), names(rule$hazard))) {
    rule$hazard[[part]] <- lapply(rule$hazard[[part]], renumber)
  }
  if (!is.null(rule$quantile)) {
    rule$quantile$cdf <- lapply(rule$quantile$cdf, renumber)
    rule$quantile$one <- renumber(rule$quantile$one)
  }
  list(values = values[!constant], combine = rule)
}

# The outputs of a quantile rule `qr` (see the opening comment): `cdf`, the
# formulas of the indicator statistics at the distinct outcomes `values`
# but the last, `one` the weight's, `levels` the quantile levels and
# `target` NULL or grf's predictions (rows x levels).
split_quantiles <- function(qr, stats) {
  one <- combine_formula(qr$one, stats)
  cdf <- lapply(qr$cdf, function(f) split_ratio(combine_formula(f, stats), one))
  fx <- vapply(cdf, `[[`, numeric(nrow(one$C)), "leaf")
  f0 <- vapply(cdf, `[[`, numeric(nrow(one$C)), "root")
  dim(fx) <- dim(f0) <- c(nrow(one$C), length(cdf))
  lapply(seq_along(qr$levels), function(k) {
    at <- quantile_positions(fx, f0, qr$levels[k], qr$values,
                             qr$target[, k], qr$levels[k])
    split_quantile_gaps(cdf, at, qr$values)
  })
}

# Each row's positions among the outcomes of its quantile (`q`) and of its
# baseline (`q0`) at level `tau`: the first outcome whose distribution
# function reaches tau (the last outcome when none of the others does).
# Where a comparison of F(x) with tau is a tie (within rounding), grf's
# prediction `target` settles it; without one, or where grf's prediction
# is not the one the ties allow, the row is refused.
quantile_positions <- function(fx, f0, tau, values, target, level) {
  first <- function(f) max.col(cbind(f >= tau, TRUE), ties.method = "first")
  q <- first(fx)
  q0 <- first(f0)
  tie <- abs(fx - tau) <= quantile_tie
  if (!is.null(target)) {
    if (length(target) != length(q)) {
      stop("grf's predictions are not one per row explained")
    }
    t <- match(target, values)
    differ <- is.na(t) | t != q
    settled <- !differ
    for (r in which(differ & !is.na(t))) {
      between <- seq.int(min(t[r], q[r]), max(t[r], q[r]) - 1L)
      settled[r] <- all(tie[r, between])
    }
    if (!all(settled)) {
      bad <- which(!settled)
      kestrune_stop("feature_contributions", length(bad), " rows (",
                    value_list(bad), ") have a quantile at level ", level,
                    " from the forest's sums other than grf's predict() ",
                    "gives, beyond the rounding of a tie; this should not ",
                    "happen: please report the forest.")
    }
    q <- t
  } else if (any(tie)) {
    bad <- which(rowSums(tie) > 0)
    kestrune_stop("feature_contributions", length(bad), " rows (",
                  value_list(bad), ") have a forest distribution function ",
                  "equal to the quantile level ", level, " to rounding, ",
                  "where grf's own arithmetic decides the quantile; explain ",
                  "them with the fitted grf forest rather than a prepared ",
                  "one, so that its predict() settles the tie.")
  }
  list(q = q, q0 = baseline_positions(q, q0, first(f0 >= tau - quantile_tie),
                                      first(f0 >= tau + quantile_tie), tie),
       level = level)
}

# The baseline's position for each row: the first outcome whose root
# distribution function reaches tau, unless that comparison is a tie (the
# root's F_0 within rounding of tau, so that any position from `lo0` to
# `hi0` is grf's rule up to rounding) and a gap between it and the row's
# quantile is a tie of the row's F(x) too: F(x) - F_0 is then 0 but for
# rounding and has no split, so the baseline moves, within lo0 to hi0,
# towards the quantile past those gaps.
baseline_positions <- function(q, q0, lo0, hi0, tie) {
  up <- which(q > q0 & q0 < hi0)
  down <- which(q < q0 & q0 > lo0)
  for (r in up) {
    to <- min(hi0[r], q[r])
    if (any(tie[r, seq.int(q0[r], to - 1L)])) q0[r] <- to
  }
  for (r in down) {
    to <- max(lo0[r], q[r])
    if (any(tie[r, seq.int(to, q0[r] - 1L)])) q0[r] <- to
  }
  q0
}

# The quantile outputs split over the gaps between each row's baseline and
# quantile positions (`at`), each gap's width shared by the F_j there.
split_quantile_gaps <- function(cdf, at, values) {
  n <- length(at$q)
  C <- matrix(0, n, ncol(cdf[[1L]]$C))
  lo <- pmin(at$q, at$q0)
  hi <- pmax(at$q, at$q0)
  sign <- ifelse(at$q > at$q0, 1, -1)
  for (m in seq_len(max(c(0L, hi - 1L)))) {
    rows <- which(lo <= m & m < hi)
    if (!length(rows)) next
    Cm <- cdf[[m]]$C[rows, , drop = FALSE]
    d <- rowSums(Cm)
    if (any(!(abs(d) > quantile_tie))) {
      bad <- rows[!(abs(d) > quantile_tie)]
      kestrune_stop("feature_contributions", length(bad), " rows (",
                    value_list(bad), ") have, at outcome ", values[m],
                    " between their quantile at level ", at$level, " and ",
                    "the baseline's, a distribution function equal to the ",
                    "root's to rounding, where the step has no split.")
    }
    C[rows, ] <- C[rows, ] + sign[rows] * (values[m + 1L] - values[m]) * Cm / d
  }
  list(C = C, root = values[at$q0], leaf = values[at$q])
}
