# Expectations about calls of the native entry point (call_rec_tree() and
# friends are in helper-reference.R).

cpp_error_class <- function(type) c(type, "C++Error", "error", "condition")

expect_engine_error <- function(args, message, type) {
  e <- engine_error(args)
  expect_s3_class(e, "error")
  if (!is.null(e)) {
    expect_identical(conditionMessage(e), message)
    expect_identical(class(e), cpp_error_class(type))
  }
  invisible(e)
}

# expect_identical() treats +0 and -0 as equal; this also compares the bits.
expect_same_bits <- function(object, expected) {
  expect_identical(object, expected)
  expect_true(identical(object, expected, num.eq = FALSE))
}

# Runs a table of error cases, each a list of a quoted call and its message:
# every call must stop with an error of the package whose message holds the
# text given, or with `whole = TRUE` is that text (a text ending in ": " is
# the start of a message that quotes another error).
expect_messages <- function(cases, whole = FALSE, env = parent.frame()) {
  for (case in cases) {
    label <- paste(deparse(case[[1]]), collapse = " ")
    err <- expect_error(eval(case[[1]], env), class = "kestrune_error",
                        label = label)
    if (is.null(err)) next
    message <- conditionMessage(err)
    if (!whole) {
      expect_true(grepl(case[[2]], message, fixed = TRUE), label = label)
    } else if (endsWith(case[[2]], ": ")) {
      expect_true(startsWith(message, case[[2]]), label = label)
    } else {
      expect_identical(message, case[[2]], label = label)
    }
  }
}
