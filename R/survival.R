# Survival forests (ranger): which outputs a call explains, and every node's
# value for them.
#
# A ranger survival forest keeps, at each leaf, the cumulative hazard (CHF)
# at every one of the fit's unique death times, and predicts the CHF at a
# time as the mean over trees of the leaf values. So the CHF at any death
# time is a tree average, as a regression prediction is, and so are its sum
# over all death times (ranger's mortality, the risk score) and its
# negative, log S(t). Each explained time is one output, as each class is
# for a classification forest; the forest's `classes` are then the labels of
# the outputs (the times, or "mortality") and its `survival` field says
# what they are:
# * output: "chf", "log_survival" or "mortality" for a forest prepared for
#   one call; "prepared" for one from prepare_forest(), which keeps the CHF
#   at its times and the mortality, from which each call takes its outputs
#   (survival_view());
# * death_times: the fit's unique death times;
# * times: the times asked for (NULL for mortality), and index: for each,
#   the number of death times at or before it (0 before the first, where
#   the CHF is 0).

survival_outputs_all <- c("chf", "mortality", "log_survival")

# The outputs a call asks for, checked: `times` (NULL for the default
# times, "all", or numbers) and `output`.
survival_request <- function(times, output) {
  if (!is.null(times) && !identical(times, "all") &&
      (!is.numeric(times) || length(times) == 0L || !all(is.finite(times)))) {
    kestrune_stop("`times` must be NULL (a few times spread over the ",
                  "death times), \"all\" (every death time) or finite ",
                  "numbers.")
  }
  # grf survival forests also take "survival" (see hazard_outputs())
  if (!is.null(output) && (!is.character(output) || length(output) != 1L ||
                           !output %in% c(survival_outputs_all, "survival"))) {
    kestrune_stop("`output` must be one of ",
                  paste0("\"", survival_outputs_all, "\"", collapse = ", "),
                  " (or, for grf and partykit survival forests, \"survival\").")
  }
  list(times = times, output = output)
}

# A model's description with the outputs a call asks for: a survival
# forest's filled in (survival_outputs()); a request refused for other
# forests, and a survival forest refused by a caller that takes none
# (`request` NULL).
requested_outputs <- function(desc, request, model, prepared) {
  if (!identical(desc$type, "survival")) {
    refuse_survival_request(request)
    return(desc)
  }
  if (is.null(request)) {
    kestrune_stop("`model` is a survival forest, which ", caller_name(),
                  "() does not take; it takes regression and ",
                  "classification forests.")
  }
  survival_outputs(desc, request, model, prepared)
}

# A request for outputs given to a model that is not a survival forest.
refuse_survival_request <- function(request) {
  given <- c(times = !is.null(request$times), output = !is.null(request$output))
  if (any(given)) {
    kestrune_stop("`", names(given)[given][1L], "` applies only to ",
                  "survival forests; leave it out for this model.")
  }
}

# The times that `times` asks for among the fit's death times: the default
# is the death times at 10%, 25%, 50%, 75% and 90% of the way through them
# (by count), "all" every death time.
survival_times <- function(times, death_times) {
  if (is.null(times)) {
    at <- stats::quantile(seq_along(death_times), c(0.1, 0.25, 0.5, 0.75, 0.9),
                          type = 1, names = FALSE)
    return(death_times[unique(at)])
  }
  if (identical(times, "all")) return(death_times)
  sort(unique(as.double(times)))
}

# Fills in what a survival forest's description needs for the outputs of a
# call (`prepared`: for prepare_forest(), the CHF at the times and the
# mortality): the labels, the outputs' death-time indices and the stored
# leaf values to check the node values against.
survival_outputs <- function(desc, request, model, prepared) {
  if (!is.null(desc$combine$hazard)) return(hazard_outputs(desc, request))
  if (identical(request$output, "survival")) {
    kestrune_stop("`output = \"survival\"` applies to grf and partykit ",
                  "survival forests; a ranger survival forest explains \"chf\", ",
                  "\"log_survival\" or \"mortality\".")
  }
  death_times <- desc$survival$death_times
  output <- if (prepared) "prepared" else if (is.null(request$output)) "chf"
    else request$output
  times <- if (output != "mortality") survival_times(request$times, death_times)
  index <- findInterval(times, death_times)
  labels <- c(if (!is.null(times)) time_labels(times),
              if (output %in% c("mortality", "prepared")) "mortality")
  desc$classes <- labels
  desc$survival <- list(output = output, death_times = death_times,
                        times = times, index = index)
  desc$leaf_values <- ranger_leaf_chf(model$forest, index)
  desc
}

# Labels of times, as the outputs are named.
time_labels <- function(times) as.character(signif(times, 15L))

# The CHF the fit stores at its leaves, per output: at each of the death
# times `index` (0: before the first, 0 everywhere), then the mortality
# (the sum over all death times), each a list of one vector per tree. Each
# leaf must hold the CHF at every death time.
ranger_leaf_chf <- function(forest, index) {
  n_times <- length(forest$unique.death.times)
  chf <- forest$chf
  damaged <- function() {
    kestrune_stop("`model` is a survival forest whose leaves do not ",
                  "each hold the cumulative hazard at its ", n_times,
                  " death times; refit the forest.")
  }
  if (n_times == 0L || !is.list(chf) || length(chf) != forest$num.trees) {
    damaged()
  }
  per_tree <- lapply(seq_len(forest$num.trees), function(t) {
    terminal <- ranger_terminal(forest, t)
    if (!is.list(chf[[t]]) || length(chf[[t]]) != length(terminal)) damaged()
    leaves <- chf[[t]][terminal]
    if (!all(lengths(leaves) == n_times) ||
        !all(vapply(leaves, is.numeric, logical(1)))) {
      damaged()
    }
    # death times x leaves
    by_leaf <- matrix(unlist(leaves, use.names = FALSE), n_times)
    c(lapply(index, function(k) {
      if (k == 0L) numeric(ncol(by_leaf)) else by_leaf[k, ]
    }), list(colSums(by_leaf)))
  })
  lapply(seq_len(length(index) + 1L), function(j) {
    lapply(per_tree, `[[`, j)
  })
}

# The CHF of every node at the death times `index` (0: before the first,
# where it is 0) and its sum over all death times, by the estimator ranger
# applies at a leaf: Nelson-Aalen over the node's in-bag draws, a row drawn
# c times counting c times, with ranger's rule for who is at risk: a draw
# is at risk at death time k when its time is after death time k - 1, so a
# censored time counts up to and including the next death time. Per tree,
# the draws at each leaf are counted per death time (deaths, and the last
# death time each is at risk at), the counts added up the fit's tree, and
# the CHF accumulated death time by death time. `draws` are the training
# rows' death-time positions (survival_draws()). Returns one node-value
# table per output, in the layout of the reshaped tables.
survival_node_values <- function(reshaped, features, bag, draws, n_times,
                                 index) {
  n_nodes <- nrow(reshaped$fit_links$node_kind)
  out <- reshaped_value_tables(reshaped, length(index) + 1L)
  # every output of a tree from one walk of its draws, kept as it is found
  draw_leaves(reshaped$tables, features, bag, reshaped$layout$category_counts,
              each = function(t, rows, leaf_rows) {
    leaf <- reshaped$origin[leaf_rows + 1L, t] + 1L
    chf <- tree_to_reshaped_rows(
      nelson_aalen(tree_risk_counts(reshaped, t, leaf, bag[rows, t],
                                    draws$last[rows], draws$death[rows],
                                    n_nodes, n_times), index),
      reshaped, t)
    for (k in seq_along(out)) out[[k]][, t] <<- chf[[k]]
  })
  out
}

# The counts of tree `t` per node and death time, added up the fit's tree:
# the draws whose last death time at risk is that one (`last`), and the
# deaths (`deaths`), from the draws at its leaves (`leaf`, 1-based rows of
# the fit's tables, with their `weight`, last death time and death time).
tree_risk_counts <- function(reshaped, t, leaf, weight, last, death, n_nodes,
                             n_times) {
  last <- tabulate(rep.int(leaf + n_nodes * (last - 1L), weight),
                   n_nodes * n_times)
  died <- !is.na(death)
  deaths <- tabulate(rep.int(leaf[died] + n_nodes * (death[died] - 1L),
                             weight[died]), n_nodes * n_times)
  dim(last) <- dim(deaths) <- c(n_nodes, n_times)
  for (level in rev(split_levels(tree_links(reshaped, t)))) {
    last[level$at, ] <- last[level$left, , drop = FALSE] +
      last[level$right, , drop = FALSE]
    deaths[level$at, ] <- deaths[level$left, , drop = FALSE] +
      deaths[level$right, , drop = FALSE]
  }
  list(last = last, deaths = deaths)
}

# For each training row, the last death time (by position) it is at risk at
# and the death time it dies at (NA when censored), and `unknown`, the
# number of rows that die at a time that is not a death time of the fit
# (then the response is not the fit's).
survival_draws <- function(response, death_times) {
  time <- response[, 1L]
  status <- response[, 2L]
  last <- pmin(findInterval(time, death_times, left.open = TRUE) + 1L,
               length(death_times))
  death <- ifelse(status == 1, match(time, death_times), NA_integer_)
  list(last = last, death = death, unknown = sum(status == 1 & is.na(death)))
}

# From a tree's counts per node and death time (tree_risk_counts(): `last`,
# draws whose last death time at risk is that one; `deaths`), the CHF at the death times
# `index` and its sum over all death times, one vector per output.
nelson_aalen <- function(counts, index) {
  last <- counts$last
  deaths <- counts$deaths
  n_times <- ncol(last)
  at_risk <- last
  if (n_times > 1L) {
    for (k in rev(seq_len(n_times - 1L))) {
      at_risk[, k] <- at_risk[, k + 1L] + last[, k]
    }
  }
  out <- rep(list(numeric(nrow(last))), length(index) + 1L)
  chf <- total <- numeric(nrow(last))
  for (k in seq_len(n_times)) {
    risk <- at_risk[, k]
    step <- deaths[, k] / risk
    step[risk == 0] <- 0
    chf <- chf + step
    total <- total + chf
    out[which(index == k)] <- list(chf)
  }
  out[[length(out)]] <- total
  out
}

# A described or prepared forest (`x`) whose rule combines hazards, with
# the outputs a call asks for (see survival_request()): `output` "survival"
# (Kaplan-Meier, the default) or "chf", at `times` (by default a few of the
# event times, see survival_times()), each time taking the event times at
# or before it. Its labels (`classes`), `survival` and rule follow.
hazard_outputs <- function(x, request) {
  # by default those of the forest's preparation, else Kaplan-Meier at a
  # few event times
  output <- request$output
  if (is.null(output)) output <- x$survival$output
  if (is.null(output)) output <- "survival"
  if (!output %in% c("survival", "chf")) {
    family <- if (identical(x$model_class, "cforest")) "partykit" else "grf"
    kestrune_stop("`output = \"", output, "\"` applies to ranger ",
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
