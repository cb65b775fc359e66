# Draws the README's figures with the package's own plot() method:
#   Rscript tools/make-readme-figure.R      (from the package root, with
#   Kestrune installed or loadable by pkgload)
# writes man/figures/README-waterfall.png, README-importance.png and
# README-plot.png (dependence panels).
if (requireNamespace("pkgload", quietly = TRUE) && file.exists("DESCRIPTION") &&
    requireNamespace("pkgbuild", quietly = TRUE)) {
  pkgload::load_all(".", quiet = TRUE)
} else {
  library(Kestrune)
}
set.seed(1)
boston <- MASS::Boston
rf <- randomForest::randomForest(medv ~ ., data = boston, keep.inbag = TRUE)
fc <- feature_contributions(rf, boston)

figure <- function(name, draw, width = 900, height = 600) {
  path <- file.path("man", "figures", paste0("README-", name, ".png"))
  grDevices::png(path, width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  draw()
  cat("wrote", path, "\n")
}
figure("waterfall", function() plot(fc, type = "waterfall", row = 381))
figure("importance", function() plot(fc, type = "importance"))
figure("plot", function() {
  plot(fc, vars = c("lstat", "rm", "dis", "crim", "nox", "ptratio"))
})
