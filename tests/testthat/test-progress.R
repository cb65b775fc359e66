# The progress bar of a preparation: made for a call that prepares its
# forest (and prepare_forest()), one step per tree walked, off on request.
# cli's logger handler writes every event of a bar, whenever it is drawn.

test_that("preparing a forest has its own progress bar, stepped tree by tree, and none when asked not to", {
  d <- rg_data()
  model <- rg_fits()[["regression ignore"]]
  withr::local_options(cli.progress_show_after = 0, kestrune.reuse = FALSE,
                       cli.progress_handlers_only = "logger")
  events <- function(expr) capture.output(invisible(expr))
  # the 30 trees of the fit are walked once for the node values; one step
  # is kept back until the end
  for (call in list(quote(prepare_forest(model, d)),
                    quote(feature_contributions(model, d)))) {
    shown <- events(eval(call))
    expect_length(grep(" 0/1 created$", shown), 1L)
    expect_length(grep(" 30/31 terminated", shown), 1L)
  }
  quiet <- c(events(prepare_forest(model, d, progress = FALSE)),
             events(feature_contributions(model, d, progress = FALSE)))
  expect_identical(quiet, character(0))
  # the bar is closed after the call, and a failing one leaves none open
  expect_null(Kestrune:::preparation_state$bar)
  other <- d[rev(seq_len(nrow(d))), ]
  rownames(other) <- NULL
  expect_error(events(prepare_forest(model, other)), "does not hold the rows",
               fixed = TRUE)
  expect_null(Kestrune:::preparation_state$bar)
  expect_error(prepare_forest(model, d, progress = NA),
               "prepare_forest: `progress` must be TRUE or FALSE.",
               fixed = TRUE, class = "kestrune_error")
})
