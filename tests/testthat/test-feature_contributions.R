test_that("the driver credits each split's change to its variable", {
  sums <- run_engine(two_split_bundle())
  expected <- rbind(c(-2, 0), c(2, -1), c(2, 1))
  expect_identical(sums$contributions[, , 1], expected)
  expect_identical(sums$baseline, matrix(10, 3, 1))
})

test_that("classification runs once per class with a 0/1 response", {
  fc <- explain_forest_arrays(two_class_bundle())
  expect_identical(fc$model_type, "classification")
  expect_equal(fc$contributions[, "x1", ],
               rbind(r5 = c(a = 0.25, b = -0.25), r6 = c(a = -0.25, b = 0.25)))
  expect_identical(unname(fc$contributions[, "x2", ]), matrix(0, 2, 2))
  expect_equal(fc$baseline, rbind(r5 = c(a = 0.25, b = 0.75),
                                  r6 = c(a = 0.25, b = 0.75)))
  expect_equal(fc$prediction, rbind(r5 = c(a = 0.5, b = 0.5),
                                    r6 = c(a = 0, b = 1)))
})

test_that("chunks of trees and blocks of rows give bit-identical results", {
  skip_if_not_installed("randomForest")
  reg <- regression_fits()$formula
  cls <- classification_fits()$xy
  cases <- list(
    list(model = reg, newdata = NULL),
    list(model = reg, newdata = training_rows(reg)[1:40, ]),
    list(model = cls, newdata = NULL),
    list(model = cls, newdata = training_rows(cls)[1:40, ])
  )
  for (case in cases) {
    arrays <- forest_arrays_randomforest(case$model, training_rows(case$model),
                                         newdata = case$newdata)
    whole <- run_engine(arrays, chunk_size = Inf)
    # 1024-row blocks at least, so a tiny chunk size gives one tree per call
    for (size in c(1, 7 * 1024, 5e4)) {
      expect_identical(run_engine(arrays, chunk_size = size), whole)
    }
  }
  # Enough rows for several blocks.
  set.seed(11)
  big <- data.frame(a = runif(2500), b = runif(2500),
                    f = factor(sample(letters[1:4], 2500, TRUE)))
  big$y <- big$a + (big$f == "b") + rnorm(2500, sd = 0.1)
  fit <- randomForest::randomForest(y ~ ., big, ntree = 20, keep.inbag = TRUE)
  for (newdata in list(NULL, big[1:2100, ])) {
    arrays <- forest_arrays_randomforest(fit, big, newdata = newdata)
    expect_identical(run_engine(arrays, chunk_size = 1),
                     run_engine(arrays, chunk_size = Inf))
  }

  n <- 3000L
  blocks <- row_blocks(n, 30L, 1, split = TRUE)
  expect_identical(unlist(blocks), seq_len(n))
  expect_gt(length(blocks), 1L)
  chunks <- tree_chunks(30L, 1000L, 7000)
  expect_identical(unlist(chunks), 1:30)
  expect_identical(lengths(chunks), c(rep(7L, 4), 2L))
  expect_identical(tree_chunks(0L, 10L, 1), list(integer(0)))
})

test_that("the driver checks its own arguments", {
  arrays <- two_split_bundle()
  bad <- list(
    list(progress = NA, msg = "feature_contributions: `progress` must be TRUE or FALSE."),
    list(progress = "yes", msg = "feature_contributions: `progress` must be TRUE or FALSE."),
    list(chunk_size = 0, msg = "feature_contributions: `chunk_size` must be one number >= 1."),
    list(chunk_size = c(1, 2), msg = "feature_contributions: `chunk_size` must be one number >= 1.")
  )
  for (case in bad) {
    args <- c(list(arrays), case[names(case) != "msg"])
    expect_error(do.call(run_engine, args), case$msg, fixed = TRUE)
  }
})

test_that("the engine writes into no object of the caller", {
  arrays <- two_split_bundle()
  before <- serialize(arrays, NULL)
  first <- run_engine(arrays)
  expect_identical(serialize(arrays, NULL), before)
  expect_identical(run_engine(arrays), first)
})

test_that("unsupported models are refused by the generic", {
  expect_error(feature_contributions(list(a = 1)),
               "feature_contributions: `model` of class list is not supported; supported: randomForest, ranger.",
               fixed = TRUE)
})

test_that("chunks on the workers of a future plan agree with the sequential result", {
  skip_on_cran()
  skip_if_not_installed("randomForest")
  skip_if_not_installed("future.apply")
  reg <- regression_fits()$formula
  cls <- classification_fits()$xy
  sequential <- list(
    feature_contributions(reg, training_rows(reg)),
    feature_contributions(cls, training_rows(cls), newdata = training_rows(cls)[1:30, ])
  )
  # Small chunks, so that these small jobs are spread over the workers.
  old_options <- options(kestrune.chunk_size = 1)
  on.exit(options(old_options), add = TRUE)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_equal(future::nbrOfWorkers(), 2)
  worker_pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))
  expect_false(Sys.getpid() %in% worker_pids)
  parallel <- list(
    feature_contributions(reg, training_rows(reg)),
    feature_contributions(cls, training_rows(cls), newdata = training_rows(cls)[1:30, ])
  )
  for (i in seq_along(parallel)) {
    expect_equal(parallel[[i]], sequential[[i]], tolerance = 1e-12)
  }
})

test_that("an interrupt between chunks stops the job and leaves the session usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("randomForest")
  skip_if_not(nzchar(system.file(package = "Kestrune")), "Kestrune is not installed")
  child <- callr::r_bg(function() {
    library(Kestrune)
    set.seed(3)
    d <- data.frame(a = runif(3000), b = runif(3000))
    d$y <- d$a - d$b + rnorm(3000, sd = 0.1)
    fit <- randomForest::randomForest(y ~ ., d, ntree = 60, keep.inbag = TRUE)
    options(kestrune.chunk_size = 1)   # one tree per engine call
    reference <- feature_contributions(fit, d, progress = FALSE)
    cat("ready\n")
    outcome <- tryCatch(
      repeat feature_contributions(fit, d, progress = FALSE),
      interrupt = function(e) "interrupted"
    )
    again <- feature_contributions(fit, d, progress = FALSE)
    list(outcome = outcome, same = identical(again, reference))
  }, libpath = .libPaths())
  on.exit(child$kill(), add = TRUE)
  waited <- 0
  while (!any(grepl("ready", child$read_output_lines())) && waited < 120) {
    child$poll_io(1000)
    waited <- waited + 1
  }
  expect_true(child$is_alive())
  Sys.sleep(0.5)
  child$interrupt()
  child$wait(60000)
  result <- child$get_result()
  expect_identical(result$outcome, "interrupted")
  expect_true(result$same)
})
