# Pictures drawn by the tests are written as PNG files for a person to look
# at: into the folder named by the environment variable KESTRUNE_PICTURES
# when it is set (for example tests/testthat/_pictures), else into a
# folder of the session's temporary directory.
picture_dir <- function() {
  dir <- Sys.getenv("KESTRUNE_PICTURES",
                    file.path(tempdir(), "kestrune-pictures"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  dir
}

# Draws `expr` into `name`.png and returns the file's path.
save_picture <- function(name, expr, width = 900, height = 600) {
  path <- file.path(picture_dir(), paste0(name, ".png"))
  grDevices::png(path, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  if (inherits(expr, "ggplot")) print(expr) else force(expr)
  path
}

# The data of the first layer of `plot` drawn with geom `geom` (a class
# name such as "GeomPoint"), as ggplot2 builds it.
drawn <- function(plot, geom) {
  for (i in seq_along(plot$layers)) {
    if (inherits(plot$layers[[i]]$geom, geom)) return(ggplot2::layer_data(plot, i))
  }
  stop("the picture has no ", geom, " layer")
}

# The positions on the vertical axis of `plot`, named by their labels.
lanes_of <- function(plot) {
  y <- ggplot2::layer_scales(plot)$y
  breaks <- y$get_breaks()
  stats::setNames(as.double(y$map(breaks)), y$get_labels(breaks))
}

# The labels on the horizontal axis of each facet of `plot`, named by the
# facet's variable.
axis_labels <- function(plot) {
  built <- ggplot2::ggplot_build(plot)
  labels <- lapply(built$layout$panel_params, function(p) {
    labels <- p$x$get_labels()
    labels[!is.na(labels)]
  })
  stats::setNames(labels, as.character(built$layout$layout$variable))
}

# The levels of predictor `var` a ggplot dependence picture names on its
# axis, from its caption: every level, or every k-th from the first when
# the caption says "var: every kth of n levels named".
named_levels <- function(levels, caption, var) {
  said <- regmatches(caption, regexpr(paste0(var, ": every [0-9]+"), caption))
  if (length(said) == 0L) return(levels)
  step <- as.integer(sub(".* ", "", said))
  levels[seq(1L, length(levels), by = step)]
}

# A result of `n` rows whose contributions are known functions of the
# predictors' values: x3 and x4 share a product term, x1 is additive, and
# the factor g switches the slope of x2.
interacting_result <- function(n = 200, seed = 5) {
  set.seed(seed)
  x <- data.frame(x1 = runif(n, -1, 1), x2 = runif(n, -1, 1),
                  x3 = runif(n, -1, 1), x4 = runif(n, -1, 1),
                  g = factor(sample(c("low", "middle", "high"), n, TRUE),
                             levels = c("low", "middle", "high")))
  contributions <- cbind(x1 = 2 * x$x1, x2 = x$x2 * (x$g == "high"),
                         x3 = x$x3 * x$x4, x4 = x$x3 * x$x4,
                         g = 0.05 * (x$g == "high"))
  new_feature_contributions(contributions, rep(0, n), x, oob = TRUE)
}

# The results every picture is drawn for: regression, classification, one
# row, a grouped result whose group of several columns has no values, the
# cumulative hazard of a survival forest at three times, and
# factor-heavy data (a sample of ggplot2's diamonds: three factors of 5 to
# 8 levels, 9 predictors).
picture_cases <- function() {
  cached_forest("picture cases", function() {
    regression <- regression_fits()$xy
    fc <- feature_contributions(regression, training_rows(regression))
    classification <- classification_fits()$xy
    cl <- feature_contributions(classification, training_rows(classification))
    d <- mixed_data()[c(predictor_names, "y")]
    set.seed(3)
    rf <- randomForest::randomForest(y ~ ., d, ntree = 20, keep.inbag = TRUE)
    grouped <- feature_contributions(rf, d, group = list(ak = c("a", "k")))
    d_surv <- surv_data()
    survival <- feature_contributions(surv_fits()[["ignore"]], d_surv,
                                      newdata = d_surv[1:60, ],
                                      times = c(10, 40, 90))
    cases <- list(regression = fc, classification = cl, one_row = fc[7, ],
                  grouped = grouped, survival = survival)
    if (requireNamespace("ggplot2", quietly = TRUE)) {
      set.seed(4)
      diamonds <- as.data.frame(ggplot2::diamonds)[sample(53940, 400), ]
      for (v in c("cut", "color", "clarity")) {
        diamonds[[v]] <- factor(diamonds[[v]], ordered = FALSE)
      }
      fit <- randomForest::randomForest(price ~ ., diamonds, ntree = 20,
                                        keep.inbag = TRUE)
      cases$diamonds <- feature_contributions(fit, diamonds)
    }
    cases
  })
}

picture_types <- c("dependence", "waterfall", "importance", "beeswarm",
                   "force", "interaction")

# Draws every picture type of every result of `cases` with `draw(result,
# type)` into PNG files named `prefix-case-type`, each without a warning;
# one row shows no partner, so its interaction picture must say so.
expect_every_picture <- function(cases, prefix, draw) {
  for (case in names(cases)) {
    for (type in picture_types) {
      name <- paste(prefix, case, type, sep = "-")
      if (case == "one_row" && type == "interaction") {
        expect_error(draw(cases[[case]], type), "no partner of",
                     class = "kestrune_error")
        next
      }
      path <- expect_no_warning(save_picture(name, draw(cases[[case]], type)))
      expect_gt(file.size(path), 5000, label = name)
    }
  }
}

# A result of 400 rows with a factor of 40 levels with long names
# (`city`), a number that goes with it (`size`) and one that does not.
many_levels_result <- function() {
  set.seed(8)
  levels <- sprintf("Town of the county %02d", 1:40)
  city <- factor(sample(levels, 400, TRUE), levels = levels)
  x <- data.frame(city = city, size = runif(400, 0, 50), other = rnorm(400))
  contributions <- cbind(as.integer(city) / 10 - 2, x$size / 25 - 1 +
                           (as.integer(city) > 20), 0.1 * x$other)
  new_feature_contributions(contributions, rep(0, 400), x, oob = TRUE)
}

# A result of `n` rows of three numbers and a factor of three levels,
# for pictures of many points.
many_rows_result <- function(n = 3000) {
  set.seed(9)
  x <- data.frame(a = rnorm(n), b = runif(n),
                  g = factor(sample(c("p", "q", "r"), n, TRUE)))
  contributions <- cbind(x$a, x$b * (x$g == "q"), as.integer(x$g) / 10)
  new_feature_contributions(contributions, rep(0, n), x, oob = TRUE)
}

# Whether any two of the boxes (`left`, `right`, `bottom`, `top`) overlap.
boxes_overlap <- function(boxes) {
  n <- nrow(boxes)
  for (i in seq_len(n - 1L)) for (j in (i + 1L):n) {
    if (boxes$left[i] < boxes$right[j] && boxes$left[j] < boxes$right[i] &&
        boxes$bottom[i] < boxes$top[j] && boxes$bottom[j] < boxes$top[i]) {
      return(TRUE)
    }
  }
  FALSE
}
