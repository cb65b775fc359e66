skip_if_not_installed("grf")

# max |a - b| over the rows where grf predicts (rows never out of bag are
# NaN for grf and NA here)
max_gap <- function(a, b) {
  a <- unname(as.matrix(a))
  b <- unname(as.matrix(b))
  expect_identical(is.na(a), is.na(b))
  max(abs(a - b), na.rm = TRUE)
}

test_that("baseline plus contributions is grf's own prediction, out of bag and on new rows", {
  fresh <- grf_fresh()
  for (name in names(grf_fits())) {
    model <- grf_fits()[[name]]
    fc <- feature_contributions(model, progress = FALSE)
    expect_true(fc$oob, label = name)
    expect_lt(max_gap(fc$prediction, grf_predictions(model)), 1e-10)
    fc_new <- feature_contributions(model, newdata = fresh)
    expect_lt(max_gap(fc_new$prediction, grf_predictions(model, fresh)), 1e-10)
    # one baseline on new rows; out of bag each row has its own trees
    spread <- function(b) max(apply(as.matrix(b), 2, function(v) diff(range(v, na.rm = TRUE))))
    expect_lt(spread(fc_new$baseline), 1e-12)
    expect_gt(spread(fc$baseline), 1e-6)
  }
})

test_that("the contributions are those of a plain-R walk of grf's trees", {
  d <- grf_data()
  fresh <- grf_fresh()[1:12, ]
  for (name in names(grf_fits())) {
    model <- grf_fits()[[name]]
    for (oob in c(TRUE, FALSE)) {
      x <- if (oob) d$x[1:25, ] else fresh
      ref <- grf_reference(model, x, oob)
      fc <- if (oob) feature_contributions(model)[1:25, ] else
        feature_contributions(model, newdata = fresh)
      ours <- array(fc$contributions, dim(ref$contributions))
      expect_lt(max_gap(ours, ref$contributions), 1e-10)
      expect_lt(max_gap(fc$baseline, ref$baseline), 1e-10)
    }
  }
})

test_that("a plain mean of per-tree leaf values is not grf's prediction", {
  # what the ratio rule is for: with weights or a causal forest the
  # per-tree means miss, so the exact identity above is no accident
  for (name in c("regression not honest, weights", "causal honest")) {
    model <- grf_fits()[[name]]
    x <- grf_fresh()[1:10, ]
    per_tree <- vapply(seq_len(nrow(x)), function(r) {
      forest <- model
      G <- grf_ref_statistics(model)[[1]]
      means <- grf_ref_node_means(forest, G)
      leaves <- vapply(seq_along(means), function(t) {
        path <- grf_ref_path(forest, t, x[r, ])
        v <- means[[t]][path[length(path)] + 1, ]
        if (ncol(G) == 2) v[1] / v[2] else
          (v[4] * v[6] - v[1] * v[3]) / (v[5] * v[6] - v[2] * v[3])
      }, numeric(1))
      mean(leaves[is.finite(leaves)])
    }, numeric(1))
    expect_gt(max(abs(per_tree - grf_predictions(model, x))), 1e-4)
  }
})

test_that("results name their outputs as grf does and behave as other results", {
  cf <- feature_contributions(grf_fits()[["causal honest"]])
  expect_identical(cf$model_type, "regression")
  expect_identical(cf$explains, "conditional average treatment effect")
  expect_output(print(cf), "regression (conditional average treatment effect)",
                fixed = TRUE)
  part <- cf[3:7, ]
  expect_identical(part$explains, cf$explains)
  expect_identical(unname(part$prediction), cf$prediction[3:7])
  expect_identical(rbind(part, cf[1:2, ])$explains, cf$explains)
  expect_identical(dim(cf), c(240L, 4L))
  long <- as.data.frame(cf)
  expect_equal(sum(long$contribution), sum(cf$contributions))
  expect_setequal(summary(cf)$variable, paste0("x", 1:4))
  iv <- feature_contributions(grf_fits()[["instrumental honest, weights"]])
  expect_identical(iv$explains, "conditional local average treatment effect")
  pf <- feature_contributions(grf_fits()[["probability not honest"]])
  expect_identical(pf$model_type, "classification")
  expect_identical(dimnames(pf)[[3]], c("lo", "mid", "hi"))
  expect_identical(colnames(pf$prediction), colnames(grf_predictions(
    grf_fits()[["probability not honest"]])))
  rg <- feature_contributions(grf_fits()[["regression honest"]])
  expect_null(rg$explains)
  inter <- interactions(cf)
  expect_s3_class(inter, "kestrune_interactions")
})

test_that("pictures and shapviz say what a causal forest's result explains", {
  skip_if_not_installed("ggplot2")
  cf <- feature_contributions(grf_fits()[["causal honest"]])
  for (type in c("waterfall", "importance", "beeswarm", "dependence")) {
    g <- ggplot2::autoplot(cf, type = type)
    expect_match(g$labels$title, "the conditional average treatment effect",
                 fixed = TRUE, label = type)
  }
  skip_if_not_installed("shapviz")
  # new rows share one baseline; out of bag each row's own baseline is
  # kept as an offset column
  cf_new <- feature_contributions(grf_fits()[["causal honest"]],
                                  newdata = grf_fresh())
  for (case in list(list(cf_new, FALSE), list(cf, TRUE))) {
    sv <- shapviz::shapviz(case[[1]], baseline_offset = case[[2]])
    expect_equal(unname(rowSums(shapviz::get_shap_values(sv)) +
                          shapviz::get_baseline(sv)),
                 unname(case[[1]]$prediction), tolerance = 1e-10)
  }
})

test_that("prepared forests give the same bits, also after saveRDS()", {
  fresh <- grf_fresh()
  for (name in c("causal weights, clusters, ci.group.size 1", "boosted",
                 "probability weights, empty leaves")) {
    model <- grf_fits()[[name]]
    prepared <- prepare_forest(model)
    file <- tempfile(fileext = ".rds")
    saveRDS(prepared, file)
    back <- readRDS(file)
    unlink(file)
    for (forest in list(prepared, back)) {
      expect_same_bits(feature_contributions(forest),
                       feature_contributions(model))
      expect_same_bits(feature_contributions(forest, newdata = fresh),
                       feature_contributions(model, newdata = fresh))
    }
  }
})

test_that("a data frame of the training rows is taken, and new rows by name or position", {
  model <- grf_fits()[["causal honest"]]
  d <- grf_data()
  fc <- feature_contributions(model)
  expect_same_bits(feature_contributions(model, data = as.data.frame(d$x)), fc)
  fresh <- grf_fresh()
  by_name <- feature_contributions(model, newdata = as.data.frame(fresh)[4:1])
  unnamed <- feature_contributions(model, newdata = unname(fresh))
  expect_same_bits(unnamed$contributions, by_name$contributions)
  expect_identical(dimnames(by_name)[[2]], paste0("x", 1:4))
})

test_that("grf forests and input that cannot be explained are refused", {
  d <- grf_data(120)
  model <- grf_fits()[["regression honest"]]
  cf <- grf_fits()[["causal honest"]]
  damaged <- function(field, value, m = model) {
    m[[field]] <- value
    m
  }
  child <- model[["_child_nodes"]]
  child[[1]][[1]][1] <- 9999
  drawn <- model[["_drawn_samples"]]
  drawn[[2]][1] <- 5000
  samples <- model[["_leaf_samples"]]
  leaf <- which(lengths(samples[[1]]) > 0)[1]
  samples[[1]][[leaf]][1] <- -1
  no_field <- model
  no_field[["_send_missing_left"]] <- NULL
  values <- model[["_split_values"]]
  values[[3]] <- as.character(values[[3]])
  missing_left <- model[["_send_missing_left"]]
  missing_left[[2]][1] <- NA
  cases <- list(
    list(quote(feature_contributions(grf::ll_regression_forest(
      d$x[, c(2, 4)], d$y, num.trees = 4, num.threads = 1))),
      "ll_regression_forest, which predicts by a local linear regression"),
    list(quote(mdi_oob(model, d$x)), "mdi_oob: `model` is a grf forest"),
    list(quote(mdi_oob(prepare_forest(model), d$x)),
         "mdi_oob: `model` is a grf forest"),
    list(quote(feature_contributions(model, data = grf_data()$x[240:1, ])),
         "`data` is not the forest's training rows (`model$X.orig`)"),
    list(quote(feature_contributions(model, y = grf_data()$y)),
         "`y` is not used for grf forests"),
    list(quote(feature_contributions(model, newdata = grf_fresh()[, 1:3])),
         "`newdata` lacks predictor columns: `x4`"),
    list(quote(feature_contributions(model, newdata = data.frame(
      x1 = "a", x2 = 1, x3 = 1, x4 = 1))),
      "`newdata` column `x1` is of class character but the model was fitted on numeric"),
    list(quote(feature_contributions(damaged("_child_nodes", child))),
         "`model` has trees that grf 2.6 does not make (a child index out of range)"),
    list(quote(feature_contributions(damaged("_drawn_samples", drawn))),
         "(a sample index naming a row X.orig does not have)"),
    list(quote(feature_contributions(damaged("_leaf_samples", samples))),
         "(a sample index naming a row X.orig does not have)"),
    list(quote(feature_contributions(no_field)), "(fields missing)"),
    list(quote(feature_contributions(damaged("_split_values", values))),
         "(a _split_values vector that is not numeric)"),
    list(quote(feature_contributions(damaged("_send_missing_left", missing_left))),
         "(a split that does not say where missing values go)"),
    list(quote(feature_contributions(damaged("Y.orig", model$Y.orig[-1]))),
         "`model$Y.orig` does not hold one number per training row (240)"),
    list(quote(feature_contributions(damaged("W.hat", replace(cf$W.hat, 3, NaN),
                                             cf))),
         "`model$W.hat` has values that are missing or not finite"),
    list(quote(feature_contributions(damaged("X.orig", NULL))),
         "`model` keeps no numeric training matrix (`X.orig`)")
  )
  expect_messages(cases)
})

test_that("grf results run on the future executor as they do sequentially", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  skip_if_not(nzchar(system.file(package = "Kestrune")), "Kestrune is not installed")
  model <- grf_fits()[["causal weights, clusters, ci.group.size 1"]]
  prepared <- prepare_forest(model)
  fresh <- grf_data(2500, seed = 11)$x
  sequential <- feature_contributions(prepared, newdata = fresh)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- feature_contributions(prepared, newdata = fresh, progress = FALSE)
  expect_same_bits(parallel, sequential)
})

test_that("the engine walks only the statistics that vary", {
  n_tables <- function(name) length(prepare_forest(grf_fits()[[name]])$values)
  # without weights a node's mean weight is 1, unless it is an empty leaf
  expect_identical(n_tables("regression honest"), 1L)
  expect_identical(n_tables("regression not honest, weights"), 2L)
  expect_identical(n_tables("regression clusters, empty leaves"), 2L)
  expect_identical(n_tables("causal honest"), 4L)
  expect_identical(n_tables("causal weights, clusters, ci.group.size 1"), 5L)
  expect_identical(n_tables("instrumental honest, weights"), 6L)
})

test_that("the fixtures split on missingness alone, which infinite values do not fool", {
  splits <- unlist(lapply(grf_fits()[c("regression honest", "causal honest")],
                          function(m) m[["_split_values"]]))
  expect_gt(sum(is.na(splits)), 0)
  fresh <- grf_fresh()
  expect_true(all(is.infinite(fresh[1:4, c(1, 1, 3, 3)][cbind(1:4, 1:4)])))
})

test_that("survival forests: Kaplan-Meier and the cumulative hazard are grf's own", {
  fresh <- grf_fresh()
  tt <- c(0.5, 3, 7.5, 12, 40)
  for (name in names(grf_survival_fits())) {
    model <- grf_survival_fits()[[name]]
    km <- feature_contributions(model, times = "all")
    expect_identical(km$model_type, "survival")
    expect_identical(km$output, "survival")
    expect_lt(max_gap(km$prediction, predict(model)$predictions), 1e-10)
    at_times <- feature_contributions(model, newdata = fresh, times = tt)
    expect_lt(max_gap(at_times$prediction,
                      predict(model, fresh, failure.times = tt)$predictions), 1e-10)
    for (oob in c(TRUE, FALSE)) {
      chf <- if (oob) feature_contributions(model, times = "all", output = "chf") else
        feature_contributions(model, newdata = fresh, times = "all", output = "chf")
      nelson_aalen <- if (oob) predict(model, prediction.type = "Nelson-Aalen") else
        predict(model, fresh, prediction.type = "Nelson-Aalen")
      expect_lt(max_gap(chf$prediction, -log(nelson_aalen$predictions)), 1e-10)
    }
  }
})

test_that("survival contributions are those of a plain-R walk of grf's trees", {
  d <- grf_data()
  fresh <- grf_fresh()[1:10, ]
  for (name in names(grf_survival_fits())) {
    model <- grf_survival_fits()[[name]]
    for (output in c("survival", "chf")) {
      for (oob in c(TRUE, FALSE)) {
        x <- if (oob) d$x[1:15, ] else fresh
        ref <- grf_survival_reference(model, x, oob, output)
        fc <- if (oob) feature_contributions(model, times = "all", output = output)[1:15, ] else
          feature_contributions(model, newdata = fresh, times = "all", output = output)
        expect_lt(max_gap(array(fc$contributions, dim(ref$contributions)),
                          ref$contributions), 1e-10)
        expect_lt(max_gap(fc$baseline, ref$baseline), 1e-10)
      }
    }
  }
})

test_that("prepared survival forests take any times and either output, bit for bit", {
  model <- grf_survival_fits()[["survival weights, clusters"]]
  fresh <- grf_fresh()
  prepared <- prepare_forest(model, times = c(2, 9))
  file <- tempfile(fileext = ".rds")
  saveRDS(prepared, file)
  back <- readRDS(file)
  unlink(file)
  for (forest in list(prepared, back)) {
    expect_same_bits(feature_contributions(forest, newdata = fresh),
                     feature_contributions(model, newdata = fresh, times = c(2, 9)))
    expect_same_bits(feature_contributions(forest, times = "all", output = "chf"),
                     feature_contributions(model, times = "all", output = "chf"))
  }
  one <- feature_contributions(prepared, newdata = fresh, times = 9)
  expect_identical(dim(one), c(40L, 4L, 1L))
  expect_output(print(one), "survival (survival probability)", fixed = TRUE)
  g <- ggplot2::autoplot(feature_contributions(prepared), type = "importance")
  expect_match(g$labels$title, "S(t) at t = ", fixed = TRUE)
})

test_that("survival outputs of the other family are refused", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  model <- grf_survival_fits()[["survival honest"]]
  rg <- ranger::ranger(survival::Surv(time, status) ~ age + karno,
                       survival::veteran, num.trees = 5, keep.inbag = TRUE,
                       seed = 1, num.threads = 1)
  expect_messages(list(
    list(quote(feature_contributions(model, output = "mortality")),
         "`output = \"mortality\"` applies to ranger survival forests; a grf survival forest explains \"survival\" (Kaplan-Meier) or \"chf\" (Nelson-Aalen)."),
    list(quote(feature_contributions(rg, survival::veteran, output = "survival")),
         "`output = \"survival\"` applies to grf and partykit survival forests; a ranger survival forest explains \"chf\", \"log_survival\" or \"mortality\"."),
    list(quote(feature_contributions(grf_fits()[["causal honest"]], times = 3)),
         "`times` applies only to survival forests")
  ))
})
