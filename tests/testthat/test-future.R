test_that("future plans give the sequential result, bit for bit", {
  skip_without_workers()
  case <- big_case()
  d <- case$data
  fresh <- d[rev(seq_len(nrow(d))), ]
  calls <- list(
    function() feature_contributions(case$regression, d),
    function() feature_contributions(case$classification, d, newdata = fresh),
    function() feature_contributions(case$survival, d, newdata = fresh,
                                     times = c(5, 40))
  )
  sequential <- lapply(calls, function(f) f())
  plans <- list(
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() future::plan(future::cluster,
                                      workers = c("localhost", "localhost"))
  )
  if (future::supportsMulticore()) {
    plans$multicore <- function() future::plan(future::multicore, workers = 2)
  }
  for (name in names(plans)) {
    old_plan <- plans[[name]]()
    expect_equal(future::nbrOfWorkers(), 2, label = name)
    pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))
    expect_false(Sys.getpid() %in% pids)
    for (i in seq_along(calls)) {
      # by default, row units, though each forest outweighs its rows
      expect_identical(calls[[i]](), sequential[[i]], label = name)
      # row units: bit for bit; tree units: the same sums added in another
      # grouping
      by_rows <- with_options(list(kestrune.future_units = "rows"), calls[[i]]())
      expect_identical(by_rows, sequential[[i]], label = name)
      by_trees <- with_options(list(kestrune.future_units = "trees"), calls[[i]]())
      expect_equal(by_trees, sequential[[i]], tolerance = 1e-13, label = name)
      expect_false(identical(by_trees$contributions, sequential[[i]]$contributions))
    }
    # progress comes back from the workers through progressr
    if (requireNamespace("progressr", quietly = TRUE)) {
      old_enable <- options(progressr.enable = TRUE)
      on.exit(options(old_enable), add = TRUE)
      steps <- 0
      withCallingHandlers(
        with_options(list(kestrune.future_units = "rows"), calls[[2]]()),
        progression = function(p) {
          if (identical(p$type, "update")) steps <<- steps + 1
        }
      )
      expect_identical(steps, 2, label = name)
    }
    future::plan(old_plan)
  }
  future::plan(future::sequential)
})

test_that("multisession workers keep the forest between calls, and results stay exact", {
  skip_without_workers()
  case <- big_case()
  d <- case$data
  fresh <- d[rev(seq_len(nrow(d))), ]
  forests <- list(a = prepare_forest(case$regression),
                  b = prepare_forest(case$classification, data = d))
  explain <- function(name) {
    feature_contributions(forests[[name]], newdata = fresh, progress = FALSE)
  }
  sequential <- lapply(c(a = "a", b = "b"), explain)
  sent <- Kestrune:::sent_store
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  with_options(list(kestrune.future_units = "rows"), {
    # another forest in between must not be taken for the kept one
    for (name in c("a", "a", "b", "a", "b")) {
      expect_identical(explain(name), sequential[[name]], label = name)
      expect_true(isTRUE(sent$keeps))
    }
    again <- sent$key
    expect_identical(explain("b"), sequential$b)
    expect_identical(sent$key, again)
    # workers that lost the forest (restarted, say) are sent it again
    for (round in 1:2) {
      sent$key <- paste("lost", round)
      expect_identical(explain("b"), sequential$b)
    }
    # after two calls in a row with lost forests the plan keeps none
    expect_false(sent$keeps)
    expect_identical(explain("b"), sequential$b)
    expect_identical(explain("a"), sequential$a)
  })
  # a forest that outweighs its rows goes in tree units only to workers
  # that keep nothing
  few <- list(kept = seq_len(10))
  expect_identical(future_units(forests$a, few, 2L), "trees")
  sent$keeps <- TRUE
  expect_identical(future_units(forests$a, few, 2L), "rows")
  with_options(list(kestrune.reuse = FALSE),
               expect_identical(future_units(forests$a, few, 2L), "trees"))
  # with reuse off, nothing is kept and the core goes with every unit
  with_options(list(kestrune.future_units = "rows", kestrune.reuse = FALSE), {
    expect_identical(explain("a"), sequential$a)
  })
  future::plan(future::sequential)
})

test_that("a worker that fails is said as such, with future's condition as the parent", {
  failure <- function(class) {
    structure(class = c(class, "FutureError", "error", "condition"),
              list(message = "worker 2 (PID 77) died", call = NULL))
  }
  cases <- list(
    list("FutureInterruptError", "was interrupted or killed"),
    list("FutureLaunchError", "could not be started")
  )
  for (case in cases) {
    cond <- failure(case[[1]])
    err <- expect_error(with_caller("feature_contributions", with_worker_errors(stop(cond))), class = "kestrune_error")
    expect_match(conditionMessage(err), paste0(
      "^feature_contributions: a worker of the future plan ", case[[2]],
      " \\(", case[[1]], ": worker 2 \\(PID 77\\) died\\)\\. Workers that run out of memory"))
    expect_identical(err$parent, cond)
  }
  # the package's own errors from a worker pass as they are
  own <- structure(class = c("kestrune_error", "error", "condition"),
                   list(message = "feature_contributions: `newdata` has no rows.", call = NULL))
  passed <- expect_error(with_caller("feature_contributions", with_worker_errors(stop(own))), class = "kestrune_error")
  expect_identical(conditionMessage(passed), conditionMessage(own))
  expect_null(passed$parent)
})
