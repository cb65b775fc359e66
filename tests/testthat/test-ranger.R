skip_if_not_installed("ranger")

test_that("the fixtures split on the factors in every mode", {
  for (name in names(rg_fits())) {
    used <- unique(unlist(rg_fits()[[name]]$forest$split.varIDs))
    expect_true(all(0:3 %in% used), label = name)
  }
  # partition splits on the six-level factor send sets of several levels
  for (type in c("regression", "probability", "classification")) {
    sets <- rg_partition_sets(rg_fits()[[paste(type, "partition")]], "f")
    several <- sets[bitwAnd(as.integer(sets), as.integer(sets) - 1L) != 0L]
    expect_gt(length(several), 0)
  }
})

test_that("the converted trees send every row to ranger's own leaf", {
  d <- rg_data()
  fresh <- rg_fresh()
  # levels in another order than at fit time, and as character
  fresh$f <- factor(as.character(fresh$f), levels = c("u", "t", "s", "r", "q", "p"))
  fresh$o <- as.character(fresh$o)
  for (name in names(rg_fits())) {
    model <- rg_fits()[[name]]
    forest <- prepare_forest(model, d)
    rows <- with_caller("test", code_rows(fresh, forest$predictors, "newdata"))
    arrays <- c(forest$trees, list(features = coded_matrix(rows$columns, rows$kept),
                                   explained = seq_len(nrow(fresh)),
                                   n_trees = forest$n_trees,
                                   category_counts = forest$category_counts))
    expect_identical(
      rg_walk_arrays(arrays),
      predict(model, fresh, type = "terminalNodes",
              num.threads = 1)$predictions,
      label = name
    )
  }
})

test_that("regression predictions equal ranger's, out of bag and on new data", {
  d <- rg_data()
  fresh <- rg_fresh()
  for (mode in rg_modes) {
    model <- rg_fits()[[paste("regression", mode)]]
    oob <- feature_contributions(model, d)
    expect_lt(max_abs_diff(oob$prediction, model$predictions), 1e-10)
    expect_true(oob$oob)
    expect_identical(oob$model_type, "regression")
    # automatic row names give no per-row names
    expect_identical(dimnames(oob$contributions),
                     list(NULL, c("a", "f", "o", "k")))
    new <- feature_contributions(model, d, newdata = fresh)
    expect_lt(max_abs_diff(new$prediction,
                          predict(model, fresh, num.threads = 1)$predictions),
              1e-10)
    expect_false(new$oob)
  }
})

test_that("probability forests give ranger's probabilities for every class", {
  d <- rg_data()
  fresh <- rg_fresh()
  for (mode in rg_modes) {
    model <- rg_fits()[[paste("probability", mode)]]
    oob <- feature_contributions(model, d)
    expect_identical(colnames(oob$prediction), colnames(model$predictions))
    expect_lt(max_abs_diff(oob$prediction, model$predictions), 1e-10)
    new <- feature_contributions(model, d, newdata = fresh)
    expect_lt(max_abs_diff(new$prediction,
                          predict(model, fresh, num.threads = 1)$predictions),
              1e-10)
    expect_identical(dimnames(new$contributions)[[3L]], c("lo", "mid", "hi"))
  }
})

test_that("classification forests give the mean in-bag class share of the leaves", {
  d <- rg_data()
  fresh <- rg_fresh()
  classes <- c("lo", "mid", "hi")
  for (mode in rg_modes) {
    model <- rg_fits()[[paste("classification", mode)]]
    oob <- feature_contributions(model, d)
    expect_lt(max_abs_diff(oob$prediction, rg_leaf_shares(model, d, classes)),
              1e-10)
    new <- feature_contributions(model, d, newdata = fresh)
    expect_lt(max_abs_diff(new$prediction,
                          rg_leaf_shares(model, d, classes, fresh)), 1e-10)
    for (fc in list(oob, new)) {
      expect_lt(max(abs(rowSums(fc$prediction) - 1)), 1e-10)
      expect_identical(colnames(fc$prediction), classes)
      expect_identical(fc$model_type, "classification")
    }
  }
})

test_that("the x/y and dependent.variable.name interfaces give the same identities", {
  d <- rg_data()
  fresh <- rg_fresh()
  x <- d[c("a", "f", "o", "k")]
  xy <- ranger::ranger(x = x, y = d$y, num.trees = 30, keep.inbag = TRUE,
                       respect.unordered.factors = "partition", seed = 3,
                       num.threads = 1)
  fc <- feature_contributions(xy, x, y = d$y)
  expect_lt(max_abs_diff(fc$prediction, xy$predictions), 1e-10)
  matrix_fit <- ranger::ranger(x = as.matrix(d[c("a", "k")]), y = d$cls,
                               num.trees = 30, keep.inbag = TRUE,
                               probability = TRUE, seed = 3, num.threads = 1)
  fc <- feature_contributions(matrix_fit, as.matrix(d[c("a", "k")]),
                              newdata = as.matrix(fresh[c("a", "k")]),
                              y = d$cls)
  expect_lt(max_abs_diff(fc$prediction,
                        predict(matrix_fit, as.matrix(fresh[c("a", "k")]),
                                num.threads = 1)$predictions), 1e-10)
  named <- ranger::ranger(dependent.variable.name = "y", data = d[-6],
                          num.trees = 30, keep.inbag = TRUE, seed = 3,
                          num.threads = 1)
  fc <- feature_contributions(named, d)
  expect_lt(max_abs_diff(fc$prediction, named$predictions), 1e-10)
})

test_that("the response comes from `data` by name, or from `y`", {
  d <- rg_data()
  model <- rg_fits()[["probability partition"]]
  from_data <- feature_contributions(model, d)
  # `y` given: the response column of `data` plays no part
  shuffled <- d[c("cls", "k", "y", "o", "a", "f")]
  shuffled$cls <- rev(shuffled$cls)
  expect_identical(feature_contributions(model, shuffled, y = d$cls),
                   from_data)
  expect_identical(feature_contributions(model, d[-6], y = as.character(d$cls)),
                   from_data)
  # another response gives other leaf values than the fit's: refused, in
  # both modes, rather than explained with the wrong node values
  msg <- paste0("feature_contributions: `data` does not hold the rows the ",
                "model was fitted on, in the order it was given them (with ",
                "their response): the leaf values they give differ from the ",
                "model's own in 30 of 30 trees.")
  expect_error(feature_contributions(model, shuffled), msg, fixed = TRUE)
  expect_error(feature_contributions(model, d[sample(nrow(d)), ],
                                     newdata = rg_fresh()),
               msg, fixed = TRUE)
  regression <- rg_fits()[["regression order"]]
  expect_error(feature_contributions(regression, rg_data(seed = 2)),
               "the leaf values they give differ", fixed = TRUE)
})

test_that("numeric class values and unused response levels are handled", {
  d <- rg_data()
  d$z <- as.integer(d$cls == "hi")
  d$w <- factor(as.character(d$cls), levels = c("hi", "none", "lo", "mid"))
  cases <- list(
    # ranger orders numeric classes as they first occur
    numeric = list(formula = z ~ a + f + k,
                   classes = as.character(unique(d$z))),
    unused_level = list(formula = w ~ a + f + k,
                        classes = c("hi", "lo", "mid"))
  )
  for (case in cases) {
    model <- suppressWarnings(ranger::ranger(
      case$formula, d, num.trees = 30, keep.inbag = TRUE, probability = TRUE,
      seed = 5, num.threads = 1
    ))
    fc <- feature_contributions(model, d)
    expect_identical(colnames(fc$prediction), case$classes)
    expect_identical(colnames(model$predictions), case$classes)
    expect_lt(max_abs_diff(fc$prediction, model$predictions), 1e-10)
  }
})

test_that("a factor of more than 31 levels converts while its splits use the first 31", {
  d <- wide_factor_data(c(1, 2, 3, 30, 31))
  model <- ranger::ranger(y ~ g + a, d, num.trees = 30, keep.inbag = TRUE,
                          respect.unordered.factors = "partition", seed = 4,
                          num.threads = 1)
  expect_length(model$forest$covariate.levels$g, 40L)
  expect_gt(length(rg_partition_sets(model, "g")), 0)
  fc <- feature_contributions(model, d)
  expect_lt(max_abs_diff(fc$prediction, model$predictions), 1e-10)
  # levels 32 to 40 never reached the fit: ranger and the engine both send
  # them the way of a level outside every set
  fresh <- wide_factor_data(c(1, 3, 31, 32, 40), n = 50, seed = 8)
  new <- feature_contributions(model, d, newdata = fresh)
  expect_lt(max_abs_diff(new$prediction,
                        predict(model, fresh, num.threads = 1)$predictions),
            1e-10)
})

test_that("the checks stop with messages that name the argument", {
  d <- rg_data()
  fresh <- rg_fresh()
  model <- rg_fits()[["regression partition"]]
  grow <- function(...) {
    ranger::ranger(..., num.trees = 5, seed = 1, num.threads = 1)
  }
  mystery <- model
  mystery$treetype <- "Mystery"
  trimmed <- suppressWarnings(ranger::deforest(
    grow(y ~ a + k, d, keep.inbag = TRUE), which = 2
  ))
  xy <- grow(x = d[c("a", "k")], y = d$y, keep.inbag = TRUE)

  bad_type <- fresh
  bad_type$a <- factor(bad_type$a > 0.5)
  bad_level <- fresh
  bad_level$f <- as.character(bad_level$f)
  bad_level$f[c(1, 5)] <- c("zz", "yy")
  nf <- function(...) paste0("feature_contributions: ", ...)
  cases <- list(
    unknown_type = list(quote(feature_contributions(mystery, d)), nf(
      "`model` is a ranger forest of type \"Mystery\"; only regression, ",
      "probability, classification and survival forests are supported.")),
    impurity_corrected = list(quote(feature_contributions(
      grow(y ~ a + k, d, keep.inbag = TRUE, importance = "impurity_corrected"),
      d)), nf(
      "`model` is a ranger forest grown with `importance = ",
      "\"impurity_corrected\"`, whose trees split on permuted copies of ",
      "the predictors, so the node values of its rows cannot be recovered ",
      "from them; refit with another `importance` (for example ",
      "\"impurity\" or \"permutation\").")),
    no_forest = list(quote(feature_contributions(
      grow(y ~ a, d, keep.inbag = TRUE, write.forest = FALSE), d)), nf(
      "`model` keeps no forest; refit with `write.forest = TRUE`.")),
    no_inbag = list(quote(feature_contributions(grow(y ~ a, d), d)), nf(
      "`model` has no in-bag counts, from which the node values are ",
      "recomputed; refit with `keep.inbag = TRUE`.")),
    no_inbag_newdata = list(quote(feature_contributions(
      grow(y ~ a, d), d, newdata = fresh)), nf(
      "`model` has no in-bag counts, from which the node values are ",
      "recomputed; refit with `keep.inbag = TRUE`.")),
    deforested = list(quote(feature_contributions(trimmed, d)), nf(
      "`model` has 4 trees but in-bag counts for 5 (were trees removed ",
      "with deforest()?); refit the forest instead.")),
    no_data = list(quote(feature_contributions(model, newdata = fresh)), nf(
      "`data` is missing: pass the rows the model was fitted on (the node ",
      "values are recomputed from them).")),
    data_vector = list(quote(feature_contributions(model, d$a)), nf(
      "`data` must be a data frame or a matrix.")),
    data_rows = list(quote(feature_contributions(model, d[-1, ])), nf(
      "`data` has 199 rows but the model was fitted on 200. `data` takes ",
      "the training rows; to explain other rows, pass them as `newdata =`.")),
    newdata_vector = list(quote(feature_contributions(model, d,
                                                      newdata = 1:3)), nf(
      "`newdata` must be a data frame or a matrix.")),
    newdata_empty = list(quote(feature_contributions(model, d,
                                                     newdata = fresh[0, ])), nf(
      "`newdata` has no rows.")),
    missing_columns = list(quote(feature_contributions(model, d[c("a", "o")])),
      nf("`data` lacks predictor columns: `f`, `k`.")),
    missing_newdata_column = list(quote(feature_contributions(
      model, d, newdata = fresh[c("a", "f", "o")])), nf(
      "`newdata` lacks predictor columns: `k`.")),
    factor_for_numeric = list(quote(feature_contributions(
      model, d, newdata = bad_type)), nf(
      "`newdata` column `a` is a factor but the model was fitted on ",
      "numeric.")),
    numeric_for_factor = list(quote(feature_contributions(
      model, transform(d, f = as.integer(f)))), nf(
      "`data` column `f` is numeric but the model was fitted on a factor.")),
    list_column = list(quote(feature_contributions(
      model, transform(d, k = I(as.list(k))))), nf(
      "`data` column `k` is of class AsIs but the model was fitted on ",
      "numeric.")),
    missing_values = list(quote(feature_contributions(
      model, d, newdata = transform(fresh, k = replace(k, 2, NA)))), nf(
      "`newdata` has missing values in `k` (row 2). Pass `na.action = ",
      "na.omit` to leave such rows out, or `na.action = na.exclude` to get ",
      "NA rows for them. The model was grown on complete rows and learnt ",
      "no branches for missing values.")),
    no_response_named = list(quote(feature_contributions(model, d[-5])), nf(
      "no response available: `data` has no column `y`; pass the training ",
      "response as `y` (its values or the name of its column in `data`).")),
    no_response_xy = list(quote(feature_contributions(xy, d)), nf(
      "no response available: the model does not name its response; pass ",
      "the training response as `y` (its values or the name of its column ",
      "in `data`).")),
    y_length = list(quote(feature_contributions(xy, d, y = d$y[-1])), nf(
      "`y` has 199 values but the model was fitted on 200.")),
    y_missing = list(quote(feature_contributions(
      xy, d, y = replace(d$y, 4, NA))), nf("`y` has missing values.")),
    y_not_numeric = list(quote(feature_contributions(xy, d, y = d$cls)), nf(
      "`y` must be numeric for a regression forest.")),
    y_column_missing = list(quote(feature_contributions(
      model, transform(d, y = replace(y, 1, NA)))), nf(
      "`data$y` has missing values.")),
    progress = list(quote(feature_contributions(model, d, progress = "yes")),
      nf("`progress` must be TRUE or FALSE.")),
    y_unknown_class = list(quote(feature_contributions(
      rg_fits()[["classification order"]], d,
      y = replace(as.character(d$cls), 1:2, "top"))), nf(
      "`y` has values that are not classes of the model: top."))
  )
  for (name in names(cases)) {
    err <- expect_error(eval(cases[[name]][[1]]), cases[[name]][[2]],
                        fixed = TRUE, label = name)
    expect_s3_class(err, "kestrune_error")
    expect_identical(conditionMessage(err), cases[[name]][[2]], label = name)
  }
})

test_that("levels a fit has not seen are routed as ranger's predict() routes them, in every mode", {
  fresh <- rg_fresh()
  unseen <- fresh
  unseen$f <- factor(ifelse(seq_len(nrow(fresh)) %% 3 == 0, c("zz", "yy"),
                            as.character(fresh$f)))
  unseen$o <- factor(ifelse(seq_len(nrow(fresh)) %% 4 == 0, "beyond",
                            as.character(fresh$o)),
                     levels = c(levels(fresh$o), "beyond"), ordered = TRUE)
  for (name in names(rg_fits())) {
    model <- rg_fits()[[name]]
    fc <- feature_contributions(model, rg_data(), newdata = unseen)
    expected <- predict(model, unseen, num.threads = 1)$predictions
    if (startsWith(name, "classification")) {
      # the mean leaf share: the reference walks ranger's own leaves
      expected <- rg_leaf_shares(model, rg_data(), model$forest$levels, unseen)
    }
    expect_lt(max_abs_diff(fc$prediction, expected), 1e-10, label = name)
    # the rows' own values are shown
    expect_identical(as.character(fc$x$f), as.character(unseen$f))
  }
})

test_that("partitions past the 31st level and missing-value branches are explained exactly", {
  set.seed(42)
  levels <- sprintf("g%02d", 1:40)
  present <- levels[c(1, 5, 12, 31, 33, 36, 38, 40)]
  d <- data.frame(g = factor(sample(present, 500, TRUE), levels = levels),
                  a = runif(500), k = sample(1:9, 500, TRUE))
  d$y <- setNames(rnorm(40, sd = 2), levels)[as.character(d$g)] + d$a +
    rnorm(500, sd = 0.1)
  d$cls <- factor(ifelse(d$y > median(d$y), "hi", "lo"))
  with_na <- d
  with_na$a[sample(500, 40)] <- NA
  with_na$g[sample(500, 40)] <- NA
  fresh <- with_na[1:80, ]
  expect_gt(sum(!complete.cases(fresh)), 5)
  grow <- function(formula, data, ...) {
    ranger::ranger(formula, data, num.trees = 30, keep.inbag = TRUE, seed = 5,
                   num.threads = 1, ...)
  }
  fits <- list(
    wide = list(grow(y ~ g + a + k, d, respect.unordered.factors = "partition"), d),
    wide_na = list(grow(y ~ g + a + k, with_na,
                        respect.unordered.factors = "partition"), with_na),
    order_na = list(grow(y ~ g + a + k, with_na,
                         respect.unordered.factors = "order"), with_na),
    probability_na = list(grow(cls ~ g + a + k, with_na, probability = TRUE,
                               respect.unordered.factors = "partition"),
                          with_na)
  )
  expect_gt(sum(rg_partition_sets(fits$wide[[1]], "g") >= 2^31), 0)
  expect_length(fits$wide_na[[1]]$forest$child.nodeIDs[[1]], 3L)
  for (name in names(fits)) {
    model <- fits[[name]][[1]]
    train <- fits[[name]][[2]]
    rows <- if (name == "wide") d[1:80, ] else fresh
    oob <- feature_contributions(model, train)
    expect_lt(max_abs_diff(oob$prediction, model$predictions), 1e-10,
              label = name)
    new <- feature_contributions(model, train, newdata = rows)
    expect_lt(max_abs_diff(new$prediction,
                          predict(model, rows, num.threads = 1)$predictions),
              1e-10, label = name)
    # levels the fit has not seen, past its 40 and in the missing-value fits
    rows$g <- factor(ifelse(seq_len(nrow(rows)) %% 5 == 0, "g99", as.character(rows$g)))
    new <- feature_contributions(model, train, newdata = rows)
    expect_lt(max_abs_diff(new$prediction,
                          predict(model, rows, num.threads = 1)$predictions),
              1e-10, label = paste(name, "unseen"))
    expect_identical(colnames(new$contributions), c("g", "a", "k"))
  }
})

test_that("fits of a logical response, and of in-bag counts given with `inbag =`, are explained", {
  d <- rg_data()
  d$flag <- d$y > median(d$y)
  grow <- function(formula, ...) {
    ranger::ranger(formula, d, num.trees = 20, keep.inbag = TRUE, seed = 3,
                   num.threads = 1, ...)
  }
  probability <- grow(flag ~ a + f + o + k, probability = TRUE)
  fc <- feature_contributions(probability, d)
  expect_identical(colnames(fc$prediction), colnames(probability$predictions))
  expect_lt(max_abs_diff(fc$prediction, probability$predictions), 1e-10)
  classification <- grow(flag ~ a + f + o + k, classification = TRUE)
  fc <- feature_contributions(classification, d, newdata = rg_fresh())
  expect_lt(max(abs(rowSums(fc$prediction) - 1)), 1e-10)
  # more draws per tree than there are rows
  set.seed(4)
  counts <- replicate(20, tabulate(sample(nrow(d), 2 * nrow(d), TRUE), nrow(d)),
                      simplify = FALSE)
  drawn <- grow(y ~ a + f + o + k, inbag = counts)
  expect_gt(sum(drawn$inbag.counts[[1]]), nrow(d))
  fc <- suppressWarnings(feature_contributions(drawn, d))
  oob <- !is.nan(drawn$predictions)
  expect_identical(is.na(fc$prediction), !oob)
  expect_lt(max_abs_diff(fc$prediction[oob], drawn$predictions[oob]), 1e-10)
})

test_that("stored leaf values and shares are read as ranger keeps them, and checked in any order", {
  fits <- rg_fits()
  prob <- fits[["probability partition"]]
  forest <- prob$forest
  values <- forest$class.values
  read <- Kestrune:::ranger_leaf_values(forest, "Probability estimation",
                                        NULL)
  at <- if (is.null(forest$levels)) seq_along(values) else
    match(sort(values), values)
  for (t in c(1L, forest$num.trees)) {
    ids <- forest$child.nodeIDs[[t]]
    leaves <- which(ids[[1L]] == 0L & ids[[2L]] == 0L)
    for (k in seq_along(at)) {
      plain <- vapply(forest$terminal.class.counts[[t]][leaves],
                      function(v) v[at[k]], numeric(1))
      expect_identical(read[[k]][[t]], plain)
    }
  }
  short <- forest
  leaf <- which(short$child.nodeIDs[[2L]][[1L]] == 0L)[1L]
  short$terminal.class.counts[[2L]][[leaf]] <- 1
  expect_error(Kestrune:::ranger_leaf_values(short, "Probability estimation",
                                             NULL),
               "a leaf of tree 2 does not hold one share per class",
               fixed = TRUE)

  # the leaf values found must be the stored ones, listed in node order or
  # in any other order within each tree
  reg <- fits[["regression order"]]
  prepared <- prepare_forest(reg, rg_data())
  stored <- Kestrune:::ranger_leaf_values(reg$forest, "Regression", NULL)
  check <- function(stored) {
    with_caller("f", Kestrune:::check_leaf_values(prepared$values, stored, prepared))
  }
  expect_silent(check(stored))
  reordered <- stored
  reordered[[1L]][[3L]] <- rev(reordered[[1L]][[3L]])
  expect_silent(check(reordered))
  changed <- stored
  changed[[1L]][[3L]][2L] <- changed[[1L]][[3L]][2L] + 1
  expect_error(check(changed), "differ from the model's own in 1 of 30 trees",
               fixed = TRUE)
})

test_that("a formula the call does not write out is no evidence of the response", {
  d <- rg_data()
  fresh <- rg_fresh()
  grow <- function(formula, ...) {
    ranger::ranger(formula, d, num.trees = 20, keep.inbag = TRUE, seed = 2,
                   num.threads = 1, ...)
  }
  # a formula of that name elsewhere is not looked up
  assign("formula", factor(y > 3.01) ~ a + k, envir = globalenv())
  withr::defer(rm("formula", envir = globalenv()))
  unknown <- paste0("the response expression of `model` could not be ",
                    "recovered from the fit: its call gives the formula as ",
                    "`formula`, which the fit does not keep; `y =` gives it ",
                    "(the training response as the model saw it).")
  nf <- function(...) paste0("feature_contributions: ", ...)
  shares <- grow(factor(y > 3) ~ a + k, probability = TRUE)
  voted <- grow(replace(cls, 1:6, "hi") ~ a + k, classification = TRUE)
  logged <- grow(log(y + 20) ~ a + k)
  refused <- list(
    list(quote(feature_contributions(shares, d)), nf(unknown)),
    list(quote(feature_contributions(shares, d, newdata = fresh)), nf(unknown)),
    # classes of the model, but not its count of each
    list(quote(feature_contributions(voted, d)), nf(unknown)),
    # numbers, which the leaves refuse: the rows or the response
    list(quote(feature_contributions(logged, d)), paste0(
      "the leaf values they give differ from the model's own in 20 of 20 ",
      "trees. Or the response is not that column: ", unknown))
  )
  expect_messages(refused)
  # `y =` gives it; a column response through a function is taken
  oob <- feature_contributions(logged, d, y = log(d$y + 20))
  expect_lt(max_abs_diff(oob$prediction, logged$predictions), 1e-10)
  fc <- feature_contributions(shares, d, y = factor(d$y > 3), newdata = fresh)
  expect_lt(max_abs_diff(fc$prediction,
                         predict(shares, fresh, num.threads = 1)$predictions),
            1e-10)
  plain <- grow(y ~ a + k)
  expect_lt(max_abs_diff(feature_contributions(plain, d)$prediction,
                         plain$predictions), 1e-10)
})

test_that("a formula built from constants in the call gives its response", {
  d <- rg_data()
  fresh <- rg_fresh()
  fits <- list(
    ranger::ranger(stats::as.formula("log(y + 20) ~ a + k"), d, num.trees = 20,
                   keep.inbag = TRUE, seed = 2, num.threads = 1),
    ranger::ranger(reformulate(c("a", "f"), "y"), d, num.trees = 20,
                   keep.inbag = TRUE, seed = 2, num.threads = 1),
    ranger::ranger(as.formula(paste("factor(y > 3)", "~ a + k")), d,
                   num.trees = 20, keep.inbag = TRUE, probability = TRUE,
                   seed = 2, num.threads = 1)
  )
  for (model in fits) {
    label <- deparse1(model$call$formula)
    oob <- feature_contributions(model, d)
    seen <- stats::complete.cases(as.matrix(oob$prediction))
    expect_lt(max_abs_diff(as.matrix(oob$prediction)[seen, ],
                           as.matrix(model$predictions)[seen, ]), 1e-10,
              label = label)
    new <- feature_contributions(model, d, newdata = fresh)
    expect_lt(max_abs_diff(new$prediction,
                           predict(model, fresh, num.threads = 1)$predictions),
              1e-10, label = label)
  }
})

test_that("other split rules, case weights, regularization and forced splits are exact", {
  skip_if_not_installed("ranger")
  d <- rg_data()
  fresh <- rg_fresh()
  d$two <- factor(ifelse(d$cls == "hi", "hi", "not"))
  grow <- function(..., num.trees = 25) {
    ranger::ranger(..., data = d, num.trees = num.trees, keep.inbag = TRUE,
                   seed = 3, num.threads = 1)
  }
  set.seed(3)
  weights <- runif(nrow(d), 0.2, 2)
  # a quantile regression forest is explained for its mean prediction,
  # which is that of its trees
  quantile <- grow(y ~ a + f + o + k, quantreg = TRUE, num.trees = 100)
  cases <- list(
    extratrees = grow(y ~ a + f + o + k, splitrule = "extratrees"),
    extratrees_probability = grow(cls ~ a + f + o + k, splitrule = "extratrees",
                                  probability = TRUE),
    maxstat = grow(y ~ a + f + o + k, splitrule = "maxstat"),
    hellinger = grow(two ~ a + f + o + k, splitrule = "hellinger",
                     probability = TRUE),
    case_weights = grow(y ~ a + f + o + k, case.weights = weights),
    regularization = grow(y ~ a + f + o + k, regularization.factor = 0.3,
                          regularization.usedepth = TRUE),
    always_split = grow(y ~ a + f + o + k, always.split.variables = "k",
                        mtry = 1),
    quantreg_mean = quantile
  )
  for (name in names(cases)) {
    fit <- cases[[name]]
    fc <- feature_contributions(fit, d)
    expect_lt(max_abs_diff(fc$prediction, fit$predictions), 1e-10,
              label = paste(name, "out of bag"))
    fc_new <- feature_contributions(fit, d, newdata = fresh)
    own <- predict(fit, fresh, num.threads = 1)$predictions
    expect_lt(max_abs_diff(fc_new$prediction, own), 1e-10,
              label = paste(name, "new rows"))
  }
})
