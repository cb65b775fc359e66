# Runs the test suite against the installed package and ends with one line
# of totals; exits non-zero when a test fails or errors.
# Without TZ, R asks timedatectl for the zone, which warns where systemd
# does not run: the zone is set as tools/lib.sh sets it for the shell tools.
if (!nzchar(Sys.getenv("TZ"))) {
  zone <- system2("bash", c("-c", shQuote(". tools/lib.sh; set_timezone; printf %s \"$TZ\"")),
                  stdout = TRUE)
  Sys.setenv(TZ = if (length(zone) == 1L && nzchar(zone)) zone else "UTC")
}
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
