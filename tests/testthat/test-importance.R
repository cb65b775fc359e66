# Plain-R MDI-oob of a randomForest fit on numeric predictors, read from
# getTree() and model$inbag alone: node values are the in-bag (weighted)
# means of `target` at each node, each out-of-bag row is walked down every
# tree and each change in node value credited to the split's predictor.
plain_mdi_oob <- function(model, x, target) {
  x <- as.matrix(x)
  per_tree <- sapply(seq_len(model$ntree), function(t) {
    tree <- randomForest::getTree(model, t)
    paths <- lapply(seq_len(nrow(x)), function(i) {
      node <- 1
      path <- node
      while (tree[node, "status"] != -1) {
        goes_left <- x[i, tree[node, "split var"]] <= tree[node, "split point"]
        node <- tree[node, if (goes_left) "left daughter" else "right daughter"]
        path <- c(path, node)
      }
      path
    })
    draws <- model$inbag[, t]
    value <- vapply(seq_len(nrow(tree)), function(node) {
      reach <- vapply(paths, function(p) node %in% p, logical(1))
      sum(draws[reach] * target[reach]) / sum(draws[reach])
    }, numeric(1))
    oob <- which(draws == 0)
    contributions <- matrix(0, nrow(x), ncol(x))
    for (i in oob) {
      p <- paths[[i]]
      for (step in seq_len(length(p) - 1)) {
        var <- tree[p[step], "split var"]
        contributions[i, var] <- contributions[i, var] +
          value[p[step + 1]] - value[p[step]]
      }
    }
    colSums(contributions[oob, , drop = FALSE] * target[oob]) / length(oob)
  })
  stats::setNames(rowMeans(per_tree), colnames(x))
}

small_numeric_data <- function(n = 60) {
  set.seed(5)
  d <- data.frame(a = rnorm(n), b = runif(n), c = rnorm(n))
  d$y <- 2 * d$a + d$b + rnorm(n, sd = 0.3)
  d$cls <- factor(ifelse(d$y > 1, "up", ifelse(d$y < -1, "down", "flat")))
  d
}

test_that("mdi_oob() of a regression forest matches a plain-R computation", {
  skip_if_not_installed("randomForest")
  d <- small_numeric_data()
  set.seed(6)
  model <- randomForest::randomForest(d[c("a", "b", "c")], d$y, ntree = 6,
                                      nodesize = 8, keep.inbag = TRUE)
  importance <- mdi_oob(model, d[c("a", "b", "c")])
  expect_identical(names(importance), c("a", "b", "c"))
  expect_equal(importance, plain_mdi_oob(model, d[c("a", "b", "c")], d$y),
               tolerance = 1e-10)
  # a response given by hand is the one weighed
  centred <- mdi_oob(model, d[c("a", "b", "c")], y = d$y - mean(d$y))
  expect_equal(centred, plain_mdi_oob(model, d[c("a", "b", "c")],
                                      d$y - mean(d$y)), tolerance = 1e-10)
  expect_false(isTRUE(all.equal(centred, importance)))
})

test_that("mdi_oob() of a classification forest is per class with 0/1 targets", {
  skip_if_not_installed("randomForest")
  d <- small_numeric_data()
  set.seed(7)
  model <- randomForest::randomForest(cls ~ a + b + c, d, ntree = 5,
                                      nodesize = 6, keep.inbag = TRUE)
  importance <- mdi_oob(model, d)
  expect_identical(dimnames(importance),
                   list(c("a", "b", "c"), levels(d$cls)))
  for (k in levels(d$cls)) {
    expect_equal(importance[, k],
                 plain_mdi_oob(model, d[c("a", "b", "c")],
                               as.double(d$cls == k)),
                 tolerance = 1e-10)
  }
})

test_that("per-tree contributions add up to the out-of-bag result", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  d <- mixed_data()
  fits <- list(regression_fits()$formula, classification_fits()$xy,
               ranger::ranger(y ~ a + f + o + k, d, num.trees = 8,
                              keep.inbag = TRUE, seed = 3),
               ranger::ranger(cls ~ a + f + o + k, d, num.trees = 8,
                              probability = TRUE, keep.inbag = TRUE, seed = 3))
  for (model in fits) {
    rows <- if (inherits(model, "ranger")) d else training_rows(model)
    fc <- suppressWarnings(feature_contributions(model, rows))
    outputs <- if (fc$model_type == "classification") dim(fc)[3] else 1
    total <- array(0, c(nrow(fc), ncol(fc), outputs))
    trees <- matrix(0, nrow(fc), outputs)
    per_tree_oob_contributions(model, rows, NULL,
      function(contributions, oob, output, responses) {
        total[, , output] <<- total[, , output] + contributions
        trees[, output] <<- trees[, output] + oob
      })
    used <- trees[, 1] > 0
    expect_lt(max(abs(total[used, , , drop = FALSE] / trees[used, 1] -
                        array(fc$contributions, dim(total))[used, , , drop = FALSE])),
              1e-10)
  }
})

test_that("mdi_oob() scores a noise predictor near zero, unlike in-bag MDI", {
  skip_if_not_installed("randomForest")
  set.seed(8)
  n <- 300
  d <- data.frame(signal = rnorm(n), noise = runif(n))
  d$y <- d$signal + rnorm(n, sd = 0.5)
  model <- randomForest::randomForest(y ~ ., d, ntree = 40, keep.inbag = TRUE)
  importance <- mdi_oob(model, d)
  expect_lt(abs(importance[["noise"]]), 0.1 * importance[["signal"]])
  in_bag <- model$importance[, 1]
  expect_gt(in_bag[["noise"]], 0.1 * in_bag[["signal"]])
})

test_that("mdi_oob() stops on bad input with a message", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  rows <- training_rows(model)
  cases <- list(
    list(quote(mdi_oob(model)),
         "mdi_oob: `data` is missing: pass the rows the model was fitted on."),
    list(quote(mdi_oob(lm(y ~ a, mixed_data()), rows)),
         "mdi_oob: `model` of class lm is not supported"),
    list(quote(mdi_oob(model, rows, y = 1:3)),
         "mdi_oob: `y` must be the numeric training response, one value for each of the 300 training rows."),
    list(quote(mdi_oob(model, rows[1:10, ])),
         "mdi_oob: `data` has 10 rows but the model was fitted on 300.")
  )
  expect_messages(cases)
})

test_that("mdi_oob() of a forest with no out-of-bag rows is NA, with a warning", {
  skip_if_not_installed("randomForest")
  d <- small_numeric_data()
  # every row drawn into every tree: no tree has an out-of-bag row
  model <- randomForest::randomForest(d[c("a", "b", "c")], d$y, ntree = 3,
                                      replace = FALSE, sampsize = nrow(d),
                                      keep.inbag = TRUE)
  expect_warning(importance <- mdi_oob(model, d[c("a", "b", "c")]),
                 "no tree of `model` has out-of-bag rows",
                 class = "kestrune_warning")
  expect_identical(importance, c(a = NA_real_, b = NA_real_, c = NA_real_))
})
