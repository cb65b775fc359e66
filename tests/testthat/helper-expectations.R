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
