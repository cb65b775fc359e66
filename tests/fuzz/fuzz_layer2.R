# Fuzz cases for the R layer: prepare_forest() and feature_contributions()
# on malformed models, prepared forests, rows and arguments. Sourced after
# fuzz_entry.R.
#
# A layer-2 case is a list with layer = 2 and
#   fun                     - the call: "feature_contributions" (on a fitted
#                             model; also when absent), "prepare_forest"
#                             (then feature_contributions() on its result
#                             with `newdata`), or "prepared"
#                             (feature_contributions() on a prepared forest,
#                             itself possibly damaged)
#   model, data, newdata, y - the arguments of the call
#   extra                   - further arguments (passed through `...`)
#   muts, origin            - as for native cases
# It passes when the call returns its result or raises an error of the R
# layer: class "kestrune_error" with a message that starts with the name of
# the function called ("feature_contributions: ", "prepare_forest: "). A
# native error (class C++Error) reaching the caller, any other R error, an
# R-layer error under another function's name, or a crash or hang is a
# failure.

# Small fits, made once per process (they are deterministic).
fz2_bases <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    old_kind <- RNGkind()
    on.exit(suppressWarnings(RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])))
    suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
    set.seed(4242)
    n <- 40L
    df <- data.frame(
      x1 = round(stats::rnorm(n), 2),
      x2 = round(stats::runif(n, 0, 10), 1),
      f = factor(sample(c("a", "b", "c", "d"), n, replace = TRUE)),
      o = factor(sample(c("lo", "mid", "hi"), n, replace = TRUE),
                 levels = c("lo", "mid", "hi"), ordered = TRUE)
    )
    df$y <- df$x1 * 2 + (df$f %in% c("a", "c")) * 3 + stats::rnorm(n, sd = 0.3)
    df$cls <- factor(ifelse(df$x2 > 6, "high", ifelse(df$f == "b", "bee", "other")))
    preds <- c("x1", "x2", "f", "o")
    rf <- function(...) suppressWarnings(randomForest::randomForest(...))
    cache <<- list(
      reg_formula = list(model = rf(y ~ x1 + x2 + f + o, df, ntree = 6, keep.inbag = TRUE,
                                    maxnodes = 8), data = df),
      cls_formula = list(model = rf(cls ~ x1 + x2 + f + o, df, ntree = 6, keep.inbag = TRUE,
                                    maxnodes = 8), data = df),
      reg_xy = list(model = rf(x = df[, preds], y = df$y, ntree = 5, keep.inbag = TRUE),
                    data = df[, preds]),
      cls_xy = list(model = rf(x = df[, preds], y = df$cls, ntree = 5, keep.inbag = TRUE),
                    data = df[, preds]),
      reg_no_inbag = list(model = rf(y ~ x1 + f, df, ntree = 4), data = df)
    )
    wide <- fz2_wide_factor_data(n)
    cache$rf_wide_reg <<- list(model = rf(y ~ x1 + g, wide, ntree = 4, keep.inbag = TRUE,
                                          maxnodes = 10), data = wide)
    cache$rf_wide_cls <<- list(model = rf(cls ~ x1 + h, wide, ntree = 4, keep.inbag = TRUE,
                                          maxnodes = 10), data = wide)
    if (requireNamespace("ranger", quietly = TRUE)) {
      rg <- function(...) suppressWarnings(ranger::ranger(..., num.threads = 1L))
      cache$ranger_reg <<- list(model = rg(y ~ x1 + x2 + f + o, df[c(preds, "y")], num.trees = 5,
                                           keep.inbag = TRUE, max.depth = 4, seed = 1L),
                                data = df[c(preds, "y")])
      cache$ranger_cls <<- list(model = rg(cls ~ x1 + x2 + f + o, df[c(preds, "cls")], num.trees = 5,
                                           keep.inbag = TRUE, max.depth = 4, seed = 2L),
                                data = df[c(preds, "cls")])
      cache$ranger_prob <<- list(model = rg(cls ~ x1 + x2 + f, df[c(preds, "cls")], num.trees = 4,
                                            keep.inbag = TRUE, probability = TRUE, seed = 3L),
                                 data = df[c(preds, "cls")])
      # missing values in the training rows: ranger learns where they go
      na_df <- df[c(preds, "y", "cls")]
      na_df$x1[c(2L, 9L, 17L, 30L)] <- NA
      na_df$x2[c(5L, 9L, 22L)] <- NA
      cache$ranger_na_reg <<- list(model = rg(y ~ x1 + x2 + f, na_df[c(preds, "y")],
                                              num.trees = 5, keep.inbag = TRUE, seed = 4L),
                                   data = na_df[c(preds, "y")])
      cache$ranger_na_prob <<- list(model = rg(cls ~ x1 + x2 + o, na_df[c(preds, "cls")],
                                               num.trees = 4, keep.inbag = TRUE,
                                               probability = TRUE, seed = 5L),
                                    data = na_df[c(preds, "cls")])
    }
    cache
  }
})

# Rows with factors of 40 and 53 levels (randomForest's largest), which the
# package spreads over several engine columns.
fz2_wide_factor_data <- function(n) {
  lv40 <- sprintf("g%02d", 1:40)
  lv53 <- sprintf("h%02d", 1:53)
  d <- data.frame(x1 = round(stats::rnorm(n), 2),
                  g = factor(sample(lv40, n, replace = TRUE), levels = lv40),
                  h = factor(sample(lv53, n, replace = TRUE), levels = lv53))
  d$y <- d$x1 + (as.integer(d$g) %% 3) + stats::rnorm(n, sd = 0.2)
  d$cls <- factor(ifelse(as.integer(d$h) %% 2 == 0, "even", "odd"))
  d
}

# The bases prepared once, for cases on prepared forests; a base the
# package cannot prepare is left out.
fz2_prepared_bases <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    out <- lapply(fz2_bases(), function(b) {
      p <- tryCatch(suppressWarnings(Kestrune::prepare_forest(b$model, b$data)),
                    error = function(e) NULL)
      if (is.null(p)) NULL else list(model = p, data = b$data)
    })
    cache <<- Filter(Negate(is.null), out)
    cache
  }
})

# Paths to every element of a nested list, to depth 3.
fz2_paths <- function(x, depth = 4L, prefix = character(0)) {
  out <- list()
  if (!is.list(x) || depth == 0L || length(x) == 0L) return(out)
  nm <- names(x)
  for (i in seq_along(x)) {
    key <- if (!is.null(nm) && nzchar(nm[i])) nm[i] else i
    p <- c(prefix, key)
    out[[length(out) + 1L]] <- p
    out <- c(out, fz2_paths(x[[i]], depth - 1L, p))
  }
  out
}
fz2_get <- function(x, p) { for (k in p) x <- x[[k]]; x }
fz2_set <- function(x, p, value) {
  if (length(p) == 1L) {
    if (is.null(value)) x[[p]] <- NULL else x[[p]] <- value
    return(x)
  }
  x[[p[1L]]] <- fz2_set(x[[p[1L]]], p[-1L], value)
  x
}

# Change one element somewhere in a list.
fz2_mut_leaf <- function(obj, what) {
  paths <- fz2_paths(unclass(obj))
  if (length(paths) == 0L) return(list(obj = obj, mut = paste0(what, ":none")))
  cl <- class(obj)
  p <- paths[[sample.int(length(paths), 1L)]]
  x <- fz2_get(unclass(obj), p)
  how <- sample(c("retype", "values", "length", "dim", "null", "empty"), 1L)
  y <- switch(how,
    retype = fz_retype(x),
    values = {
      if ((is.integer(x) || is.double(x)) && length(x) > 0L) {
        k <- sample.int(length(x), min(length(x), sample(1:3, 1L)))
        x[k] <- if (is.integer(x)) sample(c(fz_special_int, length(x)), length(k), TRUE)
                else sample(fz_special_dbl, length(k), TRUE)
      }
      x
    },
    length = if (length(x) > 1L) x[seq_len(sample.int(length(x) - 1L, 1L))] else c(x, x),
    dim = if (is.matrix(x)) t(x) else if (is.array(x)) as.vector(x) else x,
    null = NULL,
    empty = x[0L]
  )
  obj <- fz2_set(unclass(obj), p, y)
  class(obj) <- cl
  list(obj = obj, mut = paste0(what, ":", how, ":", paste(p, collapse = "$")))
}

# Targeted damage to the node tables of a randomForest.
fz2_mut_forest <- function(m) {
  fo <- m$forest
  if (is.null(fo)) return(list(obj = m, mut = "forest:none"))
  cls <- identical(m$type, "classification")
  nt <- max(1L, min(NCOL(fo$nodestatus), fo$ntree %|na|% 1L))
  t <- sample.int(nt, 1L)
  split_code <- if (cls) 1L else -3L
  st <- fo$nodestatus
  splits <- if (is.matrix(st) && ncol(st) >= t) which(st[, t] == split_code) else integer(0)
  nd <- if (length(splits)) splits[sample.int(length(splits), 1L)] else 1L
  nr <- NROW(st)
  how <- sample(c("self_loop", "to_root", "zero_child", "past_end", "negative",
                  "na_child", "bestvar_zero", "bestvar_past", "bestvar_na",
                  "point_nan", "point_huge", "status_flip", "ncat_big", "ncat_zero",
                  "ntree_more", "inbag_negative", "inbag_na", "inbag_huge",
                  "inbag_short", "inbag_double", "nrnodes", "nodepred_nan",
                  "xlevels_drop", "type_other"), 1L)
  child <- function(v) {
    side <- sample(1:2, 1L)
    if (cls) {
      if (length(dim(fo$treemap)) == 3L) fo$treemap[nd, side, t] <<- v
    } else {
      f <- if (side == 1L) "leftDaughter" else "rightDaughter"
      if (is.matrix(fo[[f]])) fo[[f]][nd, t] <<- v
    }
  }
  p <- length(fo$ncat)
  switch(how,
    self_loop = child(as.integer(nd)),
    to_root = child(1L),
    zero_child = child(0L),
    past_end = child(as.integer(nr + 1L)),
    negative = child(-1L),
    na_child = child(NA_integer_),
    bestvar_zero = if (is.matrix(fo$bestvar)) fo$bestvar[nd, t] <- 0L,
    bestvar_past = if (is.matrix(fo$bestvar)) fo$bestvar[nd, t] <- as.integer(p + 1L),
    bestvar_na = if (is.matrix(fo$bestvar)) fo$bestvar[nd, t] <- NA_integer_,
    point_nan = if (is.matrix(fo$xbestsplit)) fo$xbestsplit[nd, t] <- NaN,
    point_huge = if (is.matrix(fo$xbestsplit)) fo$xbestsplit[nd, t] <- sample(c(2^31, 1e300, -1, Inf), 1L),
    status_flip = if (is.matrix(st)) fo$nodestatus[nd, t] <- sample(c(-1L, 1L, -3L, 0L, NA), 1L),
    ncat_big = if (p > 0L) fo$ncat[sample.int(p, 1L)] <- sample(c(40L, 32L, 2L), 1L),
    ncat_zero = if (p > 0L) fo$ncat[sample.int(p, 1L)] <- sample(c(0L, -1L, NA), 1L),
    ntree_more = { fo$ntree <- as.integer(fo$ntree + 3L); m$ntree <- fo$ntree },
    inbag_negative = if (is.matrix(m$inbag)) m$inbag[sample.int(length(m$inbag), 1L)] <- -1L,
    inbag_na = if (is.matrix(m$inbag)) m$inbag[sample.int(length(m$inbag), 1L)] <- NA,
    inbag_huge = if (is.matrix(m$inbag)) m$inbag[sample.int(length(m$inbag), 1L)] <- fz_imax,
    inbag_short = if (is.matrix(m$inbag)) m$inbag <- m$inbag[-1L, , drop = FALSE],
    inbag_double = if (is.matrix(m$inbag)) m$inbag <- m$inbag + 0.5,
    nrnodes = fo$nrnodes <- as.integer(nr + 5L),
    nodepred_nan = if (is.matrix(fo$nodepred)) fo$nodepred[1L, t] <- NaN,
    xlevels_drop = if (length(fo$xlevels)) fo$xlevels[[sample.int(length(fo$xlevels), 1L)]] <- NULL,
    type_other = m$type <- sample(list("unsupervised", NA, NULL, 1, c("regression", "x")), 1L)[[1L]]
  )
  m$forest <- fo
  list(obj = m, mut = paste0("forest:", how))
}

# Targeted damage to the trees of a ranger fit.
fz2_mut_ranger <- function(m) {
  fo <- m$forest
  ids <- fo$child.nodeIDs
  if (!is.list(ids) || length(ids) == 0L) return(list(obj = m, mut = "ranger:none"))
  t <- sample.int(length(ids), 1L)
  links <- ids[[t]]
  how <- sample(c("self_loop", "to_root", "past_end", "negative", "na", "var_past",
                  "var_negative", "value_nan", "short_links", "inbag_negative",
                  "inbag_huge", "inbag_short", "num_trees_more", "treetype",
                  "levels_drop", "ordered_flip"), 1L)
  inner <- if (is.list(links) && length(links) == 2L) which(links[[1L]] != 0) else integer(0)
  nd <- if (length(inner)) inner[sample.int(length(inner), 1L)] else 1L
  side <- sample(1:2, 1L)
  set_link <- function(v) { if (is.list(links) && length(links) == 2L) links[[side]][nd] <<- v }
  switch(how,
    self_loop = set_link(nd - 1),
    to_root = set_link(0),
    past_end = set_link(length(links[[1L]]) + 3),
    negative = set_link(-2),
    na = set_link(NA),
    var_past = fo$split.varIDs[[t]][nd] <- length(fo$independent.variable.names) + 2,
    var_negative = fo$split.varIDs[[t]][nd] <- -1,
    value_nan = fo$split.values[[t]][nd] <- NaN,
    short_links = if (is.list(links)) links[[side]] <- links[[side]][-length(links[[side]])],
    inbag_negative = if (is.list(m$inbag.counts)) m$inbag.counts[[t]][1L] <- -3,
    inbag_huge = if (is.list(m$inbag.counts)) m$inbag.counts[[t]][1L] <- 2^31,
    inbag_short = if (is.list(m$inbag.counts)) m$inbag.counts[[t]] <- m$inbag.counts[[t]][-1L],
    num_trees_more = { fo$num.trees <- fo$num.trees + 2; m$num.trees <- fo$num.trees },
    treetype = { fo$treetype <- sample(c("Survival", "", NA), 1L); m$treetype <- fo$treetype },
    levels_drop = if (length(fo$covariate.levels)) fo$covariate.levels[[length(fo$covariate.levels)]] <- NULL,
    ordered_flip = fo$is.ordered <- !fo$is.ordered
  )
  fo$child.nodeIDs[[t]] <- links
  m$forest <- fo
  list(obj = m, mut = paste0("ranger:", how))
}

# Damage to a data frame of rows.
fz2_mut_rows <- function(d, what) {
  if (!is.data.frame(d)) return(list(obj = fz_retype(d), mut = paste0(what, ":retype")))
  how <- sample(c("zero_rows", "one_row", "na", "inf", "list_col", "char_for_factor",
                  "factor_for_num", "num_for_factor", "unknown_level", "extra_level",
                  "reorder_levels", "unorder", "order", "drop_col", "rename", "dup_names",
                  "extra_col", "shuffle_cols", "dup_rows", "matrix", "char_matrix",
                  "vector", "list", "null", "complex_col", "logical_col", "date_col",
                  "no_names", "huge"), 1L)
  j <- sample.int(ncol(d), 1L)
  fac <- which(vapply(d, is.factor, TRUE))
  num <- which(vapply(d, is.numeric, TRUE))
  pick <- function(s) if (length(s)) s[sample.int(length(s), 1L)] else j
  d <- switch(how,
    zero_rows = d[0L, , drop = FALSE],
    one_row = d[1L, , drop = FALSE],
    na = { d[sample.int(nrow(d), 1L), j] <- NA; d },
    inf = { k <- pick(num); d[[k]][1L] <- sample(c(Inf, -Inf, NaN), 1L); d },
    list_col = { d[[j]] <- as.list(d[[j]]); d },
    char_for_factor = { k <- pick(fac); d[[k]] <- as.character(d[[k]]); d },
    factor_for_num = { k <- pick(num); d[[k]] <- factor(d[[k]]); d },
    num_for_factor = { k <- pick(fac); d[[k]] <- as.integer(d[[k]]); d },
    unknown_level = { k <- pick(fac); v <- as.character(d[[k]]); v[1L] <- "zzz"
                      d[[k]] <- factor(v, ordered = is.ordered(d[[k]])); d },
    extra_level = { k <- pick(fac); d[[k]] <- factor(d[[k]], levels = c(levels(d[[k]]), "new"),
                                                     ordered = is.ordered(d[[k]])); d },
    reorder_levels = { k <- pick(fac); d[[k]] <- factor(d[[k]], levels = rev(levels(d[[k]])),
                                                        ordered = is.ordered(d[[k]])); d },
    unorder = { k <- pick(fac); d[[k]] <- factor(d[[k]], ordered = FALSE); d },
    order = { k <- pick(fac); d[[k]] <- factor(d[[k]], ordered = TRUE); d },
    drop_col = d[, -j, drop = FALSE],
    rename = { names(d)[j] <- "renamed"; d },
    dup_names = { names(d)[j] <- names(d)[1L + (j %% ncol(d))]; d },
    extra_col = { d$extra <- stats::runif(nrow(d)); d },
    shuffle_cols = d[, rev(seq_len(ncol(d))), drop = FALSE],
    dup_rows = d[c(seq_len(nrow(d)), 1L), , drop = FALSE],
    matrix = as.matrix(d[, num, drop = FALSE]),
    char_matrix = as.matrix(d),
    vector = d[[pick(num)]],
    list = as.list(d),
    null = NULL,
    complex_col = { k <- pick(num); d[[k]] <- as.complex(d[[k]]); d },
    logical_col = { d[[j]] <- rep(c(TRUE, FALSE), length.out = nrow(d)); d },
    date_col = { d[[j]] <- as.Date("2020-01-01") + seq_len(nrow(d)); d },
    no_names = { names(d) <- NULL; d },
    huge = { k <- pick(num); d[[k]][1L] <- 1e308; d }
  )
  list(obj = d, mut = paste0(what, ":", how))
}

fz2_make_case <- function(seed, index) {
  bases <- fz2_bases()
  old_kind <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old_kind[1L], old_kind[2L], old_kind[3L])))
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
  set.seed(fz_case_seed(seed, index))
  fun <- sample(c("feature_contributions", "prepare_forest", "prepared"), 1L,
                prob = c(3, 1, 1))
  if (fun == "prepared") bases <- fz2_prepared_bases()
  b <- bases[[sample.int(length(bases), 1L)]]
  cs <- list(layer = 2L, fun = fun, model = b$model,
             data = if (fun == "prepared") NULL else b$data, newdata = NULL, y = NULL,
             extra = list(), muts = character(0),
             origin = sprintf("layer 2 seed %d case %d", seed, index))
  if (stats::runif(1) < 0.4) cs$newdata <- b$data[sample.int(nrow(b$data), 8L), , drop = FALSE]
  n_mut <- if (stats::runif(1) < 0.05) 0L else 1L + stats::rbinom(1, 2, 0.3)
  # a prepared forest keeps its training rows: damage it or the new rows
  op_prob <- if (fun == "prepared") c(4, 0, 0, 0, 4, 1, 1) else c(3, 3, 2, 3, 2, 1, 1)
  for (k in seq_len(n_mut)) {
    op <- sample(c("leaf", "forest", "forest", "data", "newdata", "args", "model_shell"), 1L,
                 prob = op_prob)
    r <- tryCatch(suppressWarnings(switch(op,
      leaf = fz2_mut_leaf(cs$model, "model"),
      forest = if (inherits(cs$model, "ranger")) fz2_mut_ranger(cs$model)
               else fz2_mut_forest(cs$model),
      data = fz2_mut_rows(cs$data, "data"),
      newdata = fz2_mut_rows(if (is.null(cs$newdata)) b$data else cs$newdata, "newdata"),
      args = {
        how <- sample(c("y_short", "y_char", "y_na", "y_factor_new", "y_list", "extra",
                        "data_null", "newdata_is_data", "model_null", "model_df"), 1L)
        y0 <- if (inherits(b$model, "randomForest")) b$model$y else b$data[[ncol(b$data)]]
        switch(how,
          y_short = cs$y <- y0[-1L],
          y_char = cs$y <- as.character(y0),
          y_na = { y0[1L] <- NA; cs$y <- y0 },
          y_factor_new = cs$y <- factor(rep("new", length(y0))),
          y_list = cs$y <- as.list(y0),
          extra = cs$extra <- list(bogus = 1, 2),
          data_null = cs$data <- NULL,
          newdata_is_data = cs$newdata <- cs$data,
          model_null = cs$model <- NULL,
          model_df = cs$model <- structure(cs$data, class = c(class(b$model)[1L], "data.frame")))
        list(obj = NULL, mut = paste0("args:", how), cs = cs)
      },
      model_shell = {
        keep <- sample(names(cs$model), sample.int(length(names(cs$model)), 1L) - 1L)
        list(obj = structure(unclass(cs$model)[keep], class = class(cs$model)),
             mut = "model:shell")
      })), error = function(e) NULL)
    if (is.null(r)) next
    if (!is.null(r$cs)) {
      cs <- r$cs
    } else if (op %in% c("leaf", "forest", "model_shell")) {
      cs$model <- r$obj
    } else if (op == "data") {
      cs$data <- r$obj
    } else if (op == "newdata") {
      cs$newdata <- r$obj
    }
    cs$muts <- c(cs$muts, r$mut)
  }
  cs
}

# The call a case makes; `stage` is set to the name of each user-facing
# function just before it is called, for the check of the error message.
fz2_call <- function(case, stage) {
  fun <- if (is.null(case$fun)) "feature_contributions" else case$fun
  args <- c(list(case$model, data = case$data, newdata = case$newdata, y = case$y),
            case$extra)
  if (fun != "prepare_forest") {
    stage("feature_contributions")
    return(do.call(Kestrune::feature_contributions, args, quote = TRUE))
  }
  stage("prepare_forest")
  args$newdata <- NULL
  prepared <- do.call(Kestrune::prepare_forest, args, quote = TRUE)
  if (!inherits(prepared, "kestrune_forest")) return(prepared)
  stage("feature_contributions")
  Kestrune::feature_contributions(prepared, newdata = case$newdata)
}

fz2_run_case <- function(case) {
  assign(".fz2_reached", FALSE, envir = globalenv())
  ns <- asNamespace("Kestrune")
  # call_walk() is the package's one function that walks trees natively
  if (!is(get("call_walk", ns), "functionWithTrace")) {
    suppressMessages(trace("call_walk", where = ns, print = FALSE,
                           tracer = quote(assign(".fz2_reached", TRUE, envir = globalenv()))))
  }
  called <- "feature_contributions"
  stage <- function(fun) called <<- fun
  res <- tryCatch(
    withCallingHandlers({
      v <- fz2_call(case, stage)
      if (inherits(v, "feature_contributions")) list(outcome = "ok", class = "", message = "")
      else list(outcome = "badreturn", class = class(v)[1L], message = "")
    }, warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) {
      own <- inherits(e, "kestrune_error") &&
        startsWith(conditionMessage(e), paste0(called, ": "))
      outcome <- if (inherits(e, "C++Error")) "native_error"
                 else if (own) "error" else "raw_error"
      list(outcome = outcome, class = class(e)[1L], message = conditionMessage(e))
    }
  )
  # whether the call got past the checks of the R layer to the native call
  reached <- get(".fz2_reached", envir = globalenv())
  res$class <- paste0(if (reached) "[native] " else "", res$class)
  res
}
