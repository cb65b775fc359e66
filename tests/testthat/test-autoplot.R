skip_if_not_installed("ggplot2")

test_that("autoplot() draws the pictures of plot()", {
  fc <- regression_result()
  cl <- classification_result()
  for (type in c("dependence", "waterfall", "importance", "beeswarm", "force")) {
    expect_s3_class(ggplot2::autoplot(fc, type = type), "ggplot")
    expect_s3_class(ggplot2::autoplot(cl, type = type), "ggplot")
  }
  # a one-row result draws its waterfall by default
  one <- ggplot2::autoplot(fc["x", ])
  expect_identical(one$labels$title, "Row x: contributions to the prediction")
})

test_that("the ggplot pictures hold the numbers of the base ones", {
  fc <- regression_result()
  waterfall <- ggplot2::autoplot(fc, type = "waterfall", row = "z")
  expect_equal(waterfall$data$start[1], 10)
  expect_equal(waterfall$data$end[3], unname(fc$prediction["z"]))
  expect_identical(waterfall$data$label, c("age = 40", "size = 4", "colour = green"))

  importance <- ggplot2::autoplot(fc, type = "importance", max_vars = 2)
  expect_equal(importance$data$importance, c(2, 1.875))
  expect_identical(levels(importance$data$variable),
                   c("2 other predictors", "age"))
  importance <- ggplot2::autoplot(fc, type = "importance", vars = 1:2)
  expect_identical(importance$labels$subtitle, "2 of 3 predictors shown")

  cl <- classification_result()
  stacked <- ggplot2::autoplot(cl, type = "importance")$data
  expect_equal(stacked$importance,
               as.vector(apply(abs(cl$contributions), c(2, 3), mean)))
  # the class predicted for most rows is the default one
  expect_match(ggplot2::autoplot(cl)$labels$title, "probability of no")

  bee <- ggplot2::autoplot(fc, type = "beeswarm")$data
  expect_equal(sort(bee$contribution), sort(as.vector(fc$contributions)))
})

test_that("autoplot() stops on bad arguments as plot() does", {
  fc <- regression_result()
  cases <- list(
    list(quote(ggplot2::autoplot(fc, type = "pie")),
         "autoplot: `type` must be one of"),
    list(quote(ggplot2::autoplot(fc, vars = "height")),
         "autoplot: `vars` names no predictors of the result: height."),
    list(quote(ggplot2::autoplot(fc, color_by = 3)),
         "autoplot: `color_by` must be \"auto\", NULL or the name of one"),
    list(quote(ggplot2::autoplot(fc, type = "waterfall", row = c(1, 2))),
         "autoplot: `row` must be one row.")
  )
  expect_messages(cases)
})

test_that("ggplot dependence panels are coloured by each one's partner", {
  fc <- interacting_result()
  p <- ggplot2::autoplot(fc)
  expect_match(p$labels$title, "coloured by each panel's partner")
  points <- drawn(p, "GeomPoint")
  panels <- ggplot2::ggplot_build(p)$layout$layout
  partners <- interactions(fc)
  # the text layers: the keys' values, then their titles
  texts <- which(vapply(p$layers, function(l) inherits(l$geom, "GeomText"),
                        logical(1)))
  keys <- ggplot2::layer_data(p, texts[2])
  for (v in partners$predictor) {
    at <- points[points$PANEL == panels$PANEL[panels$variable == v], ]
    partner <- partners$partner[partners$predictor == v]
    expect_identical(at$colour, colour_scale(fc$x[[partner]], partner)$colours,
                     label = v)
    expect_identical(keys$label[keys$PANEL == panels$PANEL[panels$variable == v]],
                     partner)
  }
  # the keys show the partners' values: levels of g in the panel of x2
  values <- ggplot2::layer_data(p, texts[1])
  x2 <- values[values$PANEL == panels$PANEL[panels$variable == "x2"], ]
  expect_identical(x2$label, levels(fc$x$g))
  # factor levels on their axis, numbers within the data on the others'
  labels <- axis_labels(p)
  expect_identical(labels$g, named_levels(levels(fc$x$g), p$labels$caption, "g"))
  expect_true(all(abs(as.numeric(labels$x1)) <= 1))
})

test_that("the ggplot force bars are those of plot()", {
  fc <- regression_result()
  p <- ggplot2::autoplot(fc, type = "force", row = c("x", "z"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  base <- plot(fc, type = "force", row = c("x", "z"))
  bars <- drawn(p, "GeomRect")
  expect_equal(sort(bars$xmin), sort(base$start))
  expect_equal(sort(bars$xmax), sort(base$end))
  lanes <- lanes_of(p)
  expect_gt(lanes[["x"]], lanes[["z"]])
  expect_identical(p$labels$title, "2 rows: from the baseline to the prediction")
})

test_that("the ggplot interaction picture holds the numbers of the base one", {
  fc <- interacting_result()
  p <- ggplot2::autoplot(fc, type = "interaction", vars = "x4")
  points <- drawn(p, "GeomPoint")
  expect_equal(points$x, fc$x$x4)
  expect_equal(points$y, fc$x$x3)
  limits <- ggplot2::layer_scales(p)$x$range$range
  expect_equal(limits, range(fc$x$x4))
  colour <- ggplot2::ggplot_build(p)$plot$scales$get_scales("colour")
  expect_equal(colour$get_limits(), c(-1, 1) * max(abs(fc$contributions[, "x4"])))
  expect_match(colour$name, "of x4")

  p <- ggplot2::autoplot(fc, type = "interaction", vars = c("x2", "g"))
  lines <- drawn(p, "GeomLine")
  base <- with_caller("plot", interaction_of(fc, c("x2", "g"), NULL))$lines
  expect_equal(sort(lines$y), sort(base$y))
  expect_identical(ggplot2::ggplot_build(p)$plot$scales$get_scales("colour")$name, "g")
})

test_that("grouped results without values draw every ggplot picture", {
  fc <- group_contributions(regression_result(),
                            c(size = "body", age = "body", colour = "colour"))
  p <- ggplot2::autoplot(fc)
  points <- drawn(p, "GeomPoint")
  expect_identical(nrow(points), 8L)
  expect_identical(axis_labels(p)$body, "all rows")
  waterfall <- ggplot2::autoplot(fc, type = "waterfall", row = 2)
  expect_setequal(waterfall$data$label, c("body", "colour = blue"))
  for (type in c("importance", "beeswarm", "force")) {
    expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(fc, type = type)),
                    "ggplot_built")
  }
})

test_that("long level names are shortened on the axis and given in the caption", {
  levels <- c("a very long level name", "another long level name", "short")
  x <- data.frame(f = factor(rep(levels, 4), levels = levels), n = 1:12)
  fc <- new_feature_contributions(cbind(seq(-1, 1, length.out = 12), 0),
                                  rep(0, 12), x, oob = TRUE)
  for (p in list(ggplot2::autoplot(fc), ggplot2::autoplot(fc, vars = "f"))) {
    labels <- axis_labels(p)$f
    named <- named_levels(levels, p$labels$caption, "f")
    expect_identical(labels[named == "short"], "short"[any(named == "short")])
    expect_true(all(nchar(labels) <= 12))
    # every name shortened on the axis is given in full in the caption
    for (level in setdiff(named, "short")) {
      expect_match(gsub("\n", " ", p$labels$caption),
                   paste(labels[named == level], "=", level), fixed = TRUE)
    }
  }
  # one panel alone has room for every name
  expect_length(axis_labels(ggplot2::autoplot(fc, vars = "f"))$f, 3L)
})

test_that("the ggplot pictures draw the bars, points and labels of the result", {
  fc <- regression_result()
  cl <- classification_result()

  # dependence: one panel per predictor in order of importance, each
  # row's contribution at its value (factor levels at their positions,
  # spread sideways within the level), coloured by the row's age
  dependence <- ggplot2::autoplot(fc, color_by = "age")
  panels <- ggplot2::ggplot_build(dependence)$layout$layout
  expect_identical(as.character(panels$variable), c("age", "size", "colour"))
  points <- drawn(dependence, "GeomPoint")
  for (var in c("age", "size", "colour")) {
    at <- points[points$PANEL == panels$PANEL[panels$variable == var], ]
    expect_equal(at$y, unname(fc$contributions[, var]))
    position <- as.double(if (is.factor(fc$x[[var]])) as.integer(fc$x[[var]]) else fc$x[[var]])
    expect_true(all(abs(at$x - position) < 0.5))
    # the same row has the same colour in every panel; ages differ, so do colours
    expect_identical(at$colour, points$colour[points$PANEL == 1])
  }
  expect_length(unique(points$colour[points$PANEL == 1]), 4L)
  boxes <- drawn(dependence, "GeomBoxplot")
  expect_equal(boxes$x, 1:3)
  expect_equal(boxes$middle, c(0.25, 0, -0.125))
  # the levels are named on the factor's axis, numbers on the others'
  labels <- axis_labels(dependence)
  expect_identical(labels$colour, c("blue", "green", "red"))
  expect_identical(labels$age, c("10", "20", "30", "40"))

  # waterfall: bars from the baseline to the prediction, largest first from
  # the top, down bars blue and up bars red, each named by its value
  waterfall <- ggplot2::autoplot(fc, type = "waterfall", row = 2)
  bars <- drawn(waterfall, "GeomRect")
  bars <- bars[order(-bars$ymin), ]
  expect_equal(c(bars$xmin[1], bars$xmax), c(10, 8, 8.25, 8.25))
  expect_equal(bars$xmin[-1], bars$xmax[-3])
  expect_identical(bars$fill, c("#1E88E5", "#FF0D57", "#FF0D57"))
  lanes <- lanes_of(waterfall)
  expect_identical(names(lanes)[order(-lanes)],
                   c("size = 2", "colour = blue", "age = 20"))
  expect_equal(drawn(waterfall, "GeomVline")$xintercept,
               c(10, unname(fc$prediction[2])))
  expect_identical(drawn(waterfall, "GeomText")$label, c("-2", "+0.25", "0"))

  # importance of a classification result: one stacked bar per predictor,
  # a piece per class, its total written at its end; the largest on top
  importance <- ggplot2::autoplot(cl, type = "importance")
  stacks <- drawn(importance, "GeomCol")
  heights <- apply(abs(cl$contributions), c(2, 3), mean)
  lanes <- lanes_of(importance)
  for (var in c("p", "q")) {
    stack <- stacks[stacks$y == lanes[[var]], ]
    expect_equal(sort(stack$xmax - stack$xmin), sort(unname(heights[var, ])))
    expect_equal(max(stack$xmax), sum(heights[var, ]))
    expect_equal(min(stack$xmin), 0)
  }
  expect_gt(lanes[["p"]], lanes[["q"]])
  expect_length(unique(stacks$fill), 2L)
  totals <- drawn(importance, "GeomText")
  expect_equal(totals$x[order(-totals$y)], unname(rowSums(heights)))

  # beeswarm: every contribution once, in its predictor's lane
  bee <- ggplot2::autoplot(fc, type = "beeswarm")
  # numbers in one layer, factor levels in another
  swarm <- rbind(ggplot2::layer_data(bee, 2)[c("x", "y")],
                 ggplot2::layer_data(bee, 3)[c("x", "y")])
  lanes <- lanes_of(bee)
  expect_identical(names(lanes)[order(-lanes)], c("age", "size", "colour"))
  for (var in names(lanes)) {
    in_lane <- abs(swarm$y - lanes[[var]]) < 0.5
    expect_equal(sort(swarm$x[in_lane]), sort(unname(fc$contributions[, var])))
  }
})

# The snapshots were recorded with this ggplot2; other versions draw other
# SVG for the same picture, and the test above checks what is drawn on any.
snapshot_ggplot2 <- "4.0.3"

test_that("ggplot pictures look as they did", {
  skip_if_not_installed("vdiffr")
  if (utils::packageVersion("ggplot2") != snapshot_ggplot2) {
    skip(paste0("the SVG snapshots were recorded with ggplot2 ", snapshot_ggplot2,
                ", not ", utils::packageVersion("ggplot2")))
  }
  fc <- regression_result()
  cl <- classification_result()
  vdiffr::expect_doppelganger("dependence",
                              ggplot2::autoplot(fc, color_by = "age"))
  vdiffr::expect_doppelganger("waterfall",
                              ggplot2::autoplot(fc, type = "waterfall", row = 2))
  vdiffr::expect_doppelganger("importance-classes",
                              ggplot2::autoplot(cl, type = "importance"))
  vdiffr::expect_doppelganger("beeswarm",
                              ggplot2::autoplot(fc, type = "beeswarm"))
})

test_that("every ggplot picture of a randomForest result renders to PNG", {
  skip_if_not_installed("randomForest")
  model <- regression_fits()$formula
  fc <- feature_contributions(model, training_rows(model))
  pictures <- list(
    dependence = quote(ggplot2::autoplot(fc, color_by = "a")),
    waterfall = quote(ggplot2::autoplot(fc, type = "waterfall", row = 7)),
    importance = quote(ggplot2::autoplot(fc, type = "importance")),
    beeswarm = quote(ggplot2::autoplot(fc, type = "beeswarm"))
  )
  for (name in names(pictures)) {
    path <- save_picture(paste0("autoplot-", name), eval(pictures[[name]]))
    expect_gt(file.size(path), 5000)
  }
})

test_that("every ggplot picture type renders to PNG for every kind of result", {
  skip_if_not_installed("randomForest")
  cases <- picture_cases()
  expect_every_picture(cases, "autoplot", function(fc, type) {
    ggplot2::autoplot(fc, type = type)
  })
  # the factor-heavy dependence picture: 9 facets, the factors' levels on
  # their axes
  p <- ggplot2::autoplot(cases$diamonds)
  labels <- axis_labels(p)
  expect_length(labels, 9L)
  for (v in c("cut", "color", "clarity")) {
    expect_identical(labels[[v]], named_levels(levels(cases$diamonds$x[[v]]),
                                               p$labels$caption, v))
  }
})

test_that("numeric panels show three labels or more inside their data, none turned", {
  skip_if_not_installed("randomForest")
  cases <- picture_cases()
  for (case in c("regression", "diamonds")) {
    fc <- cases[[case]]
    p <- ggplot2::autoplot(fc)
    labels <- axis_labels(p)
    for (v in names(labels)) {
      if (is.factor(fc$x[[v]])) next
      at <- as.numeric(labels[[v]])
      expect_gte(length(at), 3L, label = paste(case, v))
      expect_true(all(at >= min(fc$x[[v]]) & at <= max(fc$x[[v]])),
                  label = paste(case, v))
    }
    expect_null(p$theme$axis.text.x$angle)
  }
  # a number on a narrow range and a constant one
  x <- data.frame(a = c(0.1001, 0.1002, 0.1004), k = 5)
  fc <- new_feature_contributions(cbind(1:3, 0), rep(0, 3), x, oob = TRUE)
  labels <- axis_labels(ggplot2::autoplot(fc, color_by = NULL))
  expect_gte(length(labels$a), 3L)
  expect_identical(labels$k, "5")
})

test_that("a factor of 40 levels is named where the names fit, and the caption says which", {
  fc <- many_levels_result()
  levels <- levels(fc$x$city)
  p <- ggplot2::autoplot(fc)
  caption <- p$labels$caption
  step <- as.integer(sub(".*city: every ([0-9]+).*", "\\1", caption))
  expect_gt(step, 1L)
  expect_match(gsub("\n", " ", caption),
               paste0("city: every ", ordinal(step), " of 40 levels named"),
               fixed = TRUE)
  expect_identical(axis_labels(p)$city,
                   short_level(levels[seq(1L, 40L, by = step)]))
  # names that would still overlap on a small device are left out
  expect_true(ggplot2::layer_scales(p)$x$guide$params$check.overlap)
  # the caption stays inside the picture: short lines
  expect_true(all(nchar(strsplit(caption, "\n")[[1]]) <= 90L))
  # the interaction picture names every k-th level too
  p <- ggplot2::autoplot(fc, type = "interaction", vars = c("city", "size"))
  step <- as.integer(sub(".*every ([0-9]+).*", "\\1", p$labels$caption))
  expect_identical(ggplot2::layer_scales(p)$x$get_labels(),
                   short_level(levels[seq(1L, 40L, by = step)]))
})

test_that("colour keys lie beside the data and their titles fit", {
  fc <- many_levels_result()
  p <- ggplot2::autoplot(fc)
  built <- ggplot2::ggplot_build(p)
  layers <- vapply(p$layers, function(l) class(l$geom)[1], character(1))
  points <- ggplot2::layer_data(p, which(layers == "GeomPoint"))
  rects <- ggplot2::layer_data(p, which(layers == "GeomRect"))
  texts <- lapply(which(layers == "GeomText"), ggplot2::layer_data, plot = p)
  for (panel in unique(rects$PANEL)) {
    data <- points[points$PANEL == panel, ]
    keys <- rects[rects$PANEL == panel, ]
    expect_gt(min(keys$xmin), max(data$x))
    for (t in texts) {
      expect_gt(min(t$x[t$PANEL == panel]), max(data$x))
    }
    # the panel's range holds the key's labels
    range <- built$layout$panel_params[[as.integer(panel)]]$x$continuous_range
    expect_lt(max(keys$xmax), range[2])
  }
  # a 40-level partner: 8 swatches, said in the key's title
  titles <- texts[[2]]$label
  expect_true("city\n8 of 40" %in% titles)
  expect_true(all(nchar(sub("\n.*", "", titles)) <= 10L))
  expect_true(all(nchar(texts[[1]]$label) <= 8L))
})

test_that("the beeswarm colours factor levels with a colour each", {
  fc <- many_rows_result(300)
  p <- ggplot2::autoplot(fc, type = "beeswarm")
  lanes <- lanes_of(p)
  factors <- ggplot2::layer_data(p, 3)
  expect_true(all(abs(factors$y - lanes[["g"]]) < 0.5))
  expected <- level_palette(3)[as.integer(fc$x$g)]
  expect_identical(sort(factors$fill), sort(expected))
  fill <- ggplot2::ggplot_build(p)$plot$scales$get_scales("fill")
  expect_identical(as.vector(fill$get_breaks()), paste0("g: ", levels(fc$x$g)))
  numbers <- ggplot2::layer_data(p, 2)
  expect_false(any(abs(numbers$y - lanes[["g"]]) < 0.5))
  # a 40-level factor: at most 8 levels in the key, the caption says so
  p <- ggplot2::autoplot(many_levels_result(), type = "beeswarm")
  fill <- ggplot2::ggplot_build(p)$plot$scales$get_scales("fill")
  expect_length(fill$get_breaks(), 8L)
  expect_match(p$labels$caption, "The key names 8 of the 40 levels of city",
               fixed = TRUE)
})

test_that("ggplot pictures of many rows draw at most max_points of them", {
  fc <- many_rows_result(3000)
  p <- ggplot2::autoplot(fc)
  points <- drawn(p, "GeomPoint")
  expect_true(all(table(points$PANEL) == 2000L))
  expect_match(p$labels$caption,
               "2,000 of 3,000 rows drawn, evenly spaced (max_points = Inf draws all)",
               fixed = TRUE)
  evenly <- round(seq(1, 3000, length.out = 2000))
  a <- points[points$PANEL == 1L, ]
  expect_equal(a$y, unname(fc$contributions[evenly, "a"]))
  all <- ggplot2::autoplot(fc, max_points = Inf)
  expect_true(all(table(drawn(all, "GeomPoint")$PANEL) == 3000L))
  expect_null(all$labels$caption)
  bee <- ggplot2::autoplot(fc, type = "beeswarm", max_points = 100)
  expect_identical(nrow(ggplot2::layer_data(bee, 2)) +
                     nrow(ggplot2::layer_data(bee, 3)), 300L)
  inter <- ggplot2::autoplot(fc, type = "interaction", vars = c("a", "b"),
                             max_points = 50)
  expect_identical(nrow(drawn(inter, "GeomPoint")), 50L)
})

test_that("autoplot() refuses arguments it does not use", {
  fc <- regression_result()
  cases <- list(
    list(quote(ggplot2::autoplot(fc, type = "force", vars = "nosuch")),
         "autoplot: `vars` does not apply to the \"force\" picture"),
    list(quote(ggplot2::autoplot(fc, type = "waterfall", digits = -1)),
         "autoplot: `digits` must be one whole number from 1 to 15."),
    list(quote(ggplot2::autoplot(fc, type = "interaction", vars = character(0))),
         "autoplot: `vars` must name one predictor, or two"),
    list(quote(ggplot2::autoplot(fc, max_points = -3)),
         "autoplot: `max_points` must be one whole number >= 1, or Inf"),
    list(quote(ggplot2::autoplot(fc, colour_by = "age")),
         "autoplot: unknown argument `colour_by`; see ?autoplot.feature_contributions")
  )
  expect_messages(cases)
})
