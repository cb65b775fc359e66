# The split test, read through the entry point: one split on variable 0 whose
# left leaf has the value 10 and right leaf the value 20, every row out of bag
# in the single tree. A row's contribution in column 0 is the value of the
# leaf it reached (the root value 0 adds nothing).

sides_of <- function(x, p, category_count) {
  args <- forest_args(
    trees = list(list(split_node(0, p, 1, 2, value = 0),
                      leaf_node(10), leaf_node(20))),
    features = matrix(x, ncol = 1),
    bag_counts = rep(0L, length(x)),
    category_counts = category_count
  )
  res <- run_native(args)
  expect_null(res$error)
  got <- res$contributions[, 1]
  ifelse(got == 10, "left", ifelse(got == 20, "right", "neither"))
}

L <- "left"
R <- "right"

split_cases <- list(
  # threshold variable: x <= p goes left; NaN on either side goes right
  list(cc = 1L, p = 2.5, x = c(2.5, 2.6, NaN, -Inf, Inf, 2.4999),
       side = c(L, R, R, L, R, L)),
  list(cc = 1L, p = NaN, x = c(0, 2.5, -Inf, NaN), side = c(R, R, R, R)),
  list(cc = 1L, p = Inf, x = c(1e300, Inf, NaN), side = c(L, L, R)),
  # categorical, p = 8: code 8 has only bit 3 set
  list(cc = 0L, p = 8, x = c(3, 3.7, 2, 4, 0, -1, NaN),
       side = c(L, L, R, R, R, R, R)),
  # categorical, p = 1.9: code 1, only bit 0; values below 1 and NaN test bit 0
  list(cc = 0L, p = 1.9, x = c(0, 0.5, -2, NaN, 1, -1e300),
       side = c(L, L, L, L, R, L)),
  # a split point below 1, negative, NaN or 2^31 and above sends all right
  list(cc = 0L, p = 0.5, x = c(0, 1, 2, 3, NaN, -1), side = rep(R, 6)),
  list(cc = 0L, p = -4, x = c(0, 1, 2, 3, NaN, -1), side = rep(R, 6)),
  list(cc = 0L, p = NaN, x = c(0, 1, 2, 3, NaN, -1), side = rep(R, 6)),
  list(cc = 0L, p = 2^31, x = c(0, 1, 2, 3, NaN, -1, 30), side = rep(R, 7)),
  list(cc = 0L, p = -1, x = c(0, 1, 2, NaN), side = rep(R, 4)),
  # p just below 2^31 truncates to 2^31 - 1: bits 0 to 30 all set
  list(cc = 0L, p = 2^31 - 0.5, x = c(0, 5, 30, 31, 2^31 - 2, 1000, NaN),
       side = c(L, L, L, R, R, R, L)),
  # whole numbers 31 .. 2^31 - 2 have no bit; 2^31 - 1 and above test bit 0
  list(cc = 0L, p = 1, x = c(31, 2^31 - 2, 2^31 - 1, 2^31, 1e300, Inf, 1,
                            2^31 - 1.5),
       side = c(R, R, L, L, L, L, R, R)),
  list(cc = 0L, p = 2, x = c(2^31 - 1, 2^31, Inf, 1, 0), side = c(R, R, R, L, R)),
  # bit k for the whole number k; fractions truncate after adding 1.0
  list(cc = 0L, p = 5, x = c(0, 1, 2, 0.99, 2.5, 1.0001), side = c(L, R, L, L, L, R)),
  # 2 - 2^-52 plus 1.0 rounds to 3.0, so it tests the bit of the value 2
  list(cc = 0L, p = 4, x = c(2 - 2^-52, 1.5, 2), side = c(L, R, L)),
  list(cc = 0L, p = 1073741824, x = c(30, 29, 31, 0), side = c(L, R, R, R))
)

test_that("the split test sends each value to the documented side", {
  for (case in split_cases) {
    got <- sides_of(case$x, case$p, case$cc)
    label <- sprintf("category count %d, split point %s", case$cc,
                     format(case$p, digits = 17))
    expect_identical(got, case$side, label = label)
    # the reference split test agrees with the same table
    ref <- vapply(case$x, ref_goes_left, TRUE, p = case$p,
                  category_count = case$cc)
    expect_identical(ifelse(ref, L, R), case$side, label = label)
  }
})

test_that("only a category count of 1 selects the threshold test", {
  # x = 2 at p = 8: the threshold test sends it left, the bit test right;
  # x = NaN at p = 1.9: the threshold test sends it right, the bit test left
  for (cc in c(1L, 0L, 2L, -1L, 5L, 32L, NA_integer_)) {
    got <- c(sides_of(2, 8, cc), sides_of(NaN, 1.9, cc))
    want <- if (identical(cc, 1L)) c(L, R) else c(R, L)
    expect_identical(got, want, label = paste("category count", cc))
  }
})

test_that("the reference bit test has the documented values", {
  cases <- list(
    list(5, 1, TRUE), list(5, 2, FALSE), list(5, 3, TRUE),
    list(5, 0, TRUE), list(5, -7, TRUE), list(4, 0, FALSE),
    list(-1, 1, FALSE), list(-1, 5, FALSE), list(-3, 0, FALSE),
    list(-3, 2, FALSE), list(1073741824, 31, TRUE),
    list(2147483647, 32, FALSE), list(2147483647, 31, TRUE),
    list(0, -2147483648, FALSE), list(1, 2147483647, FALSE)
  )
  for (case in cases) {
    expect_identical(ref_inbin(case[[1]], case[[2]]), case[[3]],
                     label = sprintf("inbin(%s, %s)", case[[1]], case[[2]]))
  }
  expect_identical(ref_trunc_int(-2.7), -2)
  expect_identical(ref_trunc_int(2^31 - 0.5), 2147483647)
  expect_identical(ref_trunc_int(2^31), -2147483648)
  expect_identical(ref_trunc_int(-2^31 - 0.5), -2147483648)
  expect_identical(ref_trunc_int(NaN), -2147483648)
})
