# Small data sets and forests for the tests. Fits are cached per session so
# that each is grown once.

forest_cache <- new.env(parent = emptyenv())

cached_forest <- function(key, grow) {
  if (is.null(forest_cache[[key]])) forest_cache[[key]] <- grow()
  forest_cache[[key]]
}

# Numeric (drawn by `draw_a`), unordered factor (6 levels), ordered factor
# and integer (1 to `k_max`) predictors with a response that depends on all
# of them; `cls` is a three-class response derived from it.
mixed_data <- function(n = 300, seed = 1, draw_a = rnorm, k_max = 20) {
  set.seed(seed)
  d <- data.frame(
    a = draw_a(n),
    f = factor(sample(c("p", "q", "r", "s", "t", "u"), n, replace = TRUE)),
    o = factor(sample(c("low", "mid", "high"), n, replace = TRUE),
               levels = c("low", "mid", "high"), ordered = TRUE),
    k = sample(seq_len(k_max), n, replace = TRUE)
  )
  effect_f <- c(p = 0, q = 2, r = -1, s = 1.5, t = -2, u = 0.5)
  d$y <- d$a + effect_f[as.character(d$f)] + 0.8 * as.integer(d$o) +
    0.1 * d$k + rnorm(n, sd = 0.3)
  d$cls <- cut(d$y, quantile(d$y, c(0, 0.3, 0.7, 1)), include.lowest = TRUE,
               labels = c("lo", "mid", "hi"))
  d
}

predictor_names <- c("a", "f", "o", "k")

# The fits the identity tests run over: formula and x/y interfaces,
# regression and classification, with and without replacement.
regression_fits <- function() {
  cached_forest("regression", function() {
    d <- mixed_data()
    x <- d[predictor_names]
    set.seed(11)
    list(
      formula = randomForest::randomForest(y ~ a + f + o + k, d, ntree = 30,
                                           keep.inbag = TRUE),
      xy = randomForest::randomForest(x, d$y, ntree = 30, keep.inbag = TRUE),
      xy_no_replace = randomForest::randomForest(x, d$y, ntree = 30,
                                                 replace = FALSE,
                                                 sampsize = 150,
                                                 keep.inbag = TRUE),
      xy_matrix = randomForest::randomForest(as.matrix(d[c("a", "k")]), d$y,
                                             ntree = 30, keep.inbag = TRUE)
    )
  })
}

classification_fits <- function() {
  cached_forest("classification", function() {
    d <- mixed_data()
    set.seed(12)
    list(
      formula = randomForest::randomForest(cls ~ a + f + o + k, d, ntree = 30,
                                           keep.inbag = TRUE),
      xy = randomForest::randomForest(d[predictor_names], d$cls, ntree = 30,
                                      nodesize = 5, keep.inbag = TRUE),
      xy_strata = randomForest::randomForest(d[predictor_names], d$cls,
                                             ntree = 30,
                                             sampsize = c(30, 30, 30),
                                             keep.inbag = TRUE)
    )
  })
}

# Rows for `newdata` drawn like the training rows.
fresh_rows <- function(n = 80) mixed_data(n, seed = 99)

# The training rows in the form each fit was given.
training_rows <- function(model) {
  d <- mixed_data()
  if (inherits(model, "randomForest.formula")) return(d)
  vars <- rownames(model$importance)
  if (identical(vars, c("a", "k"))) as.matrix(d[vars]) else d[vars]
}

# Whether any tree of `model` splits on predictor `var`.
splits_on <- function(model, var) {
  column <- match(var, rownames(model$importance))
  any(model$forest$bestvar == column)
}

# Plain-R class probabilities of a randomForest classification (see
# ref_leaf_shares()), with leaves from predict(nodes = TRUE) and draws from
# model$inbag.
leaf_share_probabilities <- function(model, train, newdata = NULL,
                                     y = model$y) {
  leaves_of <- function(rows) {
    attr(predict(model, rows, nodes = TRUE), "nodes")
  }
  ref_leaf_shares(leaves_of(train), model$inbag, y, levels(y),
                  new_leaves = if (!is.null(newdata)) leaves_of(newdata))
}

max_abs_diff <- function(a, b) max(abs(unname(as.matrix(a)) - unname(as.matrix(b))))

# Every supported kind of fit, with its training rows.
prepared_cases <- function() {
  cases <- list()
  if (requireNamespace("randomForest", quietly = TRUE)) {
    cases$rf_regression <- list(model = regression_fits()$formula,
                                data = mixed_data(), fresh = fresh_rows())
    cases$rf_classification <- list(model = classification_fits()$xy,
                                    data = mixed_data(), fresh = fresh_rows())
  }
  if (requireNamespace("ranger", quietly = TRUE)) {
    for (name in c("regression partition", "probability order",
                   "classification ignore")) {
      cases[[name]] <- list(model = rg_fits()[[name]], data = rg_data(),
                            fresh = rg_fresh())
    }
  }
  cases
}
