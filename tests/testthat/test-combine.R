# The combine step on sums made up by hand: three rows, two predictors,
# statistics A, D (and P, Q for the product), whose leaf values are their
# root values plus the row sums of their increments.
toy_sums <- function() {
  C <- array(c(0.5, -1, 2, 0.25, 0, 1,     # A
               0.1, 0.2, -0.3, 0, 0.4, 0.1, # D
               1, 2, 3, 4, 5, 6),           # P
             c(3, 2, 3))
  list(contributions = C, baseline = cbind(c(1, 2, 3), c(2, 2.5, 1), c(-1, 0, 1)))
}

test_that("the identity combine hands the sums on as they are", {
  sums <- toy_sums()
  expect_identical(combine_sums(list(combine = NULL), sums), sums)
})

test_that("ratio and product rules add up to the combined output", {
  sums <- toy_sums()
  leaf <- sums$baseline + apply(sums$contributions, c(1, 3), sum)
  rules <- list(
    ratio = list(rule = ratio_rule(1L, 2L), value = leaf[, 1] / leaf[, 2],
                 base = sums$baseline[, 1] / sums$baseline[, 2]),
    product = list(rule = list(outputs = list(product_term(stat_term(1),
                                                           stat_term(3)))),
                   value = leaf[, 1] * leaf[, 3],
                   base = sums$baseline[, 1] * sums$baseline[, 3]),
    causal = list(rule = list(outputs = list(ratio_term(
      minus_term(product_term(stat_term(1), stat_term(2)), stat_term(3)),
      plus_term(stat_term(2), stat_term(2), list("const", 1))))),
      value = (leaf[, 1] * leaf[, 2] - leaf[, 3]) / (2 * leaf[, 2] + 1),
      base = (sums$baseline[, 1] * sums$baseline[, 2] - sums$baseline[, 3]) /
        (2 * sums$baseline[, 2] + 1)))
  for (name in names(rules)) {
    out <- combine_sums(list(combine = rules[[name]]$rule), sums)
    expect_equal(dim(out$contributions), c(3L, 2L, 1L), label = name)
    expect_equal(out$baseline[, 1], rules[[name]]$base, tolerance = 1e-14,
                 label = name)
    expect_equal(out$baseline[, 1] + rowSums(out$contributions[, , 1]),
                 rules[[name]]$value, tolerance = 1e-14, label = name)
  }
  # a ratio's contribution is that of the numerator, less the baseline's
  # share of the denominator's, over the denominator
  out <- combine_sums(list(combine = ratio_rule(1L, 2L)), sums)
  f0 <- sums$baseline[, 1] / sums$baseline[, 2]
  expect_equal(out$contributions[, 2, 1],
               (sums$contributions[, 2, 1] - f0 * sums$contributions[, 2, 2]) /
                 leaf[, 2])
})

test_that("constant statistics leave the walk and keep their value in the rule", {
  # the second tree has two nodes; its third row is padding
  reached <- matrix(c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE), 3, 2)
  table <- function(v) matrix(v, 3, 2)
  values <- list(table(c(1, 2, 3, 4, 5, 0)),   # varies
                 table(c(1, 1, 1, 1, 1, 0)),   # 1 at every node (padding 0)
                 table(c(2, 5, 1, 1, 7, 9)))
  rule <- list(outputs = list(ratio_term(stat_term(3), stat_term(2)),
                              stat_term(1)))
  dropped <- drop_constant_statistics(values, rule, reached)
  expect_identical(dropped$values, values[c(1, 3)])
  expect_identical(dropped$combine$outputs,
                   list(ratio_term(stat_term(2), list("const", 1)),
                        stat_term(1)))
  # with nothing to drop, and with everything constant (one table stays)
  expect_identical(drop_constant_statistics(values[c(1, 3)], rule, reached)$values,
                   values[c(1, 3)])
  all_one <- drop_constant_statistics(values[c(2, 2)], ratio_rule(1L, 2L), reached)
  expect_length(all_one$values, 1L)
  expect_identical(all_one$combine$outputs[[1]],
                   ratio_term(stat_term(1), list("const", 1)))
})
