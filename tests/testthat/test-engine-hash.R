# The content hash: equal content hashes equal whatever its representation
# in memory, and any change of a value, a type, a name or the structure
# hashes apart.

hash <- function(x) Kestrune:::content_hash(x)

test_that("the same content hashes the same, however R holds it", {
  plain <- function(x) x + 1
  compiled <- compiler::cmpfun(plain)
  altrep_int <- 1:1000
  expanded <- altrep_int
  expanded[1] <- 1L
  altrep_chr <- as.character(1:50)
  wide <- runif(1e5)
  same <- list(
    "compact and expanded integers" = list(altrep_int, expanded),
    "deferred and plain strings" = list(altrep_chr, paste0(1:50, "")),
    "a serialization round trip" = list(
      list(a = wide, b = factor(c("x", "y")), m = matrix(1:6, 2)),
      unserialize(serialize(list(a = wide, b = factor(c("x", "y")),
                                 m = matrix(1:6, 2)), NULL))),
    "a function and its byte code" = list(plain, compiled),
    "a formula made in two frames of one kind" = list(
      local(y ~ a + b), local(y ~ a + b)),
    "a wrapped data frame column" = list(data.frame(a = wide)$a, wide)
  )
  for (name in names(same)) {
    expect_identical(hash(same[[name]][[1]]), hash(same[[name]][[2]]),
                     label = name)
  }
  expect_match(hash(wide), "^[0-9a-f]{16}$")
})

test_that("any change of a value, type, name or shape hashes apart", {
  base <- list(a = c(1, 2, 3), f = factor(c("u", "v")), s = c("p", NA))
  changed <- function(f) {
    x <- base
    f(x)
  }
  apart <- list(
    "0 and -0" = list(0, -0),
    "NA and NaN" = list(NA_real_, NaN),
    "integer and double" = list(1L, 1),
    "NA string and \"NA\"" = list(NA_character_, "NA"),
    "strings cut elsewhere" = list(c("ab", "c"), c("a", "bc")),
    "a value" = list(base, changed(function(x) { x$a[2] <- 2 + 1e-15; x })),
    "a name" = list(base, changed(function(x) { names(x)[1] <- "b"; x })),
    "levels reversed" = list(base, changed(function(x) {
      x$f <- factor(x$f, levels = c("v", "u")); x })),
    "an attribute" = list(base, changed(function(x) {
      attr(x$a, "note") <- 1; x })),
    "nesting" = list(list(1, list(2)), list(list(1), 2)),
    "dimensions" = list(matrix(1:6, 2), matrix(1:6, 3)),
    "the last byte of a long vector" = list(
      as.double(1:1001), c(as.double(1:1000), 1001 + 1e-12)),
    "a function body" = list(function(x) x + 1, function(x) x + 2),
    "environments of other kinds" = list(globalenv(), new.env()),
    "namespaces" = list(asNamespace("stats"), asNamespace("utils"))
  )
  for (name in names(apart)) {
    expect_false(identical(hash(apart[[name]][[1]]), hash(apart[[name]][[2]])),
                 label = name)
  }
})
