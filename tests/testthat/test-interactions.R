# A result whose contributions are given functions of the predictors'
# values, so that the answer is known: `contributions` is a list of
# functions of the data frame of values.
made_result <- function(values, contributions) {
  m <- vapply(contributions, function(f) f(values), numeric(nrow(values)))
  new_feature_contributions(m, rep(0, nrow(values)), values[names(contributions)],
                            oob = TRUE)
}

simulated_values <- function(n = 400, seed = 3) {
  set.seed(seed)
  data.frame(x1 = runif(n, -1, 1), x2 = runif(n, -1, 1),
             x3 = runif(n, -1, 1), x4 = runif(n, -1, 1),
             g = factor(sample(c("a", "b", "c"), n, TRUE)))
}

test_that("out-of-fold cell means are those of a plain loop", {
  set.seed(7)
  y <- rnorm(23)
  cell <- sample(1:4, 23, TRUE)
  cell[cell == 4][1] <- 3  # a cell missing from some folds
  fold <- (seq_along(y) - 1L) %% 5L + 1L
  expected <- numeric(23)
  for (i in seq_along(y)) {
    others <- fold != fold[i]
    same <- others & cell == cell[i]
    expected[i] <- (sum(y[same]) + mean(y[others])) / (sum(same) + 1)
  }
  fit <- oof_fit(y, cell, fold)
  expect_equal(fit$prediction, expected, tolerance = 1e-14)
  expect_equal(fit$share,
               max(0, 1 - sum((y - expected)^2) / sum((y - mean(y))^2)))
  expect_identical(oof_fit(rep(2, 10), rep(1:2, 5), rep(1:5, 2))$share,
                   NA_real_)
})

test_that("value bins follow quantiles, levels and distinct values", {
  expect_identical(value_bins(c(3, 1, 2, NA, 1), 5), c(3L, 1L, 2L, 4L, 1L))
  expect_identical(value_bins(factor(c("b", "a"), levels = c("a", "b", "z")), 2),
                   c(2L, 1L))
  expect_identical(value_bins(c(TRUE, FALSE, NA), 2), c(2L, 1L, 3L))
  bins <- value_bins(1:100, 4)
  expect_identical(as.vector(table(bins)), rep(25L, 4))
  expect_true(all(diff(bins) >= 0))
})

test_that("known interactions are found in made contributions", {
  values <- simulated_values()
  cases <- list(
    list(name = "a curve explains itself",
         contributions = list(x1 = function(d) sin(3 * d$x1), x2 = function(d) d$x2),
         predictor = "x1", own = c(0.95, 1), partner = NULL),
    list(name = "a product is found from both sides",
         contributions = list(x3 = function(d) d$x3 * d$x4,
                              x4 = function(d) d$x3 * d$x4,
                              x1 = function(d) d$x1),
         predictor = "x3", own = c(0, 0.1), partner = "x4"),
    list(name = "the other side of the product",
         contributions = list(x3 = function(d) d$x3 * d$x4,
                              x4 = function(d) d$x3 * d$x4,
                              x1 = function(d) d$x1),
         predictor = "x4", own = c(0, 0.1), partner = "x3"),
    list(name = "a factor switches a slope",
         contributions = list(x1 = function(d) d$x1 * (d$g == "b"),
                              g = function(d) 0.1 * (d$g == "b"),
                              x2 = function(d) d$x2),
         predictor = "x1", own = c(0.2, 0.5), partner = "g"),
    list(name = "a threshold of a number switches another",
         contributions = list(x2 = function(d) d$x2 * (d$x1 > 0),
                              x1 = function(d) d$x1, x3 = function(d) d$x3),
         predictor = "x2", own = c(0.2, 0.5), partner = "x1")
  )
  for (case in cases) {
    table <- interactions(made_result(values, case$contributions))
    row <- table[table$predictor == case$predictor, ]
    expect_true(row$own_share >= case$own[1] && row$own_share <= case$own[2],
                label = paste(case$name, ": own share", row$own_share))
    if (!is.null(case$partner)) {
      expect_identical(row$partner, case$partner, label = case$name)
      expect_gt(row$partner_share, 0.6)
    }
  }
})

test_that("forests' contributions show an x3 * x4 term and an additive x1", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  set.seed(11)
  d <- simulated_values(500, seed = 11)[1:4]
  d$y <- 2 * d$x1 + 3 * d$x3 * d$x4 + rnorm(500, sd = 0.1)
  fits <- list(
    randomForest = randomForest::randomForest(y ~ ., d, ntree = 80,
                                              keep.inbag = TRUE),
    ranger = ranger::ranger(y ~ ., d, num.trees = 80, keep.inbag = TRUE,
                            seed = 1))
  for (name in names(fits)) {
    fc <- feature_contributions(fits[[name]], d)
    table <- interactions(fc)
    expect_identical(table$predictor[1], "x1", label = name)
    expect_identical(table$importance, unname(sort(colMeans(abs(fc$contributions)),
                                                   decreasing = TRUE)))
    by_name <- split(table, table$predictor)
    expect_gt(by_name$x1$own_share, 0.9)
    expect_identical(by_name$x3$partner, "x4", label = name)
    expect_identical(by_name$x4$partner, "x3", label = name)
    for (v in c("x3", "x4")) {
      expect_lt(by_name[[v]]$own_share, 0.3)
      expect_gt(by_name[[v]]$partner_share, 0.15)
    }
    expect_true(all(c(table$own_share, table$partner_share) >= 0 &
                    c(table$own_share, table$partner_share) <= 1))
  }
})

test_that("the full table holds every pair, best first", {
  values <- simulated_values()
  fc <- made_result(values, list(x3 = function(d) d$x3 * d$x4,
                                 x4 = function(d) d$x4, x1 = function(d) d$x1))
  table <- interactions(fc)
  pairs <- interactions(fc, all_partners = TRUE)
  expect_identical(names(pairs), c("predictor", "own_share", "partner",
                                   "partner_share"))
  expect_identical(nrow(pairs), 6L)
  for (v in table$predictor) {
    mine <- pairs[pairs$predictor == v, ]
    expect_setequal(mine$partner, setdiff(table$predictor, v))
    expect_false(is.unsorted(rev(mine$partner_share)))
    expect_identical(mine$partner[1], table$partner[table$predictor == v])
    expect_identical(mine$partner_share[1],
                     table$partner_share[table$predictor == v])
  }
  # partners are sought among all predictors whichever are described
  expect_identical(interactions(fc, vars = "x1")$partner,
                   table$partner[table$predictor == "x1"])
  expect_identical(interactions(fc, vars = 3)$predictor, "x1")
  expect_output(print(table), "own_share: of a predictor's contributions")
})

test_that("classification explains the pictures' class; groups have no values", {
  values <- simulated_values(60)
  m <- 0.1 * cbind(values$x1, values$x2 * values$x1)
  contributions <- array(c(m, -m), c(60, 2, 2))
  # baselines 0.3 and 0.7: "no" is predicted for every row
  fc <- new_feature_contributions(contributions,
                                  matrix(rep(c(0.3, 0.7), each = 60), 60),
                                  values[c("x1", "x2")], oob = TRUE,
                                  classes = c("yes", "no"))
  expect_match(attr(interactions(fc), "explained"), "probability of no")
  expect_identical(attr(interactions(fc, class = 1), "explained"),
                   "the probability of yes")

  grouped <- group_contributions(made_result(values, list(
    x1 = function(d) d$x1, x2 = function(d) d$x2 * d$x3, x3 = function(d) d$x3)),
    c(x1 = "x1", x2 = "pair", x3 = "pair"))
  table <- interactions(grouped)
  expect_identical(table$own_share[table$predictor == "pair"], NA_real_)
  expect_identical(table$partner[table$predictor == "x1"], NA_character_)
  expect_identical(table$partner[table$predictor == "pair"], "x1")
})

test_that("interactions() stops on bad arguments", {
  fc <- made_result(simulated_values(40), list(x1 = function(d) d$x1,
                                               x2 = function(d) d$x2))
  cases <- list(
    list(quote(interactions(list())),
         "interactions: `fc` must be a feature_contributions result."),
    list(quote(interactions(fc, class = "yes")),
         "interactions: `class` applies only to classification."),
    list(quote(interactions(fc, vars = "x9")),
         "interactions: `vars` names no predictors of the result: x9."),
    list(quote(interactions(fc, all_partners = NA)),
         "interactions: `all_partners` must be TRUE or FALSE."),
    list(quote(interactions(fc, "x1", "x2")),
         "interactions: unknown arguments: give `vars` and `all_partners`"),
    list(quote(interactions(fc[1:9, ])),
         "interactions: at least 10 rows with contributions are needed")
  )
  expect_messages(cases)
})
