# Runs the test suite against the installed package and ends with one line
# of totals; exits non-zero when a test fails or errors.
results <- as.data.frame(testthat::test_local(
  ".",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  load_package = "installed",
  stop_on_failure = FALSE
))
failed <- sum(results$failed > 0 | results$error)
skipped <- sum(results$skipped & !(results$failed > 0 | results$error))
passed <- nrow(results) - failed - skipped
cat(sprintf("tests: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
