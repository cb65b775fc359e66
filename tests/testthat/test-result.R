test_that("the result holds named contributions, baselines and predictions", {
  fc <- regression_result()
  expect_s3_class(fc, "feature_contributions")
  expect_named(fc, c("contributions", "baseline", "prediction", "x", "oob",
                     "model_type", "forest"))
  expect_identical(dimnames(fc$contributions),
                   list(c("w", "x", "y", "z"), c("size", "colour", "age")))
  expect_identical(fc$prediction, c(w = 7.25, x = 8.25, y = 10, z = 17))
  expect_identical(fc$model_type, "regression")

  fc <- classification_result()
  expect_identical(dimnames(fc$contributions),
                   list(c("r1", "r2", "r3"), c("p", "q"), c("yes", "no")))
  expect_equal(fc$prediction,
               rbind(r1 = c(yes = 0.65, no = 0.35), r2 = c(0.3, 0.7),
                     r3 = c(0.05, 0.95)))
  expect_equal(unname(rowSums(fc$prediction)), c(1, 1, 1))
})

test_that("summary() ranks predictors by mean absolute contribution", {
  fc <- regression_result()
  s <- summary(fc)
  expect_s3_class(s, "summary.feature_contributions")
  expect_identical(s$variable, c("age", "size", "colour"))
  expect_equal(s$mean_abs, c(2, 1.625, 0.25))
  expect_equal(s$sd, unname(apply(fc$contributions, 2, sd)[c(3, 1, 2)]))
  expect_equal(s$max, c(4, 3, 0.25))

  s <- summary(classification_result())
  expect_identical(s$class, c("yes", "yes", "no", "no"))
  expect_identical(s$variable, c("p", "q", "p", "q"))
  expect_equal(s$mean_abs, c(0.2, 0.1 / 3, 0.2, 0.1 / 3))
})

test_that("summary() takes the classes or times to summarise and refuses other arguments", {
  cl <- classification_result()
  # the classification result's outputs as times 2.5 and 10 of a survival
  # forest's cumulative hazard
  sv <- new_feature_contributions(cl$contributions, cl$baseline, cl$x, oob = FALSE,
                                  classes = c("2.5", "10"),
                                  survival = list(output = "chf", times = c(2.5, 10)))
  whole <- function(s) as.data.frame(unclass(s), stringsAsFactors = FALSE)
  # each output picked by label, number or time is that output's part of
  # the whole summary, in the order asked for
  picks <- list(
    list(cl, list(class = "no"), "no"), list(cl, list(class = 2), "no"),
    list(cl, list(class = c("no", "yes")), c("no", "yes")),
    list(cl, list(class = 1:2), c("yes", "no")),
    list(sv, list(time = 10), "10"), list(sv, list(time = "2.5"), "2.5"),
    list(sv, list(time = c(10, 2.5)), c("10", "2.5")))
  for (pick in picks) {
    all <- whole(summary(pick[[1]]))
    column <- names(all)[2]
    s <- do.call(summary, c(list(pick[[1]]), pick[[2]]))
    expected <- do.call(rbind, lapply(pick[[3]], function(k) all[all[[column]] == k, ]))
    row.names(expected) <- NULL
    expect_identical(whole(s), expected, label = deparse(pick[[2]]))
  }
  expect_identical(names(whole(summary(sv)))[1:3], c("variable", "time", "mean_abs"))
  expect_identical(summary(sv)$time, c("2.5", "2.5", "10", "10"))
  # the statistics come from that output's own contributions
  s <- summary(cl, class = "no")
  expect_equal(s$mean[s$variable == "p"], mean(cl$contributions[, "p", "no"]))
  fc <- regression_result()
  expect_identical(summary(fc, class = NULL), summary(fc))
  cases <- list(
    list(quote(summary(cl, class = "nope")),
         "summary: `class` must be one of yes, no, or its numbers 1 to 2."),
    list(quote(summary(cl, class = c(1, 3))),
         "summary: `class` must be one of yes, no, or its numbers 1 to 2."),
    list(quote(summary(cl, class = character(0))),
         "summary: `class` must be one of yes, no, or its numbers 1 to 2."),
    list(quote(summary(fc, class = "yes")),
         "summary: `class` applies only to classification."),
    list(quote(summary(cl, time = 1)),
         "summary: `time` applies only to results of survival forests."),
    list(quote(summary(sv, class = "10")),
         "summary: `class` applies only to classification; pick a time with `time =`."),
    list(quote(summary(sv, time = 3)),
         "summary: `time` must be one of the result's times: 2.5, 10."),
    list(quote(summary(cl, clas = "no")),
         "summary: unknown argument `clas`; see ?summary.feature_contributions for the arguments it takes."),
    list(quote(summary(cl, "no")),
         "summary: unknown argument (unnamed argument 1); see ?summary.feature_contributions for the arguments it takes.")
  )
  expect_messages(cases, whole = TRUE)
})

test_that("as.matrix() returns one output's matrix or all side by side", {
  fc <- regression_result()
  expect_identical(as.matrix(fc), fc$contributions)
  expect_error(as.matrix(fc, class = "yes"),
               "as.matrix: `class` applies only to classification.",
               fixed = TRUE)
  fc <- classification_result()
  expect_identical(as.matrix(fc, class = "no"), fc$contributions[, , "no"])
  expect_identical(as.matrix(fc, class = 1), fc$contributions[, , "yes"])
  wide <- as.matrix(fc)
  expect_identical(colnames(wide), c("yes:p", "yes:q", "no:p", "no:q"))
  expect_identical(wide[, "no:q"], fc$contributions[, "q", "no"])
  expect_error(as.matrix(fc, class = "maybe"),
               "as.matrix: `class` must be one of yes, no, or its numbers 1 to 2.",
               fixed = TRUE)
})

test_that("as.data.frame() gives one row per observation and predictor", {
  fc <- regression_result()
  long <- as.data.frame(fc)
  expect_named(long, c("row", "variable", "value", "level", "contribution"))
  expect_identical(nrow(long), 12L)
  for (i in seq_len(nrow(long))) {
    row <- long$row[i]
    var <- as.character(long$variable[i])
    expect_identical(long$contribution[i], fc$contributions[row, var])
    expect_identical(long$value[i], as.double(fc$x[row, var]))
    expect_identical(long$level[i],
                     if (var == "colour") as.character(fc$x[row, var]) else
                       NA_character_)
  }
  expect_identical(levels(long$variable), c("size", "colour", "age"))

  fc <- classification_result()
  long <- as.data.frame(fc)
  expect_named(long, c("row", "class", "variable", "value", "contribution"))
  expect_identical(nrow(long), 12L)
  for (i in seq_len(nrow(long))) {
    cell <- fc$contributions[long$row[i], as.character(long$variable[i]),
                             as.character(long$class[i])]
    expect_identical(long$contribution[i], cell)
    expect_identical(long$value[i],
                     fc$x[long$row[i], as.character(long$variable[i])])
  }
})

test_that("printed output", {
  na_rows <- regression_result()
  na_rows$contributions[2, ] <- NA
  na_rows$baseline[2] <- NA
  na_rows$prediction[2] <- NA
  expect_snapshot({
    regression_result()
    summary(regression_result())
    classification_result()
    summary(classification_result())
    print(regression_result(), n = 1, digits = 2)
    na_rows
  })
})

# The parts of a result, each subset by hand, for comparison with `[`.
parts_of <- function(fc, rows, classes = NULL) {
  if (fc$model_type == "regression") {
    return(list(contributions = unname(fc$contributions[rows, , drop = FALSE]),
                baseline = unname(fc$baseline[rows]),
                prediction = unname(fc$prediction[rows]),
                x = fc$x[rows, , drop = FALSE]))
  }
  if (length(classes) == 1L) {
    # one class kept: shaped as regression
    return(list(contributions = matrix(fc$contributions[rows, , classes],
                                       length(rows)),
                baseline = unname(fc$baseline[rows, classes]),
                prediction = unname(fc$prediction[rows, classes]),
                x = fc$x[rows, , drop = FALSE]))
  }
  list(contributions = unname(fc$contributions[rows, , classes, drop = FALSE]),
       baseline = unname(fc$baseline[rows, classes, drop = FALSE]),
       prediction = unname(fc$prediction[rows, classes, drop = FALSE]),
       x = fc$x[rows, , drop = FALSE])
}

expect_parts <- function(sub, fc, rows, classes = NULL) {
  want <- parts_of(fc, rows, classes)
  for (part in c("contributions", "baseline", "prediction")) {
    expect_identical(unname(sub[[part]]), want[[part]])
  }
  expect_identical(unname(as.matrix(sub$x)), unname(as.matrix(want$x)))
  expect_identical(row.names(sub$x), row.names(want$x))
  expect_identical(sub$oob, fc$oob)
  expect_identical(sub$forest, fc$forest)
}

test_that("`[` keeps rows and classes together with every part", {
  fc <- regression_result()
  cases <- list(list(2:3, 2:3), list(-1, 2:4), list(c("z", "w"), c(4, 1)),
                list(c(TRUE, FALSE, TRUE, FALSE), c(1, 3)), list(4, 4))
  for (case in cases) {
    sub <- fc[case[[1]], ]
    expect_s3_class(sub, "feature_contributions")
    expect_parts(sub, fc, case[[2]])
    expect_identical(dimnames(sub)[[1]], row.names(fc$x)[case[[2]]])
    expect_equal(sub$prediction, sub$baseline + rowSums(sub$contributions))
  }
  expect_identical(fc[, ]$contributions, fc$contributions)

  fc <- classification_result()
  sub <- fc[c(3, 1), , "no"]
  expect_parts(sub, fc, c(3, 1), "no")
  expect_identical(dim(sub), c(2L, 2L, 1L))
  expect_identical(dimnames(sub)[[3]], "no")
  expect_identical(fc[, , 2:1]$baseline, fc$baseline[, 2:1])
  expect_parts(fc[2, ], fc, 2, c("yes", "no"))
})

test_that("dim(), dimnames(), head() and tail() read the result as a table", {
  fc <- regression_result()
  expect_identical(dim(fc), c(4L, 3L))
  expect_identical(c(nrow(fc), ncol(fc)), c(4L, 3L))
  expect_identical(dimnames(fc), list(c("w", "x", "y", "z"),
                                      c("size", "colour", "age")))
  expect_parts(head(fc, 2), fc, 1:2)
  expect_parts(head(fc, -3), fc, 1)
  expect_parts(tail(fc, 1), fc, 4)
  expect_identical(dim(classification_result()), c(3L, 2L, 2L))
  expect_parts(tail(classification_result(), 2), classification_result(), 2:3,
               c("yes", "no"))
})

test_that("automatic row names stay compact through subsets", {
  x <- data.frame(a = c(1, 2, 3), b = c(0, 1, 0))
  fc <- new_feature_contributions(cbind(c(1, 2, 3), c(0, 0, 1)),
                                  c(5, 5, 5), x, oob = TRUE)
  expect_null(dimnames(fc)[[1]])
  expect_null(names(fc$baseline))
  expect_null(names(fc$prediction))
  expect_lt(.row_names_info(fc$x), 0L)
  expect_identical(fc$prediction, c(6, 7, 9))
  # the first rows are automatic again; others keep their row numbers
  expect_lt(.row_names_info(head(fc, 2)$x), 0L)
  expect_null(dimnames(head(fc, 2))[[1]])
  expect_identical(dimnames(fc[c(3, 1), ])[[1]], c("3", "1"))
  expect_identical(dimnames(fc[c("3", "1"), ])[[1]], c("3", "1"))
  expect_identical(as.data.frame(fc)$row, rep(1:3, 2))
  # row names 1..n set explicitly (structure(), rbind() of data frames) and
  # spelt out as text are stored as automatic
  spelt <- list(x, x)
  attr(spelt[[1]], "row.names") <- 1:3
  row.names(spelt[[2]]) <- c("1", "2", "3")
  for (rows in spelt) {
    expect_gt(.row_names_info(rows), 0L)
    fc <- new_feature_contributions(cbind(c(1, 2, 3), c(0, 0, 1)),
                                    c(5, 5, 5), rows, oob = TRUE)
    expect_null(dimnames(fc)[[1]])
    expect_lt(.row_names_info(fc$x), 0L)
  }
})

test_that("a contributions matrix in its final shape is kept, not copied", {
  x <- data.frame(a = c(1, 2), b = c(3, 4))
  m <- matrix(c(1, 2, 3, 4), 2, dimnames = list(NULL, c("a", "b")))
  address <- function(v) utils::capture.output(.Internal(inspect(v)))[1]
  fc <- new_feature_contributions(m, c(0, 0), x, oob = FALSE)
  expect_identical(sub(" .*", "", address(fc$contributions)),
                   sub(" .*", "", address(m)))
})

test_that("bad indices stop with a message", {
  fc <- regression_result()
  cases <- list(
    list(quote(fc[1]), "`[`: index rows with `x[i, ]`, not `x[i]`."),
    list(quote(fc[1, 2]), "`[`: predictors cannot be left out"),
    list(quote(fc[5, ]), "`[`: row numbers must lie in 1..4."),
    list(quote(fc[c(-1, 2), ]), "`[`: row numbers mix positive and negative numbers"),
    list(quote(fc[NA_integer_, ]), "`[`: the row index has missing values."),
    list(quote(fc[c(TRUE, FALSE), ]),
         "`[`: a logical row index must have one value per row (4), not 2."),
    list(quote(fc["v", ]), "`[`: no rows are named `v`."),
    list(quote(fc[list(1), ]), "`[`: rows are picked by number, name or a"),
    list(quote(fc[1, , 1]),
         "`[`: a third index (classes or times) applies only to classification and survival results."),
    list(quote(classification_result()[1, , "maybe"]),
         "`[`: the class index must name classes of the result (yes, no) or give their numbers 1 to 2.")
  )
  expect_messages(cases)
})

# Results of one hand-made forest, fingerprinted.
fingerprinted <- function(fc, forest = "forest-1") {
  fc$forest <- forest
  fc
}

test_that("rbind() stacks results of the same forest", {
  fc <- fingerprinted(regression_result())
  both <- rbind(fc[1:2, ], fc[3:4, ])
  expect_identical(both$contributions, fc$contributions)
  expect_identical(both$prediction, fc$prediction)
  expect_identical(both$x, fc$x)
  expect_identical(both$forest, fc$forest)
  twice <- rbind(fc, fc)
  expect_identical(dim(twice), c(8L, 3L))
  expect_identical(unname(twice$baseline), rep(unname(fc$baseline), 2))
  # duplicated names are made unique, as rbind() of data frames does
  expect_identical(dimnames(twice)[[1]][5:8], c("w1", "x1", "y1", "z1"))

  cl <- fingerprinted(classification_result())
  both <- rbind(cl[3, ], cl[1:2, ])
  expect_identical(both$contributions, cl$contributions[c(3, 1, 2), , ])
  expect_identical(both$baseline, cl$baseline[c(3, 1, 2), ])
  expect_identical(both$prediction, cl$prediction[c(3, 1, 2), ])
})

test_that("rbind() refuses results it cannot tell are of one forest", {
  fc <- fingerprinted(regression_result())
  cl <- fingerprinted(classification_result())
  new_mode <- fc
  new_mode$oob <- FALSE
  cases <- list(
    list(quote(rbind(fc, regression_result())),
         "rbind: a result carries no fingerprint of its forest, so it cannot be told whether the results come from the same forest."),
    list(quote(rbind(fc, fingerprinted(regression_result(), "forest-2"))),
         "rbind: the results come from different forests"),
    list(quote(rbind(fc, fingerprinted(classification_result()))),
         "rbind: the results have different columns"),
    list(quote(rbind(fc, group_contributions(fc, c(size = "s", colour = "s", age = "age")))),
         "rbind: the results have different columns (explained with different `group =`); explain the rows with the same grouping, or group the results alike."),
    list(quote(rbind(cl, cl[, , "no"])),
         "rbind: the results keep different classes; bind them before keeping some classes, or keep the same ones."),
    list(quote(rbind(fc, new_mode)),
         "rbind: the results mix out-of-bag and new-data rows"),
    list(quote(rbind(fc, as.matrix(fc))),
         "rbind: every argument must be a feature_contributions result.")
  )
  expect_messages(cases)
})

test_that("a forest's fingerprint is the same in both modes and tells forests apart", {
  skip_if_not_installed("randomForest")
  fits <- regression_fits()
  model <- fits$xy
  rows <- training_rows(model)
  prepared <- prepare_forest(model, rows)
  oob <- feature_contributions(prepared)$forest
  expect_type(oob, "character")
  # the same trees: prepared or not, with or without training rows
  expect_identical(feature_contributions(model, rows, newdata = rows[1:5, ])$forest,
                   oob)
  expect_identical(feature_contributions(prepare_forest(model),
                                         newdata = rows[1:5, ])$forest, oob)
  other <- prepare_forest(fits$xy_no_replace, training_rows(fits$xy_no_replace))
  expect_false(identical(feature_contributions(other)$forest, oob))
  # one split point moved, or one node value
  moved <- prepared
  split <- which(moved$trees$node_kind == -3L)[7]
  moved$trees$split_point[split] <- moved$trees$split_point[split] + 1e-9
  expect_false(identical(forest_fingerprint(moved), oob))
  moved <- prepared
  moved$values[[1]][2, 3] <- moved$values[[1]][2, 3] + 1e-9
  expect_false(identical(forest_fingerprint(moved), oob))
  # a forest prepared before fingerprints were kept gets one on the way
  # (sealed again: its checksum covers the fingerprint)
  prepared$fingerprint <- NULL
  prepared <- Kestrune:::seal_forest(prepared)
  expect_identical(feature_contributions(prepared, newdata = rows[1:5, ])$forest,
                   oob)
})

test_that("rbind() binds results of one prepared forest or one model", {
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  rf <- regression_fits()$xy
  rows <- training_rows(rf)
  prepared <- prepare_forest(rf, rows)
  whole <- feature_contributions(prepared, newdata = rows[1:40, ])
  parts <- rbind(feature_contributions(prepared, newdata = rows[1:15, ]),
                 feature_contributions(rf, newdata = rows[16:40, ]))
  expect_identical(parts$contributions, whole$contributions)
  expect_identical(parts$prediction, whole$prediction)
  expect_identical(parts$x, whole$x)
  oob <- feature_contributions(prepared)
  expect_identical(dim(rbind(oob[1:3, ], oob[10:12, ])), c(6L, ncol(oob)))
  expect_error(rbind(oob, whole), "rbind: the results mix out-of-bag",
               fixed = TRUE, class = "kestrune_error")

  rg <- rg_fits()[["probability partition"]]
  d <- rg_data()
  fresh <- rg_fresh()
  one <- feature_contributions(rg, d, newdata = fresh)
  two <- rbind(feature_contributions(rg, d, newdata = fresh[1:20, ]),
               feature_contributions(prepare_forest(rg, d),
                                     newdata = fresh[21:60, ]))
  expect_identical(two$contributions, one$contributions)
  expect_identical(two$baseline, one$baseline)
  expect_error(rbind(one, whole), "rbind: the results come from different forests",
               fixed = TRUE, class = "kestrune_error")
})

test_that("errors about classes name the function the user called", {
  fc <- regression_result()
  cl <- classification_result()
  cases <- list(
    list(quote(as.matrix(fc, class = 1)), "as.matrix: `class` applies only"),
    list(quote(plot(fc, type = "importance", class = "yes")),
         "plot: `class` applies only"),
    list(quote(plot(fc, type = "waterfall", row = 1, class = "yes")),
         "plot: `class` applies only"),
    list(quote(plot(cl, type = "beeswarm", class = 3)),
         "plot: `class` must be one of yes, no, or its numbers 1 to 2."),
    list(quote(plot(cl, type = "importance", class = "maybe")),
         "plot: `class` must be one of yes, no, or its numbers 1 to 2.")
  )
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    cases <- c(cases, list(
      list(quote(ggplot2::autoplot(fc, class = "yes")),
           "autoplot: `class` applies only"),
      list(quote(ggplot2::autoplot(cl, type = "waterfall", row = 1,
                                   class = "maybe")),
           "autoplot: `class` must be one of yes, no, or its numbers 1 to 2.")))
  }
  expect_messages(cases)
})

# The calls of every allocation of at least `bytes` bytes while `code` runs.
big_allocations <- function(code, bytes) {
  file <- tempfile()
  on.exit(unlink(file))
  utils::Rprofmem(file, threshold = bytes)
  force(code)
  utils::Rprofmem(NULL)
  lines <- grep("^[0-9]+ *:", readLines(file), value = TRUE)
  sub("^[0-9]+ *:", "", lines)
}

test_that("the driver makes the contributions once and the result keeps them", {
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  skip_if_not_installed("randomForest")
  skip_if_not_installed("ranger")
  withr::local_options(kestrune.rows_per_node = 0.01,
                       kestrune.cache_budget = 1)   # blocks of 1024 rows
  d <- mixed_data(3000, seed = 4)
  set.seed(3)
  rf <- randomForest::randomForest(y ~ a + f + o + k, d, ntree = 5,
                                   keep.inbag = TRUE)
  rg <- ranger::ranger(cls ~ a + f + o + k, d, num.trees = 5,
                       probability = TRUE, keep.inbag = TRUE, seed = 3)
  fresh <- fresh_rows(5000)
  cases <- list(
    "new rows" = list(prepare_forest(rf), fresh, 1),
    "out of bag" = list(prepare_forest(rf, d), NULL, 1),
    "classes, new rows" = list(prepare_forest(rg, d), fresh, 3),
    "classes, out of bag" = list(prepare_forest(rg, d), NULL, 3)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    n <- if (is.null(case[[2]])) nrow(d) else nrow(case[[2]])
    size <- n * 4 * case[[3]] * 8
    fc <- NULL
    calls <- big_allocations(
      fc <- suppressWarnings(feature_contributions(case[[1]], newdata = case[[2]],
                                                   progress = FALSE)),
      size)
    # the rows' feature matrix (as large for one output) aside, one array
    # of the result's size is made, by the executor, and kept
    made <- calls[!grepl("\"code_rows\"", calls)]
    expect_length(made, 1L)
    expect_match(made, "\"run_sequential\"", fixed = TRUE, label = name)
    expect_identical(dim(fc$contributions)[1:2], c(n, 4L))
  }
})

test_that("print() counts classes in the singular and names NA rows by their cause", {
  cl <- classification_result()
  expect_output(print(cl[, , "yes"]), "3 rows x 2 predictors x 1 class (yes)", fixed = TRUE)
  expect_output(print(cl), "x 2 classes (yes, no)", fixed = TRUE)
  # new rows left out under na.exclude are not rows never out of bag
  na_row <- cl
  na_row$baseline[2, ] <- NA
  na_row$contributions[2, , ] <- NA
  expect_output(print(na_row), "rows left out for missing values (NA, na.exclude): 1",
                fixed = TRUE)
  na_row$oob <- TRUE
  expect_output(print(na_row), "rows never out of bag (NA): 1", fixed = TRUE)
})
