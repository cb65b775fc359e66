# The threads of the native walk. A user-facing function takes
# `num.threads` as ranger does: NULL for the default, 0 for every core of
# the machine, else that many threads. The default is, in this order, the
# environment variable R_KESTRUNE_NUM_THREADS, `options(kestrune.num.threads
# = )`, `options(Ncpus = )`, else 2 (ranger reads R_RANGER_NUM_THREADS,
# `ranger.num.threads` and `Ncpus` the same way, checked on ranger 0.18.0).
# The function runs its work under with_threads(), and every walk below
# it takes engine_threads(): no argument is passed down.

thread_store <- new.env(parent = emptyenv())

# `code` run with engine_threads() giving the threads `num.threads` asks
# for; `fun` is the function the user called.
with_threads <- function(num.threads, fun, code) {
  count <- thread_count(num.threads, fun)
  old <- thread_store$count
  thread_store$count <- count
  on.exit(thread_store$count <- old)
  code
}

# The threads of the walks of the running call: those with_threads() set,
# or the default.
engine_threads <- function() {
  count <- thread_store$count
  if (is.null(count)) thread_count(NULL, "feature_contributions") else count
}

# The threads that `num.threads` asks for, as one positive integer.
thread_count <- function(num.threads, fun) {
  where <- "`num.threads`"
  if (is.null(num.threads)) {
    from_env <- Sys.getenv("R_KESTRUNE_NUM_THREADS", "")
    if (nzchar(from_env)) {
      where <- "the environment variable R_KESTRUNE_NUM_THREADS"
      num.threads <- suppressWarnings(as.numeric(from_env))
    } else if (!is.null(getOption("kestrune.num.threads"))) {
      where <- "`options(kestrune.num.threads)`"
      num.threads <- getOption("kestrune.num.threads")
    } else if (!is.null(getOption("Ncpus"))) {
      where <- "`options(Ncpus)`"
      num.threads <- getOption("Ncpus")
    } else {
      return(2L)
    }
  }
  if (!is.numeric(num.threads) || length(num.threads) != 1L ||
      is.na(num.threads) || num.threads < 0 ||
      num.threads != round(num.threads) || num.threads > 1024) {
    kestrune_stop(fun, where, " must be one whole number from 0 to 1024 ",
                  "(0 for every core of the machine).")
  }
  if (num.threads == 0) return(max(1L, machine_cores()))
  as.integer(num.threads)
}
