# The measurement module: the calls a case names, their times
# (bench::mark), peak memory beyond the inputs (two child processes) and
# where Kestrune's time goes (the engine against the R layer, by Rprof).

# The Kestrune call of a case, as a function of no arguments. A prepared
# case prepares the forest here, outside the timed call.
kestrune_call <- function(case, inputs) {
  fc <- Kestrune::feature_contributions
  model <- inputs$model
  train <- inputs$train
  rows <- inputs$rows
  is_ranger <- inherits(model, "ranger")
  if (case$prepared) {
    prepared <- if (is_ranger) {
      Kestrune::prepare_forest(model, data = train$x, y = train$y)
    } else {
      Kestrune::prepare_forest(model)
    }
    return(function() fc(prepared, newdata = rows, progress = FALSE))
  }
  if (case$mode == "oob") {
    if (is_ranger) {
      return(function() fc(model, data = train$x, y = train$y,
                           progress = FALSE))
    }
    return(function() fc(model, data = train$x, progress = FALSE))
  }
  if (is_ranger) {
    return(function() fc(model, data = train$x, newdata = rows, y = train$y,
                         progress = FALSE))
  }
  function() fc(model, newdata = rows, progress = FALSE)
}

# The model's own predict() on the explained rows (out of bag: the training
# rows, with every tree); ranger on `threads` threads.
predict_call <- function(inputs, threads = 1L) {
  model <- inputs$model
  rows <- inputs$rows
  if (inherits(model, "ranger")) {
    return(function() {
      stats::predict(model, data = rows, num.threads = threads)$predictions
    })
  }
  if (inherits(model, "randomForest") && model$type == "classification") {
    return(function() stats::predict(model, rows, type = "prob"))
  }
  function() stats::predict(model, rows)
}

# Runs `fun` under `workers` multisession workers (1: sequential) and the
# given options. A first run loads code and starts the workers and is not
# timed; then bench::mark() times as many runs as fit the call's length.
# Returns the median seconds, the number of timed runs and the first run's
# value.
time_call <- function(fun, workers = 1L, opts = list()) {
  old <- options(opts)
  on.exit(options(old), add = TRUE)
  if (workers > 1L) {
    old_plan <- future::plan(future::multisession, workers = workers)
    on.exit(future::plan(old_plan), add = TRUE)
  }
  first <- system.time(value <- fun(), gcFirst = TRUE)[["elapsed"]]
  runs <- if (first < 0.05) 20L else if (first < 0.5) 5L else
    if (first < 3) 3L else 2L
  marked <- bench::mark(fun(), iterations = runs, check = FALSE,
                        memory = FALSE, filter_gc = FALSE)
  times <- as.numeric(marked$time[[1]])
  list(seconds = stats::median(times), runs = length(times), value = value)
}

# Largest absolute difference between a result's prediction and the model's
# own (out of bag: randomForest's model$predicted, ranger's
# model$predictions), or NA when there is nothing to compare.
prediction_gap <- function(result, inputs, mode, predicted = NULL) {
  if (mode == "oob") {
    predicted <- if (inherits(inputs$model, "ranger")) {
      inputs$model$predictions
    } else {
      inputs$model$predicted
    }
  }
  if (is.null(predicted) || !inherits(result, "feature_contributions")) {
    return(NA_real_)
  }
  got <- as.matrix(result$prediction)
  want <- as.matrix(predicted)
  if (!is.null(colnames(got)) && !is.null(colnames(want))) {
    want <- want[, colnames(got), drop = FALSE]
  }
  max(abs(unname(got) - unname(want)))
}

# Where the time of one call goes: Rprof samples inside .Call() are the
# native engine (with its argument conversion), the rest is the R layer.
engine_split <- function(fun) {
  file <- tempfile(fileext = ".prof")
  on.exit(unlink(file), add = TRUE)
  utils::Rprof(file, interval = 0.005)
  invisible(fun())
  utils::Rprof(NULL)
  prof <- utils::summaryRprof(file)
  self <- prof$by.self
  engine <- sum(self[rownames(self) == "\".Call\"", "self.time"])
  others <- self[rownames(self) != "\".Call\"", , drop = FALSE]
  top <- utils::head(others[order(-others$self.time), , drop = FALSE], 3L)
  list(sampled = prof$sampling.time, engine = engine,
       r_layer = prof$sampling.time - engine,
       top = paste(sprintf("%s %.2f s", gsub("\"", "", rownames(top)),
                           top$self.time), collapse = ", "))
}

# ---------------------------------------------------------------------------
# Peak memory beyond the inputs

# Runs in a fresh R process (callr): loads the packages, the model (or,
# with job$prepared, the prepared forest saved in job$forest), its training
# rows and the new rows; with job$call, explains the new rows once. Returns
# the process's peak resident size (VmHWM) and, after the call, the size of
# the prepared forest.
memory_child <- function(job) {
  status_bytes <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  suppressPackageStartupMessages({
    loadNamespace(job$package)
    loadNamespace("Kestrune")
  })
  model <- readRDS(if (isTRUE(job$prepared)) job$forest else job$model)
  train <- readRDS(job$train)
  y <- if (job$response == "probability") train$cls else train$y
  rows <- readRDS(job$rows)
  is_ranger <- job$package == "ranger"
  invisible(gc(full = TRUE))
  if (!job$call) return(list(peak = status_bytes("VmHWM")))
  if (isTRUE(job$prepared)) {
    value <- Kestrune::feature_contributions(model, newdata = rows,
                                             progress = FALSE)
    return(list(peak = status_bytes("VmHWM"),
                prepared = as.numeric(utils::object.size(model))))
  }
  value <- if (is_ranger) {
    Kestrune::feature_contributions(model, data = train$x, newdata = rows,
                                    y = y, progress = FALSE)
  } else {
    Kestrune::feature_contributions(model, newdata = rows, progress = FALSE)
  }
  peak <- status_bytes("VmHWM")
  rm(value)
  prepared <- tryCatch({
    pf <- if (is_ranger) {
      Kestrune::prepare_forest(model, data = train$x, y = y)
    } else {
      Kestrune::prepare_forest(model)
    }
    as.numeric(utils::object.size(pf))
  }, error = function(e) NA_real_)
  list(peak = peak, prepared = prepared)
}

# Peak resident size of a child that makes the call minus that of a child
# that only loads the same model and rows, with the sizes the target is
# measured in (bytes).
memory_beyond_inputs <- function(case, inputs) {
  job <- c(inputs$paths, package = inputs$spec$package,
           response = inputs$spec$response, prepared = case$prepared)
  if (case$prepared) {
    # the prepared forest is an input, saved once next to the model
    job$forest <- sub("\\.rds$", "-prepared.rds", inputs$paths$model)
    model <- inputs$model
    saveRDS(if (inherits(model, "ranger")) {
      Kestrune::prepare_forest(model, data = inputs$train$x,
                               y = inputs$train$y)
    } else {
      Kestrune::prepare_forest(model)
    }, job$forest, compress = FALSE)
  }
  loaded <- callr::r(memory_child, list(c(job, call = FALSE)))
  called <- callr::r(memory_child, list(c(job, call = TRUE)))
  outputs <- if (inputs$spec$response == "probability") 3L else 1L
  list(beyond = called$peak - loaded$peak, loaded = loaded$peak,
       prepared = called$prepared,
       result = case$rows * ncol(inputs$train$x) * outputs * 8)
}
