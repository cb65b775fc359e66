# What the pictures of a result of 1e5 rows cost, against the call that
# made the result: the time of each picture drawn into a PNG file, with
# the default cap of points per panel and with every row
# (`max_points = Inf`).
#
#   R_LIBS=<library with Kestrune> Rscript bench/pictures.R [rows]
#
# The result explains a ranger regression forest of 50 trees (fitted on 2 threads)
# on `rows` rows (default 1e5) drawn from ggplot2's diamonds, out of bag.

library(Kestrune)
rows <- if (length(commandArgs(TRUE))) as.numeric(commandArgs(TRUE)[1]) else 1e5
set.seed(4)
d <- as.data.frame(ggplot2::diamonds)
for (v in c("cut", "color", "clarity")) d[[v]] <- factor(d[[v]], ordered = FALSE)
d <- d[sample(nrow(d), rows, replace = TRUE), ]
rownames(d) <- NULL
fit <- ranger::ranger(price ~ ., d, num.trees = 50, keep.inbag = TRUE,
                      num.threads = 2)
# a first call prepares the forest; the second is the one measured
invisible(feature_contributions(fit, d, progress = FALSE))
call <- system.time(fc <- feature_contributions(fit, d, progress = FALSE))[[3]]

drawing <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1100, height = 750, res = 110)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  system.time({
    value <- force(expr)
    if (inherits(value, "ggplot")) print(value)
  })[[3]]
}
pictures <- list(
  "plot dependence" = function(m) plot(fc, max_points = m),
  "plot beeswarm" = function(m) plot(fc, type = "beeswarm", max_points = m),
  "autoplot dependence" = function(m) ggplot2::autoplot(fc, max_points = m),
  "autoplot beeswarm" = function(m) {
    ggplot2::autoplot(fc, type = "beeswarm", max_points = m)
  }
)
out <- do.call(rbind, lapply(names(pictures), function(name) {
  capped <- drawing(pictures[[name]](2000))
  all <- drawing(pictures[[name]](Inf))
  data.frame(picture = name, capped_s = round(capped, 2),
             capped_x_call = round(capped / call, 2), all_s = round(all, 2),
             all_x_call = round(all / call, 2))
}))
cat(sprintf("rows %g, call %.2f s\n", rows, call))
print(out, row.names = FALSE)
