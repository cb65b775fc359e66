# ranger fits grown with node.stats = TRUE: node values from the fit's own
# node statistics instead of a walk of the training rows, the same results
# as the same fit grown without them, and statistics that do not hold
# together refused.

# Pairs of fits of one seed, without and with node statistics: every
# factor mode, a 40-level factor (split over several engine columns) and a
# fit that learnt where missing values go.
node_stats_pairs <- function() {
  cached_forest("ranger node.stats pairs", function() {
    d <- rg_data()
    grow <- function(formula, data, ...) {
      lapply(c(plain = FALSE, stats = TRUE), function(stats) {
        ranger::ranger(formula, data, num.trees = 20, keep.inbag = TRUE,
                       seed = 11, num.threads = 1, node.stats = stats, ...)
      })
    }
    pairs <- list()
    for (mode in rg_modes) {
      pairs[[paste("regression", mode)]] <- c(grow(
        y ~ a + f + o + k, d, respect.unordered.factors = mode),
        list(data = d, fresh = rg_fresh()))
      pairs[[paste("probability", mode)]] <- c(grow(
        cls ~ a + f + o + k, d, respect.unordered.factors = mode,
        probability = TRUE), list(data = d, fresh = rg_fresh()))
    }
    wide <- wide_factor_data(c(1, 2, 3, 30, 33, 38))
    pairs[["regression wide factor"]] <- c(grow(
      y ~ g + a, wide, respect.unordered.factors = "partition"),
      list(data = wide, fresh = wide_factor_data(c(1, 3, 33, 38, 40), n = 50,
                                                 seed = 8)))
    holes <- d
    holes$a[seq(3, nrow(holes), by = 7)] <- NA
    pairs[["regression missing values"]] <- c(grow(
      y ~ a + f + o + k, holes, na.action = "na.learn"),
      list(data = holes, fresh = rg_fresh()))
    pairs
  })
}

test_that("node.stats fits explain as the same fits without them, and as predict()", {
  for (name in names(node_stats_pairs())) {
    pair <- node_stats_pairs()[[name]]
    fresh <- pair$fresh
    plain_new <- feature_contributions(pair$plain, pair$data, newdata = fresh)
    stats_new <- feature_contributions(pair$stats, pair$data, newdata = fresh)
    # new rows need no training rows when the fit keeps its node statistics
    bare_new <- feature_contributions(pair$stats, newdata = fresh)
    expect_identical(bare_new, stats_new, label = name)
    predicted <- predict(pair$stats, fresh, num.threads = 1)$predictions
    expect_lt(max_abs_diff(stats_new$prediction, predicted), 1e-10,
              label = name)
    plain_oob <- feature_contributions(pair$plain, pair$data)
    stats_oob <- feature_contributions(pair$stats, pair$data)
    own <- pair$stats$predictions
    seen <- !is.na(rowSums(as.matrix(own)))
    expect_lt(max_abs_diff(as.matrix(stats_oob$prediction)[seen, ],
                           as.matrix(own)[seen, ]), 1e-10, label = name)
    for (both in list(list(plain_new, stats_new), list(plain_oob, stats_oob))) {
      if (startsWith(name, "probability")) {
        # class shares from whole counts of draws: the very same numbers
        expect_identical(both[[2]]$contributions, both[[1]]$contributions,
                         label = name)
      } else {
        expect_lt(max_abs_diff(both[[2]]$contributions,
                               both[[1]]$contributions), 1e-10, label = name)
      }
    }
  }
})

test_that("node values of node.stats fits are the training draws' means, and prepared forests agree", {
  pair <- node_stats_pairs()[["regression order"]]
  ns <- asNamespace("Kestrune")
  desc <- with_caller("f", ns$describe_model(pair$stats))
  # the root of each tree holds the mean response of all its draws
  y <- pair$data$y
  roots <- vapply(pair$stats$inbag.counts, function(w) sum(w * y) / sum(w),
                  numeric(1))
  expect_lt(max(abs(desc$values[[1]][1, ] - roots)), 1e-12)
  expect_null(desc$leaf_values)
  prepared <- prepare_forest(pair$stats, pair$data)
  expect_identical(feature_contributions(prepared, newdata = pair$fresh),
                   feature_contributions(pair$stats, newdata = pair$fresh))
  expect_identical(feature_contributions(prepared)$contributions,
                   feature_contributions(pair$stats, pair$data)$contributions)
})

test_that("classification node.stats fits keep only leaf classes, so their node values still come from the rows", {
  d <- rg_data()
  fits <- lapply(c(FALSE, TRUE), function(stats) {
    ranger::ranger(cls ~ a + f + o + k, d, num.trees = 15, keep.inbag = TRUE,
                   seed = 3, num.threads = 1, node.stats = stats)
  })
  expect_null(with_caller("f", asNamespace("Kestrune")$describe_model(fits[[2]]))$values)
  expect_identical(feature_contributions(fits[[2]], d)$contributions,
                   feature_contributions(fits[[1]], d)$contributions)
  expect_error(feature_contributions(fits[[2]], newdata = d[1:5, ]),
               "`data` is missing", fixed = TRUE, class = "kestrune_error")
})

test_that("damaged node statistics are refused, and other rows are told from the training rows", {
  reg <- node_stats_pairs()[["regression partition"]]
  prob <- node_stats_pairs()[["probability ignore"]]
  split_node <- function(model, t) {
    which(model$forest$child.nodeIDs[[t]][[1]] != 0)[3]
  }
  leaf_node <- function(model, t) {
    which(model$forest$child.nodeIDs[[t]][[1]] == 0)[2]
  }
  leaves_differ <- paste0("`node.predictions` are not the leaf values at ",
                          "the leaves (as after ranger::hshrink(), whose ",
                          "shrunk leaves are not explained)")
  cases <- list(
    split_mean = list(reg$stats, function(f) {
      at <- split_node(reg$stats, 4)
      f$node.predictions[[4]][at] <- f$node.predictions[[4]][at] + 0.01
      f
    }, "a node's mean is not that of its children's draws"),
    leaf_mean = list(reg$stats, function(f) {
      at <- leaf_node(reg$stats, 2)
      f$node.predictions[[2]][at] <- f$node.predictions[[2]][at] + 0.01
      f
    }, leaves_differ),
    missing_mean = list(reg$stats, function(f) {
      f$node.predictions[[1]][1] <- NA
      f
    }, leaves_differ),
    short = list(reg$stats, function(f) {
      f$node.predictions[[3]] <- f$node.predictions[[3]][-1]
      f
    }, "`node.predictions` does not hold one number per node"),
    counts = list(reg$stats, function(f) {
      at <- split_node(reg$stats, 5)
      f$num.samples.nodes[[5]][at] <- f$num.samples.nodes[[5]][at] + 1
      f
    }, "a node's draws are not those of its children"),
    fractional = list(reg$stats, function(f) {
      f$num.samples.nodes[[1]][1] <- 0.5
      f
    }, "`num.samples.nodes` holds counts that are not whole numbers"),
    shares = list(prob$stats, function(f) {
      at <- leaf_node(prob$stats, 6)
      f$terminal.class.counts[[6]][[at]] <- c(0.3, 0.3, 0.4) + 1e-3
      f
    }, "the class shares of a leaf are not shares of its draws"),
    prob_counts = list(prob$stats, function(f) {
      at <- leaf_node(prob$stats, 2)
      f$num.samples.nodes[[2]][at] <- f$num.samples.nodes[[2]][at] + 1
      f
    }, "a node's draws are not those of its children")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    model <- case[[1]]
    model$forest <- case[[2]](model$forest)
    expect_error(feature_contributions(model, newdata = reg$fresh),
                 paste0("feature_contributions: `model` keeps node statistics ",
                        "(`node.stats = TRUE`) that are damaged: ", case[[3]],
                        "; refit the forest."),
                 fixed = TRUE, class = "kestrune_error", label = name)
  }
  # hshrink() shrinks the leaf values in place, so it works on a copy
  shrunk <- unserialize(serialize(reg$stats, NULL))
  ranger::hshrink(shrunk, lambda = 5)
  expect_error(feature_contributions(shrunk, newdata = reg$fresh),
               leaves_differ, fixed = TRUE, class = "kestrune_error")
  # the sampled leaves check the rows given against the statistics
  for (pair in list(reg, prob)) {
    other <- pair$data[rev(seq_len(nrow(pair$data))), ]
    rownames(other) <- NULL
    expect_error(feature_contributions(pair$stats, other),
                 "`data` does not hold the rows the model was fitted on",
                 fixed = TRUE, class = "kestrune_error")
  }
  off <- reg$data
  off$y <- off$y + 1
  expect_error(prepare_forest(reg$stats, off),
               "they miss the model's own leaf values", fixed = TRUE,
               class = "kestrune_error")
})
