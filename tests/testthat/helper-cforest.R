# Plain-R reference walks of conditional inference forests (partykit's and
# party's cforest), written from the packages' stored trees alone: each row
# is walked down every tree it is explained by, the node values on its path
# are those the package predicts with, and every change of value is
# credited to the predictor the parent splits on. They give the
# contributions (rows x predictors x outputs) and the baselines, or NA for a
# row that the package's predict() routes at random.

# Rows for the cforest tests: numeric, ordered and unordered factor
# predictors, a numeric and a factor response.
cforest_data <- function(n = 120, seed = 1) {
  set.seed(seed)
  d <- data.frame(a = runif(n), b = rnorm(n),
                  f = factor(sample(c("p", "q", "r", "s"), n, TRUE,
                                    prob = c(0.4, 0.3, 0.2, 0.1))),
                  o = factor(sample(c("lo", "mid", "hi"), n, TRUE),
                             levels = c("lo", "mid", "hi"), ordered = TRUE))
  d$y <- 2 * d$a + (d$f %in% c("p", "r")) + as.integer(d$o) / 2 + rnorm(n, sd = 0.3)
  d$g <- factor(ifelse(d$y > stats::median(d$y), "up", "down"))
  d
}

# cforest_data() with a factor `f` whose level "s" has two rows (5 and 50)
# and a response that depends on `f`: in a tree where both are out of bag,
# no in-bag row of the root has "s", and partykit sends it at random.
rare_level_data <- function() {
  d <- cforest_data()
  d$f[] <- "p"
  d$f[1:40] <- "q"
  d$f[41:70] <- "r"
  d$f[c(5, 50)] <- "s"
  d$y <- 3 * (d$f == "q") - 2 * (d$f == "r") + d$a + rnorm(nrow(d), sd = 0.2)
  d
}

# The kid (1 or 2) of partykit split `s` for value `x` of a row, NA where
# partykit's predict() picks one at random.
pk_ref_kid <- function(s, x) {
  if (is.na(x)) return(NA_integer_)
  if (is.factor(x) && !is.ordered(x)) return(s$index[as.integer(x)])
  index <- if (is.null(s$index)) 1:2 else s$index
  index[.bincode(as.numeric(unclass(x)), c(-Inf, s$breaks, Inf), s$right)]
}

# The path of one row (a one-row model frame) down a partykit tree: the node
# ids and, per step, the frame column split on; NULL when routed at random.
pk_ref_path <- function(node, row) {
  ids <- node$id
  vars <- integer(0)
  while (!is.null(node$split)) {
    kid <- pk_ref_kid(node$split, row[[node$split$varid]])
    if (is.na(kid)) return(NULL)
    vars <- c(vars, node$split$varid)
    node <- node$kids[[kid]]
    ids <- c(ids, node$id)
  }
  list(ids = ids, vars = vars)
}

# Contributions of a partykit cforest with predict()'s default scale =
# TRUE: node values are in-bag-weighted means of `response` (a rows x
# outputs matrix of the training frame's response or class indicators) over
# the training rows in the node. `rows` is a model frame; `oob` says whether
# they are the training rows explained out of bag.
pk_reference <- function(cf, rows, response, oob = FALSE) {
  frame <- cf$data
  n_pred <- sum(!grepl("^\\(", names(frame))) - 1L
  k_out <- ncol(response)
  out <- array(0, c(nrow(rows), n_pred, k_out))
  base <- matrix(0, nrow(rows), k_out)
  used <- numeric(nrow(rows))
  random <- logical(nrow(rows))
  for (b in seq_along(cf$nodes)) {
    tree <- cf$nodes[[b]]
    w <- cf$weights[[b]]
    train <- lapply(seq_len(nrow(frame)), function(i) {
      if (w[i] > 0) pk_ref_path(tree, frame[i, , drop = FALSE])$ids
    })
    value <- function(id) {
      inside <- vapply(train, function(p) id %in% p, logical(1))
      colSums(w[inside] * response[inside, , drop = FALSE]) / sum(w[inside])
    }
    for (i in seq_len(nrow(rows))) {
      if (oob && w[i] > 0) next
      path <- pk_ref_path(tree, rows[i, , drop = FALSE])
      if (is.null(path)) {
        random[i] <- TRUE
        next
      }
      v <- lapply(path$ids, value)
      base[i, ] <- base[i, ] + v[[1L]]
      for (s in seq_along(path$vars)) {
        j <- path$vars[s] - 1L
        out[i, j, ] <- out[i, j, ] + v[[s + 1L]] - v[[s]]
      }
      used[i] <- used[i] + 1
    }
  }
  out <- out / used
  base <- base / used
  out[random, , ] <- NA
  base[random, ] <- NA
  list(contributions = out, baseline = base, random = which(random))
}

# The path of one row down a party tree: x <= threshold (or a level marked
# 1) goes left; a missing value goes left when the left daughter's in-bag
# weight sum is the larger, else right. Node values are the nodes' stored
# predictions.
party_ref_path <- function(node, row) {
  values <- list(as.double(node[[7L]]))
  vars <- integer(0)
  while (!isTRUE(node[[4L]])) {
    s <- node[[5L]]
    x <- row[[s[[1L]]]]
    left <- if (is.na(x)) node[[8L]][[10L]] > node[[9L]][[10L]] else
      if (isTRUE(s[[2L]])) as.numeric(unclass(x)) <= s[[3L]] else
        s[[3L]][as.integer(x)] == 1
    vars <- c(vars, s[[1L]])
    node <- if (left) node[[8L]] else node[[9L]]
    values <- c(values, list(as.double(node[[7L]])))
  }
  list(values = values, vars = vars)
}

# Contributions of a party cforest for the predictors' frame `rows`; out of
# bag, each row takes the trees whose weight for it is 0.
party_reference <- function(cf, rows, oob = FALSE) {
  k_out <- length(cf@ensemble[[1L]][[7L]])
  out <- array(0, c(nrow(rows), ncol(rows), k_out))
  base <- matrix(0, nrow(rows), k_out)
  used <- numeric(nrow(rows))
  for (b in seq_along(cf@ensemble)) {
    for (i in seq_len(nrow(rows))) {
      if (oob && cf@weights[[b]][i] > 0) next
      path <- party_ref_path(cf@ensemble[[b]], rows[i, , drop = FALSE])
      base[i, ] <- base[i, ] + path$values[[1L]]
      for (s in seq_along(path$vars)) {
        j <- path$vars[s]
        out[i, j, ] <- out[i, j, ] + path$values[[s + 1L]] - path$values[[s]]
      }
      used[i] <- used[i] + 1
    }
  }
  list(contributions = out / used, baseline = base / used)
}

# The result's contributions as a rows x predictors x outputs array.
as_output_array <- function(fc) {
  x <- unclass(fc)$contributions
  if (length(dim(x)) == 2L) dim(x) <- c(dim(x), 1L)
  unname(x)
}

# Contributions of a partykit survival cforest (predict()'s default scale =
# TRUE) at `times`: the plain walk's sums of the events and those at risk
# at each event time of the training response, as node means
# (pk_reference()), split by hazard_reference(); `rows` hold the
# predictors (by name). At a time before the first
# event time the output is 1 (0 for "chf") with no contributions.
pk_survival_reference <- function(cf, rows, times, output, oob = FALSE) {
  y <- cf$data[[1L]]
  grid <- sort(unique(y[y[, 2L] == 1, 1L]))
  k <- length(grid)
  response <- cbind(sapply(grid, function(t) y[, 1L] == t & y[, 2L] == 1),
                    sapply(grid, function(t) y[, 1L] >= t)) * 1
  # pk_reference() walks model frames: the response first
  vars <- grep("^\\(", names(cf$data)[-1L], value = TRUE, invert = TRUE)
  sums <- pk_reference(cf, data.frame(response = 0, rows[vars]), response,
                       oob = oob)
  at <- findInterval(times, grid)
  out <- array(0, c(nrow(rows), dim(sums$contributions)[2L], length(times)))
  base <- matrix(if (output == "chf") 0 else 1, nrow(rows), length(times))
  for (i in seq_len(nrow(rows))) {
    C <- matrix(sums$contributions[i, , ], ncol = 2L * k)
    s <- list(C = C, root = sums$baseline[i, ],
              leaf = sums$baseline[i, ] + colSums(C))
    row <- hazard_reference(s, k, output)
    out[i, , at > 0] <- row$contributions[, at[at > 0]]
    base[i, at > 0] <- row$baseline[at[at > 0]]
  }
  out[sums$random, , ] <- NA
  base[sums$random, ] <- NA
  list(contributions = out, baseline = base)
}
