test_that("the package's options must be what they say", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$formula
  fresh <- fresh_rows(5)
  cases <- list(
    list("kestrune.chunk_size", NA, "must be one number >= 1."),
    list("kestrune.chunk_size", "big", "must be one number >= 1."),
    list("kestrune.cache_budget", NA, "must be one number >= 0."),
    list("kestrune.rows_per_node", "8", "must be one number >= 0."),
    list("kestrune.block_rule", NA, "must be \"tree\" or \"pairs\"."),
    # checked on a small job too, which no future plan runs
    list("kestrune.future_units", "bogus",
         "must be \"auto\", \"rows\" or \"trees\".")
  )
  for (case in cases) {
    withr::with_options(stats::setNames(list(case[[2]]), case[[1]]), {
      expect_error(feature_contributions(model, newdata = fresh, progress = FALSE),
                   paste0("feature_contributions: `options(", case[[1]], ")` ", case[[3]]),
                   fixed = TRUE, class = "kestrune_error")
    })
  }
})
