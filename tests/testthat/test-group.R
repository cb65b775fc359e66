# Grouping a finished result: the sums are those of the columns, for every
# class, and the rest of the result is untouched.

test_that("regression contributions add up into groups", {
  result <- regression_result()
  # size + age summed by hand: 1 - 4, -2 + 0, 0.5 + 0, 3 + 4
  mapping <- group_mapping(list(body = c("age", "size")),
                           colnames(result$contributions))
  expect_identical(mapping, c(size = "body", colour = "colour", age = "body"))
  grouped <- group_contributions(result, mapping)
  expect_identical(colnames(grouped$contributions), c("body", "colour"))
  expect_identical(unname(grouped$contributions[, "body"]), c(-3, -2, 0.5, 7))
  expect_identical(grouped$contributions[, "colour"],
                   result$contributions[, "colour"])
  expect_identical(grouped$baseline, result$baseline)
  expect_identical(grouped$prediction, result$prediction)
  expect_identical(grouped$oob, result$oob)
  expect_identical(rownames(grouped$contributions), c("w", "x", "y", "z"))
  # a group of several columns has no values of its own, a group of one
  # keeps its column's
  expect_true(all(is.na(grouped$x$body)))
  expect_identical(grouped$x$colour, result$x$colour)
})

test_that("classification contributions add up into groups class by class", {
  result <- classification_result()
  grouped <- group_contributions(result, c(p = "pq", q = "pq"))
  expect_identical(dimnames(grouped$contributions),
                   list(c("r1", "r2", "r3"), "pq", c("yes", "no")))
  # 0.2 + 0.05, -0.1 + 0, -0.3 - 0.05 and their negatives
  expect_equal(unname(grouped$contributions[, "pq", "yes"]),
               c(0.25, -0.1, -0.35), tolerance = 1e-15)
  expect_equal(unname(grouped$contributions[, "pq", "no"]),
               c(-0.25, 0.1, 0.35), tolerance = 1e-15)
  expect_equal(grouped$prediction, result$prediction, tolerance = 1e-15)
  expect_identical(grouped$baseline, result$baseline)
})

test_that("survival results keep their outputs when grouped, one output or several", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  d <- surv_data()
  fit <- surv_fits()[["order"]]
  grouping <- list(fk = c("f", "k"))
  times <- feature_contributions(fit, d, times = c(10, 40), group = grouping)
  expect_identical(times$model_type, "survival")
  expect_identical(times$output, "chf")
  expect_identical(times$times, c(10, 40))
  expect_identical(dimnames(times)[[3]], c("10", "40"))
  plain <- feature_contributions(fit, d, times = c(10, 40))
  expect_equal(times$contributions[, "fk", ],
               plain$contributions[, "f", ] + plain$contributions[, "k", ],
               tolerance = 1e-15)
  mortality <- feature_contributions(fit, d, output = "mortality", group = grouping)
  expect_identical(mortality$output, "mortality")
  expect_identical(colnames(mortality$contributions), c("a", "fk", "o"))
  expect_lt(max_abs_diff(mortality$baseline + rowSums(mortality$contributions),
                         rowSums(fit$chf)), 1e-10)
})

test_that("a group named like a passed predictor shows its values", {
  result <- regression_result()
  original <- data.frame(body = c(10, 20, 30, 40), colour = letters[1:4])
  grouped <- group_contributions(result,
                                 c(size = "body", colour = "colour",
                                   age = "body"),
                                 original = original)
  expect_identical(grouped$x$body, original$body)
  expect_identical(grouped$x$colour, original$colour)
  # rows the preprocessing did not keep one for one: no such values
  grouped <- group_contributions(result, c(size = "body", colour = "colour",
                                           age = "body"),
                                 original = original[1:3, ])
  expect_true(all(is.na(grouped$x$body)))
  expect_identical(grouped$x$colour, result$x$colour)
})

test_that("rows never out of bag stay NA in every group", {
  result <- regression_result()
  result$contributions[2, ] <- NA
  result$baseline[2] <- NA
  grouped <- group_contributions(result, c(size = "s", colour = "s",
                                           age = "age"))
  expect_true(all(is.na(grouped$contributions[2, ])))
  expect_false(anyNA(grouped$contributions[-2, ]))
})

test_that("TRUE stands for the default grouping, FALSE for none, NULL for either", {
  columns <- c("a", "fq", "fr", "k")
  default <- c(fq = "f", fr = "f")
  expect_identical(group_mapping(TRUE, columns, default),
                   c(a = "a", fq = "f", fr = "f", k = "k"))
  expect_identical(group_mapping(TRUE, columns, NULL),
                   c(a = "a", fq = "fq", fr = "fr", k = "k"))
  expect_null(group_mapping(FALSE, columns, default))
  # NULL groups where the default makes a group of columns named otherwise,
  # and only there
  cases <- list(
    list(default = default, grouped = TRUE),
    list(default = c(fq = "fq", a = "a"), grouped = FALSE),
    list(default = c(other = "f"), grouped = FALSE),
    list(default = c(a = "alpha"), grouped = TRUE),
    list(default = NULL, grouped = FALSE)
  )
  for (case in cases) {
    expect_identical(group_mapping(NULL, columns, case$default),
                     if (case$grouped) group_mapping(TRUE, columns, case$default),
                     label = deparse(case$default))
  }
})

test_that("feature_groups() of plain forests maps each column to itself", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  d <- mixed_data(60)
  set.seed(2)
  rf <- randomForest::randomForest(y ~ a + f + o + k, d, ntree = 3)
  rg <- ranger::ranger(y ~ k + a, d, num.trees = 3, num.threads = 1)
  expect_identical(feature_groups(rf), c(a = "a", f = "f", o = "o", k = "k"))
  expect_identical(feature_groups(rg), c(k = "k", a = "a"))
  expect_error(feature_groups(stats::lm(y ~ a, d)),
               "feature_groups: `model` of class lm is not supported",
               fixed = TRUE, class = "kestrune_error")
})

test_that("plain and prepared forests group their columns in both modes", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("randomForest")
  d <- mixed_data(120)
  fresh <- fresh_rows(10)
  set.seed(8)
  fits <- list(
    randomForest = randomForest::randomForest(y ~ a + f + o + k, d,
                                              ntree = 20, keep.inbag = TRUE),
    ranger = ranger::ranger(y ~ a + f + o + k, d, num.trees = 20,
                            keep.inbag = TRUE, num.threads = 1))
  group <- list(levels = c("f", "o"))
  for (model in fits) {
    prepared <- prepare_forest(model, d)
    for (rows in list(NULL, fresh)) {
      plain <- feature_contributions(model, d, newdata = rows)
      grouped <- feature_contributions(model, d, newdata = rows,
                                       group = group)
      expect_identical(colnames(grouped$contributions),
                       c("a", "levels", "k"))
      expect_equal(unname(grouped$contributions[, "levels"]),
                   unname(rowSums(plain$contributions[, c("f", "o")])),
                   tolerance = 1e-14)
      expect_lt(max(abs(grouped$prediction - plain$prediction)), 1e-12)
      expect_identical(feature_contributions(prepared, newdata = rows,
                                             group = group), grouped)
    }
  }
  expect_error(feature_contributions(fits$ranger, d, group = c(g = "x")),
               "feature_contributions: `group` names columns the model did not see: `g`",
               fixed = TRUE, class = "kestrune_error")
  # a group named like a column outside it would take that column in: such
  # names are refused, and the column put in the group by name is summed
  for (group in list(list(k = c("a", "f")), c(a = "k", f = "k"))) {
    expect_error(feature_contributions(fits$ranger, d, group = group),
                 "feature_contributions: `group` names groups like columns outside them: `k`; rename those groups, or put those columns in them.",
                 fixed = TRUE, class = "kestrune_error")
  }
  plain <- feature_contributions(fits$ranger, d)
  with_k <- feature_contributions(fits$ranger, d,
                                  group = list(k = c("a", "f", "k")))
  expect_equal(unname(with_k$contributions[, "k"]),
               unname(rowSums(plain$contributions[, c("a", "f", "k")])),
               tolerance = 1e-14)
})
