test_that("a prepared forest gives what the fitted model gives, bit for bit", {
  for (case in prepared_cases()) {
    prepared <- prepare_forest(case$model, case$data)
    expect_s3_class(prepared, "kestrune_forest")
    expect_identical(feature_contributions(prepared),
                     feature_contributions(case$model, case$data))
    expect_identical(feature_contributions(prepared, newdata = case$fresh),
                     feature_contributions(case$model, case$data,
                                           newdata = case$fresh))
    # preparing a prepared forest changes nothing
    expect_identical(prepare_forest(prepared), prepared)
  }
})

test_that("a prepared forest survives saveRDS() and readRDS()", {
  for (case in prepared_cases()) {
    prepared <- prepare_forest(case$model, case$data)
    path <- tempfile(fileext = ".rds")
    saveRDS(prepared, path)
    back <- readRDS(path)
    unlink(path)
    expect_identical(feature_contributions(back, newdata = case$fresh),
                     feature_contributions(prepared, newdata = case$fresh))
    expect_identical(feature_contributions(back),
                     feature_contributions(prepared))
  }
})

test_that("a prepared forest damaged below its top rows is refused when read back, first used or used again", {
  cases <- prepared_cases()[c("rf_regression", "classification ignore")]
  deep_split <- function(p) {
    splits <- which(p$trees$node_kind[, 1] == -3L)
    at <- splits[length(splits)]
    p$trees$split_point[at, 1] <- p$trees$split_point[at, 1] + 0.5
    p
  }
  damage <- list(
    "a deep split point" = deep_split,
    "factor levels reversed" = function(p) {
      j <- which(lengths(p$predictors$levels) > 1L)[1]
      p$predictors$levels[[j]] <- rev(p$predictors$levels[[j]])
      p
    },
    "a category count changed" = function(p) {
      p$category_counts[1] <- if (p$category_counts[1] == 1L) 4L else 1L
      p
    },
    "bag columns zeroed" = function(p) {
      p$bag[, 1:3] <- 0L
      p
    },
    "a training feature column reversed" = function(p) {
      p$training$features[, 1] <- rev(p$training$features[, 1])
      p
    },
    "class labels reversed" = function(p) {
      if (is.null(p$classes)) return(deep_split(p))
      p$classes <- rev(p$classes)
      p
    }
  )
  for (case_name in names(cases)) {
    case <- cases[[case_name]]
    path <- tempfile(fileext = ".rds")
    saveRDS(prepare_forest(case$model, case$data), path)
    for (name in names(damage)) {
      label <- paste(case_name, name)
      # damaged on disk: read back, then used
      read_back <- damage[[name]](readRDS(path))
      # damaged before its first use
      fresh_one <- damage[[name]](prepare_forest(case$model, case$data))
      # damaged after its first use, in memory
      used <- prepare_forest(case$model, case$data)
      feature_contributions(used, newdata = case$fresh)
      used <- damage[[name]](used)
      for (broken in list(read_back, fresh_one, used)) {
        for (rows in list(case$fresh, NULL)) {
          expect_error(feature_contributions(broken, newdata = rows),
                       "feature_contributions: `model` is a prepared forest that was changed",
                       fixed = TRUE, class = "kestrune_error", label = label)
        }
      }
    }
    # undamaged, it reads back and is checked once
    back <- readRDS(path)
    unlink(path)
    expect_identical(feature_contributions(back, newdata = case$fresh),
                     feature_contributions(case$model, case$data, newdata = case$fresh))
  }
})

test_that("a forest prepared by another version of the package is refused", {
  prepared <- prepare_forest(regression_fits()$formula, mixed_data())
  older <- prepared
  older$version <- "0.0.1"
  # as a forest prepared before forests carried a version and a checksum
  unsealed <- prepared
  unsealed[c("version", "checksum")] <- NULL
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  for (case in list(list(older, "prepared by Kestrune 0.0.1, not by this version"),
                    list(unsealed, "prepared by an earlier Kestrune, not by this version"))) {
    saveRDS(case[[1]], path)
    expect_error(feature_contributions(readRDS(path), newdata = fresh_rows()),
                 case[[2]], fixed = TRUE, class = "kestrune_error")
  }
})

test_that("a forest prepared without rows explains new rows where it can", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  prepared <- prepare_forest(model)
  fresh <- fresh_rows()
  expect_lt(max_abs_diff(feature_contributions(prepared, newdata = fresh)$prediction,
                         predict(model, fresh)), 1e-10)
  expect_error(feature_contributions(prepared),
               "feature_contributions: `data` is missing: pass the rows the model was fitted on.",
               fixed = TRUE)
  expect_error(prepare_forest(classification_fits()$xy),
               "prepare_forest: `data` is missing: pass the rows the model was fitted on (class shares are recomputed from them).",
               fixed = TRUE)
})

test_that("a prepared forest prints one line", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  prepared <- prepare_forest(model, mixed_data())
  out <- capture.output(print(prepared))
  expect_length(out, 1L)
  nodes <- sum(model$forest$ndbigtree)
  expect_match(out, paste0("^<kestrune_forest> randomForest regression: 30 trees, ",
                           nodes, " nodes, 4 predictors, [0-9.]+ [kM]B$"))
  # a factor spread over several engine columns is still one predictor
  set.seed(2)
  wide <- data.frame(a = runif(200), f = factor(sample(sprintf("L%02d", 1:40),
                                                       200, TRUE)))
  wide$y <- wide$a + as.integer(wide$f) / 10
  fit <- randomForest::randomForest(y ~ ., wide, ntree = 5, keep.inbag = TRUE)
  expect_match(capture.output(print(prepare_forest(fit, wide))),
               " nodes, 2 predictors, ", fixed = TRUE)
})

test_that("a prepared forest changed after preparation is refused", {
  model <- regression_fits()$formula
  prepared <- prepare_forest(model, mixed_data())
  fresh <- fresh_rows()
  damage <- list(
    "a node value at the top of a tree" = function(p) {
      p$values[[1]][1, 1] <- 1e6
      p
    },
    "a split point" = function(p) {
      p$trees$split_point[1, 2] <- p$trees$split_point[1, 2] + 1
      p
    },
    "the roots" = function(p) {
      p$roots[] <- 0
      p
    },
    "fewer training rows" = function(p) {
      p$training$features <- p$training$features[1:10, ]
      p
    },
    "a node table of another shape" = function(p) {
      p$trees$left_child <- p$trees$left_child[, -1]
      p
    }
  )
  for (name in names(damage)) {
    broken <- damage[[name]](prepared)
    for (rows in list(fresh, NULL)) {
      expect_error(feature_contributions(broken, newdata = rows),
                   "feature_contributions: `model` is a prepared forest that was changed",
                   fixed = TRUE, label = name)
    }
  }
  # damage that the light check does not look for still ends in an error
  # of this package, not a bare R error or a wrong number
  odd <- list(
    "predictors" = function(p) {
      p$predictors <- "a"
      p
    },
    "layout" = function(p) {
      p$layout <- list(source = 1L)
      p
    },
    "not a forest at all" = function(p) {
      structure(mixed_data(), class = c("kestrune_forest", "data.frame"))
    }
  )
  for (name in names(odd)) {
    expect_error(feature_contributions(odd[[name]](prepared), newdata = fresh),
                 "feature_contributions: `model` is a prepared forest that",
                 fixed = TRUE, class = "kestrune_error", label = name)
  }
  # the forest as prepared is still fine
  fc <- feature_contributions(prepared, newdata = fresh)
  expect_lt(max(abs(fc$prediction - predict(model, fresh))), 1e-10)
})

