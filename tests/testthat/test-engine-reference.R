# inbin() and follow_path() are the reference walks of the native library:
# it exports them, the R layer walks the native forest instead. A small
# C++ file (native/reference-walks.cpp) calls them through the installed
# library and holds them to the plain-R reference.
reference_walks <- function() {
  skip_on_cran()
  skip_if_not_installed("Rcpp")
  so <- system.file("libs", paste0("Kestrune", .Platform$dynlib.ext),
                    package = "Kestrune")
  skip_if_not(nzchar(so), "no installed Kestrune library to link to")
  skip_if(.Platform$OS.type == "windows", "linking to a package DLL is not tried on Windows")
  withr::local_envvar(PKG_LIBS = shQuote(so))
  env <- new.env()
  ok <- tryCatch({
    Rcpp::sourceCpp(test_path("native", "reference-walks.cpp"), env = env,
                    verbose = FALSE)
    TRUE
  }, error = function(e) FALSE)
  skip_if_not(ok, "the reference walks could not be compiled here")
  env
}

test_that("the native bit test has the documented values", {
  native <- reference_walks()
  cases <- list(
    list(5, 1, TRUE), list(5, 2, FALSE), list(5, 3, TRUE),
    list(5, 0, TRUE), list(5, -7, TRUE), list(4, 0, FALSE),
    list(-1, 1, FALSE), list(-3, 0, FALSE), list(1073741824, 31, TRUE),
    list(2147483647, 32, FALSE), list(2147483647, 31, TRUE),
    list(0, -2147483647, FALSE), list(1, 2147483647, FALSE)
  )
  code <- vapply(cases, function(case) as.integer(case[[1]]), integer(1))
  position <- vapply(cases, function(case) as.integer(case[[2]]), integer(1))
  want <- vapply(cases, `[[`, logical(1), 3L)
  expect_identical(native$native_inbin(code, position), want)
})

test_that("follow_path() walks each tree as the plain-R walk does, bit for bit", {
  native <- reference_walks()
  set.seed(33)
  walked <- 0L
  for (i in 1:40) {
    args <- random_forest_args(recompute = i %% 2 == 0)
    st <- ref_state(args)
    contributions <- fresh_copy(st$contributions)
    bag <- ref_int_matrix(args$bag_counts)
    ok <- tryCatch({
      for (t in seq_len(max(as_c_int(args$n_trees), 0L)) - 1L) {
        oob <- which(bag[, t + 1L] == 0L) - 1L
        # in recompute mode, the in-bag draws, a row drawn k times k times
        draws <- if (st$recompute) {
          rep(seq_len(nrow(bag)) - 1L, pmax(bag[, t + 1L], 0L))
        } else {
          integer(0)
        }
        root <- if (!st$recompute) st$node_value[1L, t + 1L] else 0
        if (length(draws)) {
          total <- 0
          for (r in draws) total <- total + st$response[r + 1L]
          root <- total / length(draws)
        }
        ref_follow_path(st, t, 0, root, 0, oob, draws)
        native$native_follow_path(st$recompute, t, root, oob, draws,
                                  st$features, st$response, st$left_child,
                                  st$right_child, st$node_kind,
                                  st$split_point, st$node_value, st$split_var,
                                  st$category_counts, contributions)
      }
      TRUE
    }, ref_index_out_of_bounds = function(e) FALSE)
    if (!ok) next
    walked <- walked + 1L
    expect_identical(contributions, st$contributions, label = paste("forest", i))
  }
  expect_gt(walked, 20L)
})
