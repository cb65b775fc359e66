# The display list of a plot drawn on a null device: one entry per graphics
# call, so panels can be counted by their plot.new() calls and the texts
# drawn can be read back.
record_plot <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  value <- force(expr)
  entries <- grDevices::recordPlot()[[1]]
  calls <- vapply(entries, function(entry) {
    routine <- entry[[2]][[1]]
    if (is.list(routine) && !is.null(routine$name)) routine$name else ""
  }, character(1))
  texts <- unlist(lapply(entries, function(entry) {
    Filter(is.character, as.list(entry[[2]])[-1])
  }))
  # boxplot() draws its boxes as polygons, plot() of points none
  panel <- cumsum(calls == "C_plot_new")
  list(value = value, panels = max(panel),
       box_panels = length(unique(panel[calls == "C_polygon"])),
       texts = texts)
}

test_that("one dependence panel per predictor, most important first", {
  fc <- regression_result()
  ranked <- names(sort(colMeans(abs(fc$contributions)), decreasing = TRUE))
  drawn <- record_plot(plot(fc))
  expect_identical(as.vector(drawn$value), ranked)
  expect_identical(drawn$panels, 3L)
  # the factor is drawn as boxes by level, the numbers as points
  expect_identical(drawn$box_panels, 1L)
  expect_true(all(c("blue", "green", "red") %in% drawn$texts))

  drawn <- record_plot(plot(fc, vars = c("size", "age")))
  expect_identical(as.vector(drawn$value), c("age", "size"))
  expect_identical(drawn$panels, 2L)
  expect_identical(drawn$box_panels, 0L)
  expect_true(any(grepl("2 of 3 predictors shown", drawn$texts, fixed = TRUE)))
  expect_identical(as.vector(record_plot(plot(fc, vars = 2))$value), "colour")
  expect_identical(as.vector(record_plot(plot(fc, max_vars = 1))$value), "age")
})

test_that("logical predictors are two groups and every factor level is named", {
  levels <- paste0("a rather long level name ", 1:14)
  x <- data.frame(flag = rep(c(TRUE, FALSE), 14),
                  f = factor(rep(levels, 2), levels = levels))
  contributions <- cbind(rep(c(1, -1), 14), seq(-1, 1, length.out = 28))
  fc <- new_feature_contributions(contributions, rep(0, 28), x, oob = TRUE)
  drawn <- record_plot(plot(fc))
  expect_identical(drawn$box_panels, 2L)
  expect_true(all(c("FALSE", "TRUE", levels) %in% drawn$texts))
})

test_that("classification pictures explain the predicted class by default", {
  fc <- classification_result()
  # predicted: r1 yes, r2 no, r3 no
  fc$contributions[, "q", "no"] <- c(5, -5, 5)
  expect_identical(as.vector(record_plot(plot(fc))$value), c("q", "p"))
  expect_identical(as.vector(record_plot(plot(fc, class = "yes"))$value),
                   c("p", "q"))
  expect_identical(as.vector(record_plot(plot(fc, class = 2))$value),
                   c("q", "p"))
  expect_true(any(grepl("probability of no", record_plot(plot(fc))$texts)))
  # every picture of the result explains the same class, also the
  # waterfall of row r1, whose own predicted class is yes
  fc <- classification_result()
  bars <- record_plot(plot(fc, type = "waterfall", row = "r1"))$value
  expect_equal(bars$end[nrow(bars)], fc$prediction["r1", "no"])
  expect_true(any(grepl("probability of no", record_plot(
    plot(fc, type = "beeswarm"))$texts)))
  expect_identical(attr(interactions(fc[rep(1:3, 4), ]), "explained"),
                   "the probability of no")
  # a one-row result explains its own predicted class
  bars <- record_plot(plot(fc["r1", ]))$value
  expect_equal(bars$end[nrow(bars)], fc$prediction["r1", "yes"])
})

test_that("dependence panels are coloured by each predictor's partner", {
  fc <- interacting_result()
  drawn <- record_plot(plot(fc))
  colour_by <- attr(drawn$value, "colour_by")
  expect_identical(colour_by[c("x3", "x4", "x2")],
                   c(x3 = "x4", x4 = "x3", x2 = "g"))
  expected <- interactions(fc)
  expect_identical(unname(colour_by[expected$predictor]), expected$partner)
  # each key names its predictor and shows its values: a number's
  # quartiles, a factor's levels
  ends <- vapply(range(fc$x$x3), format, character(1), digits = 3)
  expect_true(all(c("x3", "x4", "g", ends, levels(fc$x$g)) %in% drawn$texts))
  expect_true(any(grepl("coloured by each panel's partner", drawn$texts)))

  # one predictor for every panel, or none
  one <- record_plot(plot(fc, color_by = "x1"))
  expect_identical(unname(attr(one$value, "colour_by")), rep("x1", 5))
  # x1's panel title and axis label, and one key's title
  expect_identical(sum(one$texts == "x1"), 3L)
  none <- record_plot(plot(fc, color_by = NULL))
  expect_true(all(is.na(attr(none$value, "colour_by"))))
  expect_false(any(grepl("coloured", none$texts)))
  # too few rows to find partners: no colour
  few <- record_plot(plot(fc[1:9, ]))
  expect_true(all(is.na(attr(few$value, "colour_by"))))
})

test_that("crowded level names are turned, abbreviated, and given back in full", {
  levels <- c("Very Good", "Premium Plus", "Ideal Cut Extra", "Fair", "Good")
  x <- data.frame(cut = factor(rep(levels, 8), levels = levels),
                  size = seq_len(40))
  fc <- new_feature_contributions(cbind(seq(-1, 1, length.out = 40), 0),
                                  rep(0, 40), x, oob = TRUE)
  grDevices::pdf(NULL, width = 4, height = 4)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  graphics::par(mfrow = c(3, 3))
  drawn <- plot(fc, vars = "cut", color_by = NULL)
  short <- attr(drawn, "abbreviations")$cut
  expect_identical(names(short), levels)
  expect_true(any(short != levels))
  expect_true(all(nchar(short) <= nchar(levels)))
  texts <- unlist(lapply(grDevices::recordPlot()[[1]], function(entry) {
    Filter(is.character, as.list(entry[[2]])[-1])
  }))
  expect_true(all(short %in% texts))
  # and the full names are written under the panels
  note <- grep("^Levels shortened: ", texts, value = TRUE)
  for (k in which(short != levels)) {
    expect_match(note, paste(short[[k]], "=", levels[k]), fixed = TRUE)
  }
})

test_that("the waterfall runs from the baseline to the prediction", {
  fc <- regression_result()
  for (row in 1:4) {
    bars <- record_plot(plot(fc, type = "waterfall", row = row))$value
    expect_equal(bars$start[1], unname(fc$baseline[row]))
    expect_equal(bars$end[3], unname(fc$prediction[row]), tolerance = 1e-12)
    expect_equal(bars$end[-3], bars$start[-1])
    expect_identical(bars$contribution,
                     unname(fc$contributions[row, order(-abs(fc$contributions[row, ]))]))
  }
  # the smallest are folded into one bar
  bars <- record_plot(plot(fc, type = "waterfall", row = "w", max_vars = 2))
  expect_identical(bars$value$label, c("age = 10", "2 other predictors"))
  expect_equal(bars$value$contribution, c(-4, 1.25))
  expect_true(all(c("+1.25", "-4") %in% bars$texts))
  # a one-row result draws its waterfall by default
  expect_identical(record_plot(plot(fc["y", ]))$value$label,
                   c("size = 3.5", "colour = red", "age = 30"))
})

test_that("force bars meet at the prediction and span the baseline", {
  fc <- regression_result()
  for (rows in list(1, 2:4, c("z", "w"))) {
    segments <- record_plot(plot(fc, type = "force", row = rows))$value
    for (r in unique(segments$row)) {
      mine <- segments[segments$row == r, ]
      prediction <- unname(fc$prediction[r])
      up <- mine[mine$contribution > 0, ]
      down <- mine[mine$contribution < 0, ]
      # each side is laid end to end, largest next to the prediction
      expect_equal(max(c(up$end, prediction)), prediction)
      expect_equal(min(c(down$start, prediction)), prediction)
      expect_equal(up$end - up$start, up$contribution)
      expect_equal(down$end - down$start, -down$contribution)
      expect_false(is.unsorted(rev(abs(up$contribution))))
      expect_equal(up$end[-1], up$start[-nrow(up)])
      expect_equal(down$start[-1], down$end[-nrow(down)])
      # from the left end, the whole bar nets out to the baseline
      left <- min(c(up$start, prediction))
      expect_equal(prediction - left - sum(-down$contribution),
                   sum(mine$contribution))
      expect_equal(left + sum(-down$contribution), unname(fc$baseline[r]))
    }
    expect_setequal(unique(segments$row), if (is.numeric(rows))
      dimnames(fc)[[1]][rows] else rows)
  }
  drawn <- record_plot(plot(fc, type = "force", row = "z"))
  expect_true(all(c("prediction 17", "baseline 10") %in% drawn$texts))
  expect_true("age = 40\n+4" %in% drawn$texts)
  cl <- classification_result()
  drawn <- record_plot(plot(cl, type = "force", row = 1:3))
  expect_true(any(grepl("probability of no", drawn$texts)))
  expect_equal(sum(drawn$value$contribution[drawn$value$row == "r1"]),
               sum(cl$contributions["r1", , "no"]))
})

test_that("the interaction picture shows a predictor over its and its partner's value", {
  fc <- interacting_result()
  # a numeric partner: points at both values, coloured by the contribution
  drawn <- record_plot(plot(fc, type = "interaction", vars = "x3"))
  points <- drawn$value
  expect_equal(points$x, fc$x$x3)
  expect_equal(points$y, fc$x$x4)
  expect_equal(points$contribution, unname(fc$contributions[, "x3"]))
  top <- max(abs(fc$contributions[, "x3"]))
  reddest <- points$colour[which.max(points$contribution)]
  bluest <- points$colour[which.min(points$contribution)]
  expect_gt(grDevices::col2rgb(reddest)[1], grDevices::col2rgb(reddest)[3])
  expect_gt(grDevices::col2rgb(bluest)[3], grDevices::col2rgb(bluest)[1])
  expect_true(all(c("contribution", format(top, digits = 2)) %in% drawn$texts))
  expect_true(any(grepl("by x3 and x4", drawn$texts)))

  # a factor partner: points by level, with the mean contribution of each
  # level over bins of x2; x2 counts only where g is high
  picture <- with_caller("plot", interaction_of(fc, c("x2", "g"), NULL))
  expect_identical(picture$style, "levels")
  lines <- picture$lines
  expect_identical(levels(lines$level), levels(fc$x$g))
  expect_equal(lines$y[lines$level != "high"], rep(0, sum(lines$level != "high")))
  expect_equal(lines$y[lines$level == "high"], lines$x[lines$level == "high"])
  drawn <- record_plot(plot(fc, type = "interaction", vars = c("x2", "g")))
  expect_true(all(c("g", levels(fc$x$g)) %in% drawn$texts))

  # by default the most important predictor with its partner
  default <- interactions(fc)
  picture <- with_caller("plot", interaction_of(fc, NULL, NULL))
  expect_identical(c(picture$own, picture$partner),
                   c(default$predictor[1], default$partner[1]))
  # a factor as the own predictor: its levels on the axis
  drawn <- record_plot(plot(fc, type = "interaction", vars = c("g", "x1")))
  expect_true(all(levels(fc$x$g) %in% drawn$texts))
  expect_true(all(abs(drawn$value$x - as.integer(fc$x$g)) < 0.5))
})

test_that("grouped results without values draw every picture", {
  fc <- group_contributions(regression_result(),
                            c(size = "body", age = "body", colour = "colour"))
  expect_true(all(is.na(fc$x$body)))
  drawn <- record_plot(plot(fc))
  expect_identical(as.vector(drawn$value), c("body", "colour"))
  expect_identical(drawn$box_panels, 2L)
  expect_true("a group: no value of its own" %in% drawn$texts)
  bars <- record_plot(plot(fc, type = "waterfall", row = 1))$value
  expect_identical(bars$label, c("body", "colour = red"))
  segments <- record_plot(plot(fc, type = "force", row = 1))$value
  expect_identical(segments$predictor, c("colour", "body"))
  for (type in c("importance", "beeswarm")) {
    expect_identical(record_plot(plot(fc, type = type))$panels, 1L)
  }
})

test_that("the importance chart shows mean |contribution|, stacked by class", {
  fc <- regression_result()
  drawn <- record_plot(plot(fc, type = "importance"))
  expect_equal(drawn$value, sort(colMeans(abs(fc$contributions)),
                                 decreasing = TRUE))
  # past max_vars, the smallest are added up into one bar
  drawn <- record_plot(plot(fc, type = "importance", max_vars = 2))
  expect_identical(names(drawn$value), c("age", "2 other predictors"))
  means <- colMeans(abs(fc$contributions))
  expect_equal(unname(drawn$value), c(means[["age"]],
                                      means[["size"]] + means[["colour"]]))
  drawn <- record_plot(plot(fc, type = "importance", vars = c("size", "age")))
  expect_identical(names(drawn$value), c("age", "size"))
  expect_true("2 of 3 predictors shown" %in% drawn$texts)
  wide <- new_feature_contributions(matrix(rep(40:1, each = 2), 2), rep(0, 2),
    as.data.frame(matrix(0, 2, 40, dimnames = list(NULL, paste0("v", 1:40)))),
    oob = TRUE)
  bars <- record_plot(plot(wide, type = "importance"))$value
  expect_identical(names(bars), c(paste0("v", 1:29), "11 other predictors"))
  expect_equal(bars[[30]], sum(11:1))

  cl <- classification_result()
  stacked <- record_plot(plot(cl, type = "importance"))$value
  expect_equal(stacked, apply(abs(cl$contributions), c(2, 3), mean))
  one <- record_plot(plot(cl, type = "importance", class = "no"))$value
  expect_equal(one, colMeans(abs(cl$contributions[, , "no"])))
})

test_that("the beeswarm shows every predictor's contributions", {
  fc <- regression_result()
  drawn <- record_plot(plot(fc, type = "beeswarm", vars = c("colour", "age")))
  expect_identical(drawn$value, c("age", "colour"))
  expect_true("2 of 3 predictors shown" %in% drawn$texts)
  expect_true(all(c("low", "high") %in% drawn$texts))
})

test_that("swarm offsets spread equal values and keep lone ones on the line", {
  offsets <- swarm_offsets(c(0, 0, 0, 0, 5), c(0, 5))
  expect_identical(offsets[5], 0)
  expect_identical(anyDuplicated(offsets[1:4]), 0L)
  expect_true(all(abs(offsets) <= 0.4))
})

test_that("plot() leaves the graphics parameters as it found them", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mfrow", "mar", "oma", "mai"))
  plot(classification_result(), ncol = 1, pch = 3, col = "red")
  for (type in c("waterfall", "importance", "beeswarm", "force")) {
    plot(regression_result(), type = type)
  }
  expect_identical(graphics::par(c("mfrow", "mar", "oma", "mai")), before)
})

test_that("bad arguments stop with a message", {
  fc <- regression_result()
  never <- fc
  never$contributions[2, ] <- NA
  # on new data, a row without contributions is one na.exclude kept as NA
  excluded <- never
  excluded$oob <- FALSE
  cases <- list(
    list(quote(plot(fc, vars = "height")),
         "plot: `vars` names no predictors of the result: height."),
    list(quote(plot(fc, vars = 4)), "plot: `vars` numbers must lie in 1..3."),
    list(quote(plot(fc, vars = character(0))), "plot: `vars` selects no predictor."),
    list(quote(plot(fc, class = "yes")),
         "plot: `class` applies only to classification."),
    list(quote(plot(classification_result(), class = "maybe")),
         "plot: `class` must be one of yes, no, or its numbers 1 to 2."),
    list(quote(plot(fc, type = "pie")),
         paste0("plot: `type` must be one of \"dependence\", \"waterfall\", ",
                "\"importance\", \"beeswarm\", \"force\", \"interaction\".")),
    list(quote(plot(fc, type = "force", row = rep(1, 11))),
         "plot: `row` must be one to 10 rows."),
    list(quote(plot(never, type = "force", row = 1:2)),
         "plot: row 2 has no contributions (it was never out of bag)."),
    list(quote(plot(fc, type = "waterfall", row = 9)),
         "plot: `row` must lie in 1..4."),
    list(quote(plot(fc, type = "waterfall", row = 1:2)),
         "plot: `row` must be one row."),
    list(quote(plot(fc, type = "waterfall", row = 0)),
         "plot: `row` must be a row number in 1..4 or a row name."),
    list(quote(plot(fc, type = "waterfall", row = -1)),
         "plot: `row` must be a row number in 1..4 or a row name."),
    list(quote(plot(never, type = "waterfall", row = 2)),
         "plot: row 2 has no contributions (it was never out of bag)."),
    list(quote(plot(excluded, type = "waterfall", row = 2)),
         paste0("plot: row 2 has no contributions (it has missing values, ",
                "and `na.action = na.exclude` kept it as NA); pick another row.")),
    list(quote(plot(fc, type = "interaction", vars = c("age", "size", "colour"))),
         "plot: `vars` must name one predictor, or two: the predictor and its partner."),
    list(quote(plot(fc, type = "interaction", vars = c("age", "age"))),
         "plot: `vars` names age twice; name two different predictors."),
    list(quote(plot(fc, type = "interaction", vars = "age")),
         "plot: no partner of age can be found (too few rows"),
    list(quote(plot(group_contributions(fc, c(size = "body", age = "body",
                                               colour = "colour")),
                    type = "interaction", vars = "body")),
         "plot: body has no values of its own (a group of several columns)"),
    list(quote(plot(fc, max_vars = 0)),
         "plot: `max_vars` must be one whole number >= 1."),
    list(quote(plot(fc, color_by = "height")),
         paste0("plot: `color_by` must be \"auto\", NULL or the name of one ",
                "predictor of the result."))
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_messages(cases)
})

test_that("every picture of a randomForest result renders to PNG", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$xy
  fc <- feature_contributions(model, training_rows(model))
  drawn <- record_plot(plot(fc))
  expect_identical(drawn$panels, 4L)
  expect_identical(drawn$box_panels, 2L)
  cl <- feature_contributions(classification_fits()$xy,
                              training_rows(classification_fits()$xy))
  pictures <- list(
    dependence = quote(plot(fc)),
    dependence_coloured = quote(plot(fc, color_by = "a")),
    waterfall = quote(plot(fc, type = "waterfall", row = 7)),
    importance = quote(plot(fc, type = "importance")),
    beeswarm = quote(plot(fc, type = "beeswarm")),
    class_dependence = quote(plot(cl)),
    class_waterfall = quote(plot(cl, type = "waterfall", row = 3)),
    class_importance = quote(plot(cl, type = "importance")),
    class_beeswarm = quote(plot(cl, type = "beeswarm", class = "hi"))
  )
  for (name in names(pictures)) {
    path <- save_picture(paste0("plot-", name), eval(pictures[[name]]))
    expect_gt(file.size(path), 5000)
  }
})

test_that("every picture type renders to PNG for every kind of result", {
  skip_if_not_installed("randomForest")
  cases <- picture_cases()
  expect_every_picture(cases, "plot", function(fc, type) plot(fc, type = type))
  # the factor-heavy dependence picture: 9 panels, 3 of them boxes by level
  skip_if_not_installed("ggplot2")
  drawn <- record_plot(plot(cases$diamonds))
  expect_identical(drawn$panels, 9L)
  expect_identical(drawn$box_panels, 3L)
})

test_that("a factor of 40 levels names the levels that fit and says which", {
  fc <- many_levels_result()
  levels <- levels(fc$x$city)
  grDevices::pdf(NULL, width = 9, height = 6)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  drawn <- plot(fc)
  texts <- unlist(lapply(grDevices::recordPlot()[[1]], function(entry) {
    Filter(is.character, as.list(entry[[2]])[-1])
  }))
  named <- attr(drawn, "abbreviations")$city
  step <- attr(named, "step")
  expect_gt(step, 1L)
  # every step-th level from the first, by its full name
  expect_identical(names(named), levels[seq(1L, 40L, by = step)])
  expect_true(all(named %in% texts))
  footnote <- grep("levels named", texts, value = TRUE)
  expect_match(footnote[1], paste0("city: every ", ordinal(step), " of 40 ",
                                   "levels named"), fixed = TRUE)
  # the footnote is wrapped inside the picture's width
  graphics::par(mfrow = c(1, 1))
  notes <- grep("levels named|=", texts, value = TRUE)
  expect_true(all(graphics::strwidth(notes, "inches", cex = 0.7) <=
                    graphics::par("din")[1L]))
  # the key of the 40-level partner names 8 levels and says so
  expect_true("8 of 40 levels" %in% texts)
})

test_that("the waterfall and force titles name the row asked for", {
  fc <- regression_result()
  for (case in list(list(2, "Row 2 (named x)"), list("x", "Row x"))) {
    texts <- record_plot(plot(fc, type = "waterfall", row = case[[1]]))$texts
    expect_true(any(startsWith(texts, paste0(case[[2]], ": contributions"))),
                label = case[[2]])
    texts <- record_plot(plot(fc, type = "force", row = case[[1]]))$texts
    expect_true(any(startsWith(texts, paste0(case[[2]], ": from the"))),
                label = case[[2]])
  }
  unnamed <- new_feature_contributions(matrix(1:6, 3), rep(0, 3),
                                       data.frame(a = 1:3, b = 4:6), oob = TRUE)
  texts <- record_plot(plot(unnamed, type = "waterfall", row = 2))$texts
  expect_true(any(startsWith(texts, "Row 2: contributions")))
})

test_that("the force picture's texts do not run into one another", {
  # the baseline lies under the large negative segment, whose name is
  # written below the bar
  x <- data.frame(a = c(1, 2), b = c(3, 4), row.names = c("r1", "r2"))
  fc <- new_feature_contributions(cbind(c(2, 3), c(-4, -1)), rep(10, 2), x,
                                  oob = TRUE)
  grDevices::pdf(NULL, width = 7, height = 5)
  on.exit(grDevices::dev.off())
  for (rows in list("r1", c("r1", "r2"))) {
    texts <- attr(plot(fc, type = "force", row = rows), "texts")
    expect_setequal(texts$kind, c("prediction", "segment", "baseline"))
    expect_false(boxes_overlap(texts))
  }
  texts <- attr(plot(fc, type = "force", row = "r1"), "texts")
  below <- texts[texts$kind == "segment" & texts$top < 1, ]
  expect_lt(texts$top[texts$kind == "baseline"], min(below$bottom))
})

test_that("a level name of 300 characters draws the base pictures", {
  long <- strrep("a very long level name ", 13)
  x <- data.frame(f = factor(c(long, "b", long)), n = 1:3)
  fc <- new_feature_contributions(cbind(c(1, -1, 2), c(0.5, 0, 1)), rep(0, 3),
                                  x, oob = TRUE)
  names(fc$x)[1] <- "f"
  bars <- record_plot(plot(fc, type = "waterfall", row = 1))$value
  expect_identical(bars$label[1], paste("f =", cut_text(long, 30L)))
  expect_lte(nchar(bars$label[1]), 34L)
  for (type in c("force", "importance", "beeswarm", "dependence")) {
    expect_no_error(record_plot(plot(fc, type = type)))
  }
  # and a predictor's own name of 300 characters
  names(fc$x)[1] <- long
  dimnames(fc$contributions)[[2]][1] <- long
  for (type in c("waterfall", "importance", "beeswarm")) {
    expect_no_error(record_plot(plot(fc, type = type)))
  }
})

test_that("pictures of many rows draw at most max_points of them", {
  fc <- many_rows_result(3000)
  evenly <- as.integer(round(seq(1, 3000, length.out = 2000)))
  drawn <- record_plot(plot(fc))
  expect_identical(attr(drawn$value, "rows"), evenly)
  all <- record_plot(plot(fc, max_points = Inf))
  expect_identical(attr(all$value, "rows"), 1:3000)
  expect_false(any(grepl("rows drawn", all$texts)))
  for (type in c("dependence", "beeswarm")) {
    drawn <- record_plot(plot(fc, type = type))
    expect_true("2,000 of 3,000 rows drawn, evenly spaced (max_points = Inf draws all)" %in%
                  unlist(strsplit(drawn$texts, "; ")), label = type)
  }
  drawn <- record_plot(plot(fc, type = "interaction", vars = c("b", "g"),
                            max_points = 500))
  expect_identical(nrow(drawn$value), 500L)
  expect_equal(drawn$value$y, unname(fc$contributions[round(seq(1, 3000,
    length.out = 500)), "b"]))
  expect_true(any(grepl("500 of 3,000 rows drawn", drawn$texts)))
})

test_that("picture arguments are checked, and refused where they do not apply", {
  fc <- regression_result()
  cases <- list(
    list(quote(plot(fc, type = "force", vars = "nosuch")),
         paste0("plot: `vars` does not apply to the \"force\" picture (`vars` ",
                "is used by \"dependence\", \"importance\", \"beeswarm\", ",
                "\"interaction\"); leave it out.")),
    list(quote(plot(fc, type = "waterfall", color_by = "age", ncol = 2)),
         "plot: `color_by`, `ncol` do not apply to the \"waterfall\" picture"),
    list(quote(plot(fc, row = 2)),
         "plot: `row` does not apply to the \"dependence\" picture"),
    list(quote(plot(fc, type = "importance", max_points = 10)),
         "plot: `max_points` does not apply to the \"importance\" picture"),
    list(quote(plot(fc, type = "waterfall", digits = -1)),
         "plot: `digits` must be one whole number from 1 to 15."),
    list(quote(plot(fc, type = "force", digits = NA)),
         "plot: `digits` must be one whole number from 1 to 15."),
    list(quote(plot(fc, type = "importance", digits = 2.5)),
         "plot: `digits` must be one whole number from 1 to 15."),
    list(quote(plot(fc, type = "interaction", vars = character(0))),
         "plot: `vars` must name one predictor, or two: the predictor and its partner."),
    list(quote(plot(fc, max_points = 0)),
         "plot: `max_points` must be one whole number >= 1, or Inf to draw every row."),
    list(quote(plot(fc, type = "beeswarm", max_points = NA)),
         "plot: `max_points` must be one whole number >= 1, or Inf to draw every row.")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_messages(cases)
})
