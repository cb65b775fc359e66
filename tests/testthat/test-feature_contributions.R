test_that("unsupported models are refused by the generic", {
  expect_error(feature_contributions(list(a = 1)),
               "feature_contributions: `model` of class list is not supported; supported: randomForest, ranger, grf, partykit and party forests, RRF, and such forests fitted through caret (`train`), parsnip (`model_fit`), workflows (`workflow`) or mlr3 (`Learner`).",
               fixed = TRUE)
})

test_that("arguments that are not the method's are errors that name them", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  d <- mixed_data()
  cases <- list(
    list(quote(feature_contributions(model, d, new_data = d[1:3, ])),
         "feature_contributions: unknown argument `new_data`; see ?feature_contributions for the arguments it takes."),
    list(quote(feature_contributions(model, d, NULL, NULL, na.fail, TRUE, NULL, NULL, NULL, 5)),
         "feature_contributions: unknown argument (unnamed argument 1); see ?feature_contributions for the arguments it takes."),
    list(quote(feature_contributions(model, d, rows = d, progess = FALSE)),
         "feature_contributions: unknown arguments `rows`, `progess`; see ?feature_contributions for the arguments it takes."),
    list(quote(prepare_forest(model, d, nwedata = d)),
         "prepare_forest: unknown argument `nwedata`; see ?prepare_forest for the arguments it takes."),
    list(quote(feature_contributions(model, newdata = d, na.action = "drop")),
         "feature_contributions: `na.action` must be one of na.fail, na.omit and na.exclude."),
    list(quote(feature_contributions(prepare_forest(model, d), d)),
         "feature_contributions: `model` is a prepared forest, which keeps its training rows and response; pass `data` and `y` to prepare_forest() instead."),
    list(quote(prepare_forest(lm(y ~ a, d))),
         "prepare_forest: `model` of class lm is not supported; supported: randomForest, ranger, grf, partykit and party forests, RRF, and such forests fitted through caret (`train`), parsnip (`model_fit`), workflows (`workflow`) or mlr3 (`Learner`).")
  )
  expect_messages(cases, whole = TRUE)
})
