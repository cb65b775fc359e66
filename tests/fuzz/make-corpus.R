# Writes the hand-made regression cases of tests/fuzz/corpus/ (the "kept-"
# files). Run from the package root: Rscript tests/fuzz/make-corpus.R
# Cases found by the fuzz driver are saved next to them under their own
# names and are never rewritten by this script.
#
# A case may carry `expect`: the message of the R error that the call must
# raise, or "ok" for a normal return. fz_run_case() reports any other ending
# as the failure "unexpected".

here <- if (file.exists("tests/fuzz/fuzz_entry.R")) "tests/fuzz" else "."
source(file.path(here, "..", "testthat", "helper-reference.R"))
source(file.path(here, "fuzz_entry.R"))
out_dir <- file.path(here, "corpus")
dir.create(out_dir, showWarnings = FALSE)

oob <- "index out of bounds"

# A fixed small forest: 6 rows, 2 variables (threshold, categorical with
# 3 levels), 2 trees of 3 nodes.
base <- function(recompute = TRUE) {
  x <- cbind(c(1, 2, 3, 4, 5, 6), c(0, 1, 2, 0, 1, 2))
  tab <- function(v1, v2) matrix(c(v1, v2), ncol = 2L)
  bag <- cbind(c(2L, 0L, 1L, 0L, 1L, 2L), c(0L, 1L, 3L, 0L, 2L, 0L))
  list(
    n_vars = 2L, n_obs = 6L, n_trees = 2L, recompute_node_values = recompute,
    features = x, response = c(1, 3, 2, 5, 4, 6),
    left_child = tab(c(1L, 0L, 0L), c(1L, 0L, 0L)),
    right_child = tab(c(2L, 0L, 0L), c(2L, 0L, 0L)),
    node_kind = tab(c(-3L, -1L, -1L), c(-3L, -1L, -1L)),
    split_point = tab(c(3.5, 0, 0), c(5, 0, 0)),    # tree 2: levels 0 and 2 go left
    node_value = tab(c(3.5, 2, 5), c(3.5, 4, 3)),
    split_var = tab(c(0L, 0L, 0L), c(1L, 0L, 0L)),
    bag_counts = bag,
    category_counts = c(1L, 3L),
    oob_tree_counts = as.integer(rowSums(bag == 0L)),
    contributions = matrix(0, 6L, 2L)
  )
}
chain <- function(depth, n_obs = 1L) {
  chain_args(depth, values = rep(c(0.5, -1.25, 2), length.out = 2L * depth + 1L),
             n_obs = n_obs)
}
with <- function(a, ...) { ch <- list(...); for (n in names(ch)) a[n] <- list(ch[[n]]); a }
set <- function(a, name, i, j, value) { a[[name]][i, j] <- value; a }

cases <- list(
  valid_threshold_and_category = list(args = base(TRUE), valid = TRUE, expect = "ok"),
  valid_stored_values = list(args = base(FALSE), valid = TRUE, expect = "ok"),
  # two children of one node lead to the same node: no cycle, still a result
  valid_shared_child = list(args = set(set(base(FALSE), "left_child", 1L, 1L, 2L),
                                       "right_child", 1L, 1L, 2L),
                            valid = TRUE, expect = "ok"),
  valid_chain_200000 = list(args = chain(200000L), valid = TRUE, expect = "ok"),
  root_self_loop = list(args = set(set(base(), "left_child", 1L, 1L, 0L),
                                   "right_child", 1L, 1L, 0L), expect = oob),
  two_node_cycle = list(args = set(set(set(base(), "node_kind", 2L, 1L, -3L),
                                       "left_child", 2L, 1L, 0L),
                                   "right_child", 2L, 1L, 0L), expect = oob),
  chain_back_to_root = list(args = {
    # the end of the chain (node 1000) becomes a split node back to the root
    a <- chain(1000L, 3L); a$node_kind[1001L, 1L] <- -3L; a
  }, expect = oob),
  child_minus_one = list(args = set(base(), "left_child", 1L, 1L, -1L), expect = oob),
  child_na = list(args = set(base(), "right_child", 1L, 1L, NA_integer_), expect = oob),
  child_past_rows = list(args = set(base(), "left_child", 1L, 1L, 3L), expect = oob),
  child_imax = list(args = set(base(), "left_child", 1L, 1L, fz_imax), expect = oob),
  split_var_minus_one = list(args = set(base(), "split_var", 1L, 1L, -1L), expect = oob),
  split_var_n_vars = list(args = set(base(), "split_var", 1L, 2L, 2L), expect = oob),
  split_var_na = list(args = set(base(), "split_var", 1L, 1L, NA_integer_), expect = oob),
  bag_counts_sum_wraps = list(args = {
    a <- base(); a$bag_counts[, 1L] <- c(fz_imax, fz_imax, 2L, 0L, 0L, 0L); a
  }, expect = oob),
  bag_count_imax = list(args = set(base(), "bag_counts", 1L, 1L, fz_imax), expect = oob),
  bag_counts_one_too_many = list(args = set(base(), "bag_counts", 1L, 1L, 3L), expect = oob),
  bag_count_na_stored_values = list(args = set(base(FALSE), "bag_counts", 2L, 1L, NA_integer_)),
  n_obs_imax = list(args = with(base(), n_obs = fz_imax), expect = oob),
  n_vars_imax = list(args = with(base(), n_vars = fz_imax), expect = oob),
  n_trees_imax = list(args = with(base(), n_trees = fz_imax), expect = oob),
  n_trees_imax_no_rows = list(args = with(base(), n_obs = 0L, n_trees = fz_imax)),
  n_obs_negative = list(args = with(base(), n_obs = -5L), expect = "ok"),
  n_obs_na = list(args = with(base(), n_obs = NA_integer_), expect = "ok"),
  n_obs_double_huge_warn2 = list(args = with(base(), n_obs = 1e10), opts = list(warn = 2)),
  n_obs_complex_warn2 = list(args = with(base(), n_obs = 6 + 1i), opts = list(warn = 2)),
  contributions_no_rows = list(args = with(base(), contributions = matrix(0, 0L, 2L)), expect = oob),
  features_one_column = list(args = with(base(), features = base()$features[, 1L, drop = FALSE]), expect = oob),
  features_empty = list(args = with(base(), features = matrix(0, 0L, 0L)), expect = oob),
  response_short = list(args = with(base(), response = c(1, 2)), expect = oob),
  oob_counts_empty = list(args = with(base(), oob_tree_counts = integer(0)), expect = oob),
  category_counts_short = list(args = with(base(), category_counts = 1L), expect = oob),
  node_tables_one_column = list(args = with(base(FALSE), node_value = base()$node_value[, 1L, drop = FALSE]), expect = oob),
  root_split_one_row_tables = list(args = {
    a <- base(FALSE)
    for (n in c("left_child", "right_child", "node_kind", "split_point", "node_value", "split_var")) {
      a[[n]] <- a[[n]][1L, , drop = FALSE]
    }
    a
  }, expect = oob),
  all_null = list(args = stats::setNames(rep(list(NULL), 16L), engine_arg_names),
                  expect = "not compatible with requested type"),
  contributions_vector = list(args = with(base(), contributions = numeric(12), n_vars = 1:2),
                              expect = "not a matrix"),
  features_character = list(args = with(base(), features = matrix("a", 6, 2)),
                            expect = "not compatible with requested type"),
  features_data_frame = list(args = with(base(), features = as.data.frame(base()$features)),
                             expect = "not compatible with requested type"),
  flag_length_zero = list(args = with(base(), recompute_node_values = logical(0)),
                          expect = "expecting a single value"),
  array3_bag_counts = list(args = with(base(), bag_counts = array(base()$bag_counts, c(6L, 2L, 1L))),
                           expect = "not a matrix"),
  contributions_is_features = list(args = {
    a <- base(FALSE); a$contributions <- a$features; a
  }),
  nan_everywhere = list(args = {
    a <- base(TRUE); a$features[] <- NaN; a$response[] <- NaN; a$split_point[] <- NaN; a
  }, valid = TRUE, expect = "ok"),
  category_point_extremes = list(args = {
    a <- base(FALSE); a$split_point[1L, 2L] <- 2^31; a$features[, 2L] <- c(-1, 31, 2^31, NaN, 1e300, -0)
    a
  }, valid = TRUE, expect = "ok"),
  category_counts_na = list(args = with(base(FALSE), category_counts = c(NA_integer_, NA_integer_)),
                            valid = TRUE, expect = "ok"),
  oob_counts_zero_and_negative = list(args = with(base(FALSE), oob_tree_counts = c(0L, -1L, NA, 0L, 1L, 2L)),
                                      valid = TRUE, expect = "ok")
)

for (nm in names(cases)) {
  cs <- cases[[nm]]
  case <- list(args = cs$args, opts = if (is.null(cs$opts)) list() else cs$opts,
               valid = isTRUE(cs$valid), muts = "hand-made", origin = nm,
               expect = cs$expect)
  saveRDS(case, file.path(out_dir, paste0("kept-", gsub("_", "-", nm), ".rds")),
          compress = "xz")
}
cat(length(cases), "cases written to", out_dir, "\n")
