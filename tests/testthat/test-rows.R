test_that("training rows are matched to the fit by row names, or refused", {
  skip_if_not_installed("randomForest")
  d <- mixed_data()
  row.names(d) <- paste0("id", seq_len(nrow(d)))
  set.seed(21)
  model <- randomForest::randomForest(y ~ a + f + o + k, d, ntree = 30,
                                      keep.inbag = TRUE)
  reference <- feature_contributions(model, d)
  shuffled <- d[sample(nrow(d)), ]
  fc <- feature_contributions(model, shuffled)
  # explained in the order given, each row with its own result
  expect_identical(rownames(fc$contributions), row.names(shuffled))
  expect_identical(fc$contributions, reference$contributions[row.names(shuffled), ])
  expect_lt(max_abs_diff(fc$prediction, model$predicted[row.names(shuffled)]),
            1e-10)

  renamed <- d
  row.names(renamed)[7] <- "stranger"
  same_count <- mixed_data(seed = 5)
  automatic_shuffle <- shuffled
  row.names(automatic_shuffle) <- NULL
  cases <- list(
    list(renamed, "feature_contributions: the row names of `data` are not those of the rows the model was fitted on (for example `stranger`); pass those rows."),
    list(same_count, "feature_contributions: `data$y` differs from the response the model was fitted on in 300 of 300 rows; pass the rows the model was fitted on, in the order it was given them."),
    list(automatic_shuffle, paste0("feature_contributions: `data$y` differs from the response the model was fitted on in ",
                                   sum(automatic_shuffle$y != d$y), " of 300 rows; pass the rows the model was fitted on, in the order it was given them."))
  )
  for (case in cases) {
    err <- expect_error(feature_contributions(model, case[[1]]),
                        class = "kestrune_error")
    expect_identical(conditionMessage(err), case[[2]])
  }
})

test_that("automatic row names stay automatic; subsets and reorders keep real names", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  fits <- regression_fits()
  fresh <- fresh_rows(20)
  rg <- rg_fits()[["regression order"]]
  automatic <- list(
    "formula fit, out of bag" = feature_contributions(fits$formula, mixed_data()),
    "formula fit, new rows" = feature_contributions(fits$formula, newdata = fresh),
    "x/y fit, new matrix" = feature_contributions(
      fits$xy_matrix, newdata = as.matrix(fresh[c("a", "k")])),
    "ranger, out of bag" = feature_contributions(rg, rg_data()),
    "ranger, new rows" = feature_contributions(rg, rg_data(), newdata = fresh)
  )
  for (name in names(automatic)) {
    fc <- automatic[[name]]
    expect_null(dimnames(fc)[[1]], label = name)
    expect_null(names(fc$prediction), label = name)
    expect_lt(.row_names_info(fc$x), 0L, label = name)
  }
  # a subset, or rows in another order, keep the row numbers of `fresh`
  picked <- fresh[c(7, 2, 19), ]
  for (model in list(fits$formula, fits$xy)) {
    rows <- if (inherits(model, "randomForest.formula")) picked else
      picked[predictor_names]
    fc <- feature_contributions(model, newdata = rows)
    expect_identical(dimnames(fc)[[1]], c("7", "2", "19"))
    expect_identical(row.names(fc$x), c("7", "2", "19"))
  }
})

test_that("na.action drops rows, puts NA rows in their place, or stops", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  fresh <- fresh_rows(20)
  fresh$a[c(2, 9)] <- NA
  fresh$f[9] <- NA
  complete <- fresh[-c(2, 9), ]
  rg <- rg_fits()[["regression partition"]]
  fits <- list(
    randomForest = list(model = regression_fits()$formula, data = NULL,
                        predict = function(m, rows) predict(m, rows)),
    ranger = list(model = rg, data = rg_data(),
                  predict = function(m, rows) {
                    predict(m, rows, num.threads = 1)$predictions
                  })
  )
  for (fit in fits) {
    explain <- function(...) {
      feature_contributions(fit$model, fit$data, newdata = fresh, ...)
    }
    omitted <- explain(na.action = stats::na.omit)
    expect_identical(rownames(omitted$contributions), row.names(complete))
    expect_lt(max_abs_diff(omitted$prediction, fit$predict(fit$model, complete)),
              1e-10)
    for (na_action in list(stats::na.exclude, "na.exclude")) {
      excluded <- explain(na.action = na_action)
      # every row given, with automatic row names as `fresh` has them
      expect_null(rownames(excluded$contributions))
      expect_lt(.row_names_info(excluded$x), 0L)
      expect_true(all(is.na(excluded$contributions[c(2, 9), ])))
      # the other rows, by their row numbers, are those left after na.omit
      expect_identical(excluded[-c(2, 9), ]$contributions,
                       omitted$contributions)
      expect_identical(nrow(excluded$x), 20L)
    }
    err <- expect_error(explain(), class = "kestrune_error")
    expect_match(conditionMessage(err),
                 "`newdata` has missing values in `a`, `f` (rows 2, 9).",
                 fixed = TRUE)
  }
  all_missing <- fresh[c(2, 9), ]
  expect_error(feature_contributions(regression_fits()$xy, newdata = all_missing,
                                     na.action = stats::na.omit),
               "feature_contributions: `newdata` has no rows without missing values.",
               fixed = TRUE)
})

test_that("a fit on rows completed by na.roughfix() says how to complete new ones", {
  skip_if_not_installed("randomForest")
  d <- mixed_data()
  d$a[c(4, 40)] <- NA
  set.seed(22)
  model <- randomForest::randomForest(y ~ a + f + k, d, ntree = 60,
                                      keep.inbag = TRUE,
                                      na.action = randomForest::na.roughfix)
  err <- expect_error(feature_contributions(model, newdata = d[1:10, ]),
                      class = "kestrune_error")
  expect_match(conditionMessage(err), "pass `na.roughfix()` of the rows",
               fixed = TRUE)
  fc <- feature_contributions(model, randomForest::na.roughfix(d))
  expect_lt(max_abs_diff(fc$prediction, model$predicted), 1e-10)
})

test_that("dates, times and time differences are taken as the models take them", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  set.seed(23)
  n <- 200
  d <- data.frame(
    day = as.Date("2020-01-01") + sample(0:400, n, replace = TRUE),
    at = as.POSIXct("2021-03-01", tz = "UTC") + runif(n, 0, 1e7),
    took = as.difftime(runif(n, 0, 48), units = "hours"),
    a = rnorm(n)
  )
  d$y <- as.numeric(d$day) / 100 + as.numeric(d$at) / 1e6 +
    as.numeric(d$took) / 10 + d$a + rnorm(n, sd = 0.1)
  fresh <- d[1:25, ]
  rf <- randomForest::randomForest(y ~ ., d, ntree = 20, keep.inbag = TRUE)
  rg <- ranger::ranger(y ~ ., d, num.trees = 20, keep.inbag = TRUE, seed = 2,
                       num.threads = 1)
  for (var in c("day", "at", "took")) {
    expect_true(splits_on(rf, var), label = var)
  }
  fc <- feature_contributions(rf, d)
  expect_lt(max_abs_diff(fc$prediction, rf$predicted), 1e-10)
  fc <- feature_contributions(rf, newdata = fresh)
  expect_lt(max_abs_diff(fc$prediction, predict(rf, fresh)), 1e-10)
  fc <- feature_contributions(rg, d)
  expect_lt(max_abs_diff(fc$prediction, rg$predictions), 1e-10)
  fc <- feature_contributions(rg, d, newdata = fresh)
  expect_lt(max_abs_diff(fc$prediction,
                         predict(rg, fresh, num.threads = 1)$predictions),
            1e-10)
  expect_s3_class(fc$x$day, "Date")
})

test_that("`y` may name the response column for ranger's x/y interface", {
  skip_if_not_installed("ranger")
  d <- rg_data()
  xy <- ranger::ranger(x = d[c("a", "f", "k")], y = d$cls, num.trees = 20,
                       keep.inbag = TRUE, probability = TRUE, seed = 3,
                       num.threads = 1)
  by_name <- feature_contributions(xy, d, y = "cls")
  expect_identical(by_name, feature_contributions(xy, d, y = d$cls))
  expect_lt(max_abs_diff(by_name$prediction, xy$predictions), 1e-10)
  expect_error(feature_contributions(xy, d, y = "class"),
               "feature_contributions: `y` names the response column `class`, but `data` has no such column.",
               fixed = TRUE)
})

test_that("conditions are classed and name the function; memory is said as such", {
  skip_if_not_installed("randomForest")
  d <- mixed_data()
  set.seed(5)
  model <- randomForest::randomForest(y ~ a + f + o + k, d, ntree = 3,
                                      keep.inbag = TRUE)
  w <- expect_warning(feature_contributions(model, d), class = "kestrune_warning")
  expect_true(startsWith(conditionMessage(w), "feature_contributions: "))
  expect_identical(with_article("integer"), "an integer")
  expect_identical(with_article("factor"), "a factor")

  # an allocation that fails on the way gives the size of the job and what
  # to change
  for (msg in c("cannot allocate vector of size 9.3 Gb", "std::bad_alloc")) {
    err <- expect_error(
      with_caller("prepare_forest", with_memory_errors(40, 30, stop(msg))),
      class = "kestrune_error")
    expect_identical(conditionMessage(err), paste0(
      "prepare_forest: ran out of memory explaining 40 rows with 30 ",
      "trees. Explain fewer rows per call (split `newdata` into parts), or ",
      "lower `options(kestrune.cache_budget = )` or ",
      "`options(kestrune.chunk_size = )`."))
    # while converting the model, with no job yet
    err <- expect_error(with_caller("prepare_forest", with_model_errors("ranger", stop(msg))),
                        class = "kestrune_error")
    expect_match(conditionMessage(err),
                 "^prepare_forest: ran out of memory converting `model` and its rows")
  }
  err <- expect_error(
    with_caller("feature_contributions", with_memory_errors(1e7, 500,
                       stop("vector memory exhausted (limit reached?)"))),
    class = "kestrune_error")
  expect_match(conditionMessage(err),
               "feature_contributions: ran out of memory explaining 10,000,000 rows with 500 trees.",
               fixed = TRUE)
  expect_error(with_caller("f", with_memory_errors(1, 1, stop("other"))), "^other$")
  err <- expect_error(
    with_caller("prepare_forest", with_model_errors("ranger", stop("std::bad_alloc"))),
    class = "kestrune_error")
  expect_match(conditionMessage(err),
               "prepare_forest: ran out of memory converting `model`", fixed = TRUE)
  err <- expect_error(with_caller("plot", with_model_errors("ranger", stop("odd"))),
                      class = "kestrune_error")
  expect_identical(conditionMessage(err),
                   "plot: `model` does not read as a ranger fit with the rows given: odd")
})

test_that("columns a formula fit cannot take are refused before its terms see them", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$formula
  d <- mixed_data()
  bad <- d[1:5, ]
  bad$a <- as.list(bad$a)
  expect_error(feature_contributions(model, d, newdata = bad),
               "feature_contributions: `newdata` column `a` is of class list",
               fixed = TRUE, class = "kestrune_error")
  bad <- d[1:5, ]
  bad$a <- matrix(bad$a, 5, 2)
  expect_error(feature_contributions(model, newdata = bad),
               "feature_contributions: `newdata` column `a` is of class matrix",
               fixed = TRUE, class = "kestrune_error")
})

test_that("classification forests refuse rows and responses that are not the fit's", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  set.seed(3)
  n <- 240
  d <- data.frame(a = rnorm(n), b = runif(n),
                  f = factor(sample(letters[1:4], n, TRUE)))
  d$y <- factor(ifelse(d$a + d$b + (d$f %in% c("a", "b")) + rnorm(n, sd = 0.5) > 1,
                       "yes", "no"))
  weights <- c(1, 4)
  fits <- list(
    randomForest = randomForest::randomForest(y ~ ., d, ntree = 30, keep.inbag = TRUE),
    randomForest_classwt = randomForest::randomForest(
      y ~ ., d, ntree = 30, keep.inbag = TRUE, classwt = c(no = 1, yes = 4)),
    ranger = ranger::ranger(y ~ ., d, num.trees = 30, keep.inbag = TRUE, seed = 1),
    ranger_partition = ranger::ranger(y ~ ., d, num.trees = 30, keep.inbag = TRUE, seed = 1,
                                      respect.unordered.factors = "partition"),
    # weights written out in the call, and weights named by a variable,
    # whose values the fit does not keep
    ranger_weights = ranger::ranger(y ~ ., d, num.trees = 30, keep.inbag = TRUE,
                                    seed = 1, class.weights = c(1, 4)),
    ranger_weights_variable = ranger::ranger(y ~ ., d, num.trees = 30, keep.inbag = TRUE,
                                             seed = 1, class.weights = weights)
  )
  rounded <- d
  rounded$a <- round(rounded$a)
  shuffled <- d[sample(n), ]
  row.names(shuffled) <- NULL
  for (name in names(fits)) {
    model <- fits[[name]]
    # the fit's own rows pass, and give the fit's leaf shares
    fc <- feature_contributions(model, d, progress = FALSE)
    expect_lt(max(abs(rowSums(fc$prediction) - 1)), 1e-10)
    wrong <- list(rounded = list(rounded), shuffled = list(shuffled),
                  shuffled_y = list(d, y = sample(d$y)))
    for (case in names(wrong)) {
      args <- c(list(model), wrong[[case]], progress = FALSE)
      for (newdata in list(NULL, d[1:5, ])) {
        err <- expect_error(do.call(feature_contributions, c(args, list(newdata = newdata))),
                            class = "kestrune_error", info = paste(name, case))
        expect_match(conditionMessage(err), "differs? from the", info = paste(name, case))
      }
    }
  }
  err <- expect_error(feature_contributions(fits$ranger, rounded, progress = FALSE))
  expect_match(conditionMessage(err), paste0(
    "the classes that their in-bag draws vote for differ from the model's ",
    "own in [0-9]+ of [0-9]+ leaves\\.$"))
})

test_that("a formula's response expression is evaluated on `data` as the fit did", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  set.seed(4)
  n <- 150
  d <- data.frame(a = rnorm(n), b = rnorm(n))
  d$y <- 3 * d$a + rnorm(n)
  reversed <- d
  reversed$y <- rev(d$y)
  for (formula in list(log(y + 20) ~ ., factor(y > 0) ~ .)) {
    rf <- randomForest::randomForest(formula, d, ntree = 20, keep.inbag = TRUE)
    # the formula as the call keeps it when written out in it
    rg <- eval(bquote(ranger::ranger(.(formula), d, num.trees = 20,
                                     keep.inbag = TRUE, seed = 1)))
    fc_rf <- feature_contributions(rf, d, progress = FALSE)
    fc_rg <- feature_contributions(rg, d, progress = FALSE)
    if (is.numeric(rf$predicted)) {
      expect_lt(max_abs_diff(fc_rf$prediction, rf$predicted), 1e-10)
      expect_lt(max_abs_diff(fc_rg$prediction, rg$predictions), 1e-10)
      new <- feature_contributions(rg, d, newdata = d[1:9, ], progress = FALSE)
      expect_lt(max_abs_diff(new$prediction, predict(rg, d[1:9, ])$predictions), 1e-10)
    }
    expect_error(feature_contributions(rf, reversed, progress = FALSE),
                 paste0("the response `", deparse(formula[[2]]), "` of `data` differs"),
                 fixed = TRUE, class = "kestrune_error")
    expect_error(feature_contributions(rg, reversed, progress = FALSE),
                 "does not hold the rows the model was fitted on", class = "kestrune_error")
  }
})

test_that("messages show a few of many wrong values", {
  skip_if_not_installed("ranger")
  d <- data.frame(a = rnorm(100), y = factor(sample(c("p", "q"), 100, TRUE)))
  rg <- ranger::ranger(y ~ a, d, num.trees = 5, keep.inbag = TRUE, seed = 1)
  err <- expect_error(feature_contributions(rg, d, y = seq_len(100) / 7),
                      class = "kestrune_error")
  expect_match(conditionMessage(err), "classes of the model: 0.142857142857143, .* and 95 more\\.$")
  expect_lt(nchar(conditionMessage(err)), 250)
})

test_that("rows never out of bag get NA and one warning, for either converter", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  d <- mixed_data()
  set.seed(5)
  fits <- list(
    randomForest = list(
      model = randomForest::randomForest(y ~ a + f + o + k, d, ntree = 3,
                                         keep.inbag = TRUE),
      never = function(m) rowSums(m$inbag == 0) == 0,
      oob = function(m) m$predicted),
    # ranger gives NaN for them
    ranger = list(
      model = ranger::ranger(y ~ a + f, d, num.trees = 3, keep.inbag = TRUE,
                             seed = 2, num.threads = 1),
      never = function(m) is.nan(m$predictions),
      oob = function(m) m$predictions))
  for (name in names(fits)) {
    model <- fits[[name]]$model
    never <- unname(fits[[name]]$never(model))
    expect_gt(sum(never), 0)
    expect_warning(
      fc <- feature_contributions(model, d),
      paste0("feature_contributions: ", sum(never), " of 300 rows were never ",
             "out of bag; their contributions are NA."),
      fixed = TRUE, class = "kestrune_warning"
    )
    expect_identical(unname(is.na(fc$prediction)), never, label = name)
    expect_true(all(is.na(fc$contributions[never, ])), label = name)
    expect_lt(max_abs_diff(fc$prediction[!never], fits[[name]]$oob(model)[!never]),
              1e-10, label = name)
  }
})

test_that("a factor column is coded level by level as its values' names would be", {
  predictors <- Kestrune:::new_predictors(
    names = "g", kind = "factor", levels = list(c("a", "b", "c")),
    zero_based = TRUE, any_factor = TRUE, na_routed = TRUE, unseen_past = TRUE)
  ordered <- predictors
  ordered$kind <- "ordered"
  ordered$zero_based <- FALSE
  columns <- list(
    "levels in another order" = factor(c("c", "a", "b", "a"),
                                       levels = c("c", "b", "a")),
    "unused and unseen levels" = factor(c("a", "z", "y", "z", "b"),
                                        levels = c("q", "z", "b", "a", "y")),
    "missing values" = factor(c("a", NA, "c", NA)),
    "a level for missing values" = addNA(factor(c("b", NA, "a"))),
    "ordered" = factor(c("b", "a", "x"), levels = c("x", "b", "a"),
                       ordered = TRUE),
    "the fit's levels" = factor(c("b", "a", NA, "c"), levels = c("a", "b", "c")))
  for (name in names(columns)) {
    v <- columns[[name]]
    for (p in list(predictors, ordered)) {
      by_level <- with_caller("f", Kestrune:::code_rows(data.frame(g = v), p, "newdata"))
      by_name <- with_caller("f", Kestrune:::code_rows(
        data.frame(g = as.character(v), stringsAsFactors = FALSE), p,
        "newdata"))
      expect_identical(by_level$columns, by_name$columns, label = name)
      expect_identical(by_level$x, by_name$x, label = name)
    }
  }
  # a factor that already has the fit's levels is shown as it is
  fit_levels <- columns[["the fit's levels"]]
  expect_identical(with_caller("f", Kestrune:::code_rows(data.frame(g = fit_levels), predictors,
                                        "newdata"))$x$g, fit_levels)
  refuse <- predictors
  refuse$unseen_past <- FALSE
  expect_error(with_caller("f", Kestrune:::code_rows(data.frame(g = columns[[2]]), refuse,
                                    "newdata")),
               "f: `newdata` column `g` has levels unknown to the model: z, y.",
               fixed = TRUE)
})

test_that("a factor whose codes name no level is refused, not misread", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  set.seed(3)
  d <- data.frame(x = runif(60), g = factor(sample(c("a", "b", "c"), 60, TRUE)))
  d$y <- d$x + as.integer(d$g) + rnorm(60, sd = 0.1)
  fits <- list(
    randomForest = randomForest::randomForest(y ~ ., d, ntree = 5),
    ranger = ranger::ranger(y ~ ., d, num.trees = 5, keep.inbag = TRUE,
                            seed = 1))
  damaged <- list(zero = c(0L, 1L, 2L, 3L), "past the levels" = c(1L, 4L, 2L, 3L),
                  negative = c(-1L, 1L, 2L, 3L))
  for (model in names(fits)) {
    for (case in names(damaged)) {
      newdata <- d[1:4, ]
      newdata$g <- structure(damaged[[case]], levels = c("a", "b", "c"),
                             class = "factor")
      expect_error(
        feature_contributions(fits[[model]], data = d, newdata = newdata,
                              progress = FALSE),
        "feature_contributions: `newdata` column `g` is a damaged factor",
        fixed = TRUE, label = paste(model, case))
    }
  }
})
