# How far Kestrune's path contributions agree with SHAP values: a forest on
# MASS::Boston, explained by Kestrune on every row with every tree (new-data
# mode, the forest's own prediction) and out of bag, and by treeshap's
# TreeSHAP on the same rows and trees. Per predictor: the correlation of
# the two over the rows, the mean |value| of each and its rank; and how
# often the two put a row's largest predictor first. Both add up to the
# same prediction from different baselines (Kestrune's the mean root value,
# treeshap's the mean prediction over the rows it is given), which is
# checked against the model's predict().
#
#   Rscript bench/shap-agreement.R [--model=ranger|randomForest] [--trees=500]
#       [--seed=1] [--out=FILE.csv]
#
# Needs MASS, treeshap and the model's package; runs on one core.

args <- commandArgs(trailingOnly = TRUE)
value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
model_kind <- value("model", "ranger")
trees <- as.integer(value("trees", "500"))
seed <- as.integer(value("seed", "1"))
suppressPackageStartupMessages({
  library(Kestrune)
  library(treeshap)
})

boston <- MASS::Boston
x <- boston[setdiff(names(boston), "medv")]
set.seed(seed)
model <- if (model_kind == "ranger") {
  ranger::ranger(medv ~ ., boston, num.trees = trees, keep.inbag = TRUE,
                 seed = seed, num.threads = 1)
} else {
  randomForest::randomForest(medv ~ ., boston, ntree = trees,
                             keep.inbag = TRUE)
}
unified <- if (model_kind == "ranger") ranger.unify(model, x) else
  randomForest.unify(model, x)
shap_time <- system.time(shap <- treeshap(unified, x, verbose = FALSE))
shap <- as.matrix(shap$shaps)
path_time <- system.time(
  fc <- feature_contributions(model, boston, newdata = boston,
                              progress = FALSE))
oob <- feature_contributions(model, boston, progress = FALSE)
path <- fc$contributions[, colnames(shap)]
oob_values <- oob$contributions[, colnames(shap)]

# both add up to the forest's prediction on every row
prediction <- if (model_kind == "ranger") {
  predict(model, boston, num.threads = 1)$predictions
} else {
  unname(predict(model, boston))
}
shap_gap <- max(abs(rowSums(shap) + mean(prediction) - prediction))
path_gap <- max(abs(fc$prediction - prediction))

table <- data.frame(
  predictor = colnames(shap),
  correlation = vapply(colnames(shap), function(v) cor(path[, v], shap[, v]),
                       numeric(1)),
  correlation_oob = vapply(colnames(shap), function(v) {
    cor(oob_values[, v], shap[, v])
  }, numeric(1)),
  mean_abs_path = colMeans(abs(path)),
  mean_abs_shap = colMeans(abs(shap)),
  row.names = NULL)
table$rank_path <- rank(-table$mean_abs_path)
table$rank_shap <- rank(-table$mean_abs_shap)
table <- table[order(table$rank_shap), ]

top_same <- mean(max.col(abs(path), "first") == max.col(abs(shap), "first"))
cat(sprintf("%s, %d trees, %d rows; treeshap %.1f s, Kestrune %.2f s\n",
            model_kind, trees, nrow(boston), shap_time[["elapsed"]],
            path_time[["elapsed"]]))
cat(sprintf("largest gap to predict(): treeshap %.2g, Kestrune %.2g\n", shap_gap,
            path_gap))
print(table, digits = 3, row.names = FALSE)
cat(sprintf(paste0("correlation per predictor: %.2f to %.2f (median %.2f); ",
                   "out of bag: %.2f to %.2f\n"),
            min(table$correlation), max(table$correlation),
            stats::median(table$correlation), min(table$correlation_oob),
            max(table$correlation_oob)))
cat(sprintf(paste0("same largest |value| in a row: %.0f%% of rows; ",
                   "rankings by mean |value| agree on %d of %d predictors ",
                   "(Spearman %.3f)\n"),
            100 * top_same, sum(table$rank_path == table$rank_shap),
            nrow(table), cor(table$rank_path, table$rank_shap)))
out <- value("out", "")
if (nzchar(out)) utils::write.csv(table, out, row.names = FALSE)
