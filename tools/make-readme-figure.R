# Draws the README's figure with the package's own plot() method:
#   Rscript tools/make-readme-figure.R      (from the package root, with
#   Kestrune installed or loadable by pkgload)
if (requireNamespace("pkgload", quietly = TRUE) && file.exists("DESCRIPTION")) {
  pkgload::load_all(".", quiet = TRUE)
} else {
  library(Kestrune)
}
set.seed(1)
boston <- MASS::Boston
rf <- randomForest::randomForest(medv ~ ., data = boston, keep.inbag = TRUE)
fc <- feature_contributions(rf, boston)
grDevices::png("man/figures/README-plot.png", width = 900, height = 600,
               res = 110)
plot(fc, vars = c("lstat", "rm", "dis", "crim", "nox", "ptratio"))
grDevices::dev.off()
cat("wrote man/figures/README-plot.png\n")
