test_that("blocks and chunks cover every row and tree once, within the call limit", {
  forest <- list(n_trees = 500L, n_vars = 10L, mean_nodes = 40000)
  # new rows: blocks that stay in the cache budget (51150 rows) and let one
  # call take every tree
  size <- plan_blocks(forest, 1e6)
  expect_identical(size$rows, as.integer(floor(2^22 / 500)))
  expect_identical(size$trees, 500L)
  expect_identical(plan_blocks(list(n_trees = 50L, n_vars = 10L,
                                    mean_nodes = 40000), 1e6)[
                                      c("rows", "trees")],
                   list(rows = 51150L, trees = 50L))
  # out of bag: 8 rows per node of a large tree, the trees in even runs
  oob <- plan_blocks(forest, 1e6, oob = TRUE)
  expect_identical(oob$rows, 320000L)
  expect_identical(oob$trees, 13L)
  expect_lte(oob$rows * oob$trees, 2^22)
  even <- plan_blocks(list(n_trees = 100L, n_vars = 12L, mean_nodes = 13500),
                      1e6, oob = TRUE)
  expect_identical(even$rows, 108000L)
  expect_identical(lengths(tree_chunks(100L, even$trees)), rep(34L, 3) - c(0L, 0L, 2L))
  # small trees: rows enough to fill the cache budget
  small <- plan_blocks(list(n_trees = 100L, n_vars = 10L, mean_nodes = 50), 1e6,
                       oob = TRUE)
  expect_identical(small$rows, 51150L)
  expect_identical(plan_blocks(list(n_trees = 100L, n_vars = 10L, mean_nodes = 50),
                               1e6)$rows, 1024L)
  expect_identical(plan_blocks(forest, 300)$rows, 300L)
  tiny <- with_options(list(kestrune.cache_budget = 1, kestrune.rows_per_node = 0),
                       plan_blocks(forest, 1e6))
  expect_identical(tiny$rows, 1024L)
  huge <- with_options(list(kestrune.chunk_size = 1e12, kestrune.block_rule = "pairs"),
                       plan_blocks(forest, 1e6))
  expect_lte(huge$rows * huge$trees, 2^22)
  expect_identical(huge$rows, 1000000L)
  expect_identical(unlist(consecutive_runs(3000L, 1024L)), seq_len(3000L))
  expect_identical(lengths(tree_chunks(30L, 7L)), c(rep(7L, 4), 2L))
  expect_identical(tree_chunks(0L, 10L), list(integer(0)))
})

test_that("results are bit-identical whatever the blocks and chunks", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  case <- big_case()
  d <- case$data
  rg <- ranger::ranger(y ~ a + b + f, d, num.trees = 20, keep.inbag = TRUE,
                       seed = 1, num.threads = 1)
  calls <- list(
    function() feature_contributions(case$regression, d, progress = FALSE),
    function() feature_contributions(case$regression, newdata = d[1:2100, ]),
    function() feature_contributions(case$classification, d),
    function() feature_contributions(case$classification, d, newdata = d[1:2100, ]),
    function() feature_contributions(rg, d),
    function() feature_contributions(rg, d, newdata = d[1:2100, ]),
    function() feature_contributions(case$survival, d, times = c(5, 40)),
    function() feature_contributions(case$survival, d, newdata = d[1:2100, ],
                                     output = "mortality")
  )
  settings <- list(
    list(kestrune.chunk_size = 1),
    list(kestrune.chunk_size = 7 * 1024),
    list(kestrune.chunk_size = 1e12, kestrune.block_rule = "pairs"),
    list(kestrune.chunk_size = 1, kestrune.block_rule = "pairs"),
    list(kestrune.cache_budget = 1, kestrune.rows_per_node = 0,
         kestrune.chunk_size = 5e4)
  )
  for (call in calls) {
    whole <- call()
    for (opts in settings) {
      expect_identical(with_options(opts, call()), whole)
    }
  }
})

test_that("rows left out for missing values leave the others' numbers as they are, in any blocks", {
  skip_if_not_installed("randomForest")
  case <- big_case()
  d <- case$data[1:2100, ]
  holes <- d
  holes$a[seq(3, 2100, by = 7)] <- NA
  holes$f[seq(5, 2100, by = 11)] <- NA
  complete <- stats::complete.cases(holes[c("a", "b", "f")])
  for (model in case[c("regression", "classification")]) {
    alone <- unname(feature_contributions(model, case$data,
                                          newdata = d[complete, ])$contributions)
    for (opts in list(list(), list(kestrune.chunk_size = 1))) {
      omitted <- with_options(opts, feature_contributions(
        model, case$data, newdata = holes, na.action = na.omit))
      expect_identical(unname(omitted$contributions), alone)
      excluded <- with_options(opts, feature_contributions(
        model, case$data, newdata = holes, na.action = na.exclude))
      expect_identical(unname(excluded[complete, ]$contributions), alone)
      expect_true(all(is.na(excluded[!complete, ]$contributions)))
    }
  }
})

test_that("the hand-built forests give the worked-out sums", {
  sums <- run_engine(two_split_bundle())
  expect_identical(sums$contributions[, , 1], rbind(c(-2, 0), c(2, -1), c(2, 1)))
  expect_identical(sums$baseline, matrix(10, 3, 1))
})

test_that("an interrupt stops the job promptly whatever the chunk size", {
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
    big <- d[rep(seq_len(3000), 40), ]
    options(kestrune.chunk_size = 1e12)
    reference <- feature_contributions(fit, d, progress = FALSE)
    cat("ready\n")
    outcome <- tryCatch(
      repeat feature_contributions(fit, newdata = big, progress = FALSE),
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
  Sys.sleep(1)
  child$interrupt()
  child$wait(30000)
  expect_false(child$is_alive())
  result <- child$get_result()
  expect_identical(result$outcome, "interrupted")
  expect_true(result$same)
})

test_that("out-of-bag baselines are each row's roots added tree by tree", {
  set.seed(5)
  bag <- matrix(rpois(60 * 7, 1), 60, 7)
  storage.mode(bag) <- "integer"
  bag[1, ] <- 1L  # never out of bag
  roots <- matrix(rnorm(14), 7, 2)
  cases <- list(finite = roots, infinite = `[<-`(roots, 3, 2, Inf))
  for (name in names(cases)) {
    forest <- list(roots = cases[[name]], n_trees = 7L)
    counts <- as.integer(rowSums(bag == 0L))
    plain <- matrix(0, 60, 2)
    for (i in 1:60) {
      for (k in 1:2) {
        for (t in which(bag[i, ] == 0L)) {
          plain[i, k] <- plain[i, k] + cases[[name]][t, k]
        }
      }
    }
    expect_same_bits(Kestrune:::block_baseline(forest, bag, counts),
                     plain / counts)
  }
})
