# Explains the out-of-bag predictions of a random forest fitted on the
# Boston housing data, and draws the contributions of six predictors.
library(Kestrune)
set.seed(1)
boston <- MASS::Boston
rf <- randomForest::randomForest(medv ~ ., boston, ntree = 200, keep.inbag = TRUE)
fc <- feature_contributions(rf, boston)
print(fc)
cat("\nContributions of the first three rows:\n")
print(round(fc$contributions[1:3, ], 3))
cat("\nBaseline + contributions = the forest's out-of-bag prediction:\n")
print(cbind(baseline = fc$baseline[1:3], sum = rowSums(fc$contributions[1:3, ]),
            prediction = fc$prediction[1:3], randomForest = rf$predicted[1:3]))
summary(fc)
png_file <- file.path(getwd(), "kestrune-demo.png")
grDevices::png(png_file, width = 1000, height = 700, res = 110)
plot(fc, vars = c("lstat", "rm", "dis", "crim", "nox", "ptratio"))
invisible(grDevices::dev.off())
cat("\nPlot written to", png_file, "\n")
