# Progress of a preparation: one cli bar, "Preparing the forest", for a
# call that prepares a forest (prepare_forest(), or a call on a fitted
# model), shown as the bar of the walk is (after cli's
# `cli.progress_show_after`, two seconds by default). The long loops of a
# preparation, tree after tree, say how many steps they will take
# (preparation_steps()) and take them (preparation_step()); the bar's
# total grows as they come. Outside a preparation, or with progress off,
# both do nothing.

preparation_state <- new.env(parent = emptyenv())

# Runs `code` as a preparation, with its bar when `show` is TRUE. A
# preparation inside another one (never the case today) adds to its bar.
with_preparation_progress <- function(show, code) {
  if (!isTRUE(show) || !is.null(preparation_state$bar)) return(code)
  # One step is kept back until the end: cli closes a bar that reaches
  # its total, and later loops still add to it.
  preparation_state$bar <- cli::cli_progress_bar(
    "Preparing the forest", total = 1L, clear = TRUE, .auto_close = FALSE)
  preparation_state$total <- 1L
  preparation_state$current <- 0L
  on.exit({
    bar <- preparation_state$bar
    preparation_state$bar <- NULL
    try(cli::cli_progress_done(id = bar), silent = TRUE)
  }, add = TRUE)
  code
}

# A loop of the preparation that will take `n` steps.
preparation_steps <- function(n) {
  bar <- preparation_state$bar
  if (is.null(bar)) return(invisible())
  preparation_state$total <- preparation_state$total + as.integer(n)
  cli::cli_progress_update(id = bar, inc = 0L,
                           total = preparation_state$total)
  invisible()
}

# One step of such a loop taken (never the step kept back).
preparation_step <- function() {
  bar <- preparation_state$bar
  if (is.null(bar) ||
      preparation_state$current + 1L >= preparation_state$total) {
    return(invisible())
  }
  preparation_state$current <- preparation_state$current + 1L
  cli::cli_progress_update(id = bar)
  invisible()
}
