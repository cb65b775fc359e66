#' Feature contributions of a fitted random forest
#'
#' For every observation and every predictor, `feature_contributions()` works
#' out how much that predictor moved the forest's prediction for that
#' observation. Each observation is followed from the root to a leaf of the
#' trees that explain it, and every change in node value on the way is
#' credited to the predictor on which the parent node split. The credits are
#' averaged over those trees, so that an observation's baseline (the mean
#' root value) plus its contributions is the forest's prediction.
#'
#' Two modes:
#' * **Out of bag** (`newdata = NULL`): the training rows in `data` are
#'   explained, each averaged over the trees for which it was out of bag. The
#'   model must keep its in-bag counts (`keep.inbag = TRUE`). `prediction`
#'   then equals the forest's out-of-bag prediction.
#' * **New data**: the rows of `newdata` are explained with every tree.
#'
#' Regression forests use their stored node values. For classification
#' forests, every node's value for each class is found once, as the in-bag
#' share of that class at the node, so the contributions explain each
#' class's probability: the mean over trees of the leaf's in-bag class
#' share. This needs the training rows (`data`) and the in-bag counts in
#' both modes; [prepare_forest()] does it once for many calls.
#'
#' Factor values are matched to the model's levels by name, so the level
#' order of `newdata` does not matter and a subset of the levels is fine
#' (unlike `predict()` of randomForest, which gets some permutations of the
#' levels wrong). The one exception: randomForest's formula method fits
#' ordered factors on their codes and keeps no level names for them, so for
#' such fits ordered factors are taken by position, as `predict()` does.
#'
#' @param model A fitted forest. Supported: [randomForest::randomForest()]
#'   fits of type regression or classification, and [ranger::ranger()] fits
#'   (see [feature_contributions.ranger()]), directly or through caret,
#'   parsnip, workflows or mlr3 (see [feature_contributions-wrappers]);
#'   regression and probability forests of `partykit::cforest()` and
#'   `party::cforest()`, and `RRF::RRF()` regression forests (see
#'   [feature_contributions.cforest()]); or a forest prepared once with
#'   [prepare_forest()], which then also supplies `data` and `y`.
#' @param data The rows the model was fitted on, as a data frame or matrix.
#'   Needed in out-of-bag mode and, for classification, in new-data mode.
#'   They are matched to the fit: when the fit kept row names and `data` has
#'   the same ones in another order, the rows are explained in the order
#'   given; a response column must hold the fit's response (for a formula
#'   whose response is an expression, such as `log(y) ~ .`, the expression
#'   evaluated on `data`); where the node values are found from the rows
#'   (classification, ranger), the leaf values they give must be the fit's
#'   own where the fit stores them (ranger regression and probability
#'   forests), and at every leaf of a classification forest the class the
#'   fit predicts there must be the most frequent (under the fit's class
#'   weights) of the in-bag draws the rows give it. Rows that fail a check
#'   are refused. Rows without row names or response column given to a
#'   randomForest regression fit cannot be checked: pass them in the order
#'   of the fit.
#' @param newdata Rows to explain with every tree, or `NULL` for out-of-bag
#'   mode.
#' @param y The training response, used only when node values come from the
#'   training rows (classification); defaults to the one stored in the
#'   model, and must be that one where the model stores it (randomForest).
#'   For ranger fits of the x/y interface it may also name the response
#'   column of `data`.
#' @param na.action What to do with rows of `newdata` that have missing
#'   values in a predictor the model cannot route: [stats::na.fail()] (the
#'   default) stops, [stats::na.omit()] leaves them out (the other rows keep
#'   their row names), [stats::na.exclude()] gives them `NA` contributions in
#'   place. The training rows must be complete.
#' @param progress Whether to show a progress bar for long jobs, and one
#'   ("Preparing the forest") while a call on a fitted model prepares its
#'   forest (tree by tree, where node values come from the training rows).
#'   The bars follow cli's rules: they appear only after about two
#'   seconds (cli's option `cli.progress_show_after`), redrawn in place in a terminal and
#'   written as a line now and then where the output is not one (an
#'   `Rscript` run logged to a file); `progress = FALSE` or
#'   `options(cli.progress_show_after = Inf)` turns it off. Under a future
#'   plan, progress is reported through progressr (wrap the call in
#'   [progressr::with_progress()]).
#' @param group How to add up the contributions of the columns the forest
#'   saw into groups: a named list maps each group to its columns
#'   (`list(petal = c("Petal.Length", "Petal.Width"))`) and a named
#'   character vector each column to its group (`c(Petal.Length = "petal",
#'   Petal.Width = "petal")`); columns not named keep their own name. `TRUE`
#'   stands for the grouping the model keeps (see [feature_groups()]): for
#'   fits through a framework that made several columns of one predictor,
#'   that predictor (see [feature_contributions-wrappers]); for plain fits,
#'   every column on its own. `NULL` (the default) is `TRUE` for fits
#'   through a framework that made new columns and keeps every column
#'   otherwise; `FALSE` keeps the columns the forest saw. Contributions add
#'   up, so the sums are exact and baseline plus contributions is still the
#'   prediction.
#' @param times For survival forests ([feature_contributions.ranger()]):
#'   the times at which the cumulative hazard is explained, one output each.
#'   `NULL` (the default) takes five of the fit's unique death times, those
#'   10%, 25%, 50%, 75% and 90% of the way through them; `"all"` takes every
#'   death time; numbers take those times (sorted, without repeats). The
#'   cumulative hazard is a step function of time: at a time that is not a
#'   death time it is its value at the last death time at or before that
#'   time, and 0 before the first. Leave it out for other forests.
#' @param output For survival forests: what the contributions explain.
#'   `"chf"` (the default) the cumulative hazard at each of `times`;
#'   `"log_survival"` log S(t), the cumulative hazard negated, at each of
#'   `times`; `"mortality"` ranger's risk score, the sum of the cumulative
#'   hazard over all the fit's death times, as one output. Leave it out for
#'   other forests.
#' @param num.threads Threads of the native walk, as ranger takes them:
#'   `NULL` (the default) for the default, 0 for every core of the machine,
#'   else that many. The default is the environment variable
#'   `R_KESTRUNE_NUM_THREADS`, else `options(kestrune.num.threads = )`,
#'   else `options(Ncpus = )`, else 2. Each row is walked by one thread,
#'   so the results are the same, to the bit, for any number of threads.
#'   Under a future plan, each worker walks its rows on this many threads.
#' @param ... Not used: an unknown or misspelt argument is an error.
#' @section Large jobs:
#' The rows are explained in blocks, and the trees of a block in chunks,
#' one engine call each. Blocks are sized by the tree and a cache budget:
#' with `getOption("kestrune.rows_per_node", 8)` rows per node of the mean
#' tree, and as many rows as fill `getOption("kestrune.cache_budget",
#' 2^23)` bytes of feature and contribution values, a block of new rows has
#' the smaller of the two, a block of out-of-bag rows the larger (never
#' fewer than 1024 rows; new rows no more than let one engine call take
#' every tree, 2^22 / trees, when that is 1024 or more); an engine call has
#' at most
#' `getOption("kestrune.chunk_size", 2^22)` row-tree pairs, and never more
#' than 2^22, so that a user interrupt (Ctrl-C) stops the job within a
#' fraction of a second, leaving the session usable.
#' `options(kestrune.block_rule = "pairs")` brings back the former rule
#' (blocks of `kestrune.chunk_size` row-tree pairs, whatever the trees), for
#' comparison. The sums are added tree by tree in one matrix per block, so
#' the result is bit-for-bit the same whatever the blocks and chunks.
#' New rows are coded for the engine a block at a time (numeric columns are
#' read where they are, factor columns coded once), and the arrays each
#' block leaves behind are collected as the job goes, so that beyond its
#' inputs and the forest a large job holds little more than twice its
#' contributions at its peak. A job whose blocks leave less than 64 MB
#' behind in all leaves them to R's own collections: collecting as it goes
#' would bring on more of R's full collections, which take some 0.2 s each
#' in a session with large packages (such as Matrix) loaded. A call that
#' prepares a large forest (16 MB or more) first collects its garbage and,
#' with the GNU C library, hands the memory the preparation freed back to
#' the system, so that the job's arrays do not come on top of it;
#' [prepare_forest()] does the same.
#'
#' With a [future::plan()] of more than one worker and the future.apply
#' package installed, jobs of 2048 rows or more run on the workers, one unit
#' per worker: `multicore` (forked workers that share the forest's memory),
#' `multisession`, or `cluster` across machines. A unit is a run of rows:
#' each worker receives its own rows, and the result is bit-for-bit the
#' sequential one. Multisession and cluster workers keep the last forest
#' they were sent (and the session a reference to it), so that later calls
#' with the same forest on the same plan send each worker its rows alone;
#' a worker that lost it is sent it again, and
#' `options(kestrune.reuse = FALSE)` sends it with every unit and keeps
#' none. Only when the workers keep no forest (reuse is off, or the plan's
#' workers were found to keep nothing between calls) and the forest is
#' larger than the rows, a unit is a run of trees, sent with all rows (each
#' worker receives only its own trees), whose sums are added in tree order,
#' which agrees with the sequential result to rounding (about 1e-15
#' relative).
#' `options(kestrune.future_units = "rows")` or `"trees"` chooses one: tree
#' units can make a single call on few rows with a large forest quicker,
#' since row units send the whole forest to every worker the first time.
#' Progress under a future plan is reported through progressr. Without
#' a plan, or with `plan(sequential)`, the job runs in the session.
#' @section Reuse within a session:
#' A call on a fitted model prepares its forest first: the conversion, the
#' checks and, for ranger and classification forests, every node's value
#' from the training rows. The session keeps the last forest so prepared,
#' so that the next call on the same fit (the same object, or one identical
#' to it bit for bit) with `data` and `y` of the same content prepares
#' nothing: only the rows are explained. The content of `data` and `y` is
#' known by a hash of their bytes, read at several GB per second, so rows
#' changed since, even in place (`data.table::set()` on a data frame), a
#' model changed since, or another model, is prepared anew, and its forest
#' replaces the kept one.
#'
#' The session holds one forest at a time: the prepared forest (its size is
#' what `print(prepare_forest(model, data))` shows; the node tables, the
#' node values and, when `data` was given, the training rows coded for the
#' engine) and a reference to the model it was made from, which is then not
#' freed until another model is explained. It takes no copy of it. Rows
#' held in a data.table or an mlr3 task are not reused; an mlr3 learner is
#' known by its trained state. [mdi_oob()] takes and keeps the forest the
#' same way. The session also keeps the all-zero bag counts that the engine
#' reads for new rows (one integer matrix, the largest its calls have
#' needed, at most 2^22 counts or 16 MB), so that later calls do not make
#' them again. `options(kestrune.reuse = FALSE)` turns reuse off: every call
#' prepares its own forest and counts, and the next call drops the kept
#' ones.
#' [prepare_forest()] gives a forest to keep yourself instead.
#' @section When `prediction` differs from the model's own:
#' `prediction` is the mean, over the trees that explain a row, of the value
#' of the leaf it reaches. It equals the model's out-of-bag prediction
#' (`predicted` of randomForest, `predictions` of ranger) and `predict()` on
#' new rows, to about 1e-14, except in these cases:
#' * forests joined with [randomForest::combine()] or grown further with
#'   [randomForest::grow()]: randomForest does not recompute the out-of-bag
#'   prediction of the whole forest (it keeps an approximation), while the
#'   contributions use every tree's in-bag counts;
#' * ranger fits with `holdout = TRUE`: the stored predictions are of the
#'   held-out rows' trees, with case weights, as ranger defines them;
#' * classification: the contributions explain each class's probability,
#'   the mean in-bag class share of the leaves, not the share of votes for
#'   it (randomForest's `votes` and `predict(type = "prob")`, ranger's class
#'   predictions). On `randomForest(Species ~ ., iris, keep.inbag = TRUE)`
#'   with default settings (`set.seed(1)`), the out-of-bag shares differ
#'   from `votes` by up to 0.0085 for a row and class, 0.00017 on average;
#'   larger leaves (a larger `nodesize`) make the difference larger.
#' @section One output:
#' A result explains one output (regression, or a survival forest at one
#' time or its mortality, or the one class kept with `fc[, , "setosa"]`) or
#' several (the classes of a classification forest, the times of a survival
#' forest). A result with one output is shaped as a regression result:
#' `contributions` is an n x p matrix, so that `fc$contributions[, "karno"]`
#' is one predictor's contributions, and `baseline` and `prediction` are
#' vectors of length n; `labels` names the output. The result keeps its
#' outputs as its third index all the same: `dim(fc)` is n x p x 1,
#' `dimnames(fc)[[3]]` is the label, `fc[, , 1]` keeps it, `summary()` and
#' `as.data.frame()` have their `class` or `time` column, `rbind()` binds
#' such results, and the pictures and [interactions()] explain that output.
#' `as.matrix(fc)` is `fc$contributions`, and `shapviz::shapviz(fc)` gives
#' one shapviz object, as for regression.
#' @return An object of class `feature_contributions`, a list with
#'   * `contributions`: an n x p matrix (regression, or one output) or an
#'     n x p x K array (K classes, or K times of a survival forest, K >= 2),
#'     named by rows, predictors and outputs;
#'   * `baseline`: each row's mean root value over the trees used, a vector
#'     of length n (or an n x K matrix);
#'   * `prediction`: `baseline` plus the summed contributions, shaped as
#'     `baseline`;
#'   * `labels`: the labels of the outputs (classes, times, or
#'     `"mortality"`), for classification and survival results;
#'   * `x`: the explained rows' predictor values, a data frame;
#'   * `oob`: `TRUE` in out-of-bag mode;
#'   * `model_type`: `"regression"`, `"classification"` or `"survival"`
#'     (whose outputs are times, or the mortality; the result then also
#'     keeps `output` and `times`, see [feature_contributions.ranger()]);
#'   * `forest`: a fingerprint of the forest (a short string), the same for
#'     every result explained with it, prepared or not, in either mode;
#'     `rbind()` binds only results whose fingerprints agree.
#'
#'   Rows are named by the row names of the rows explained; rows with
#'   automatic row names (1, 2, ...) are left unnamed, and a subset of
#'   them is named by its row numbers.
#'
#'   Rows that were never out of bag get `NA`, with a warning of class
#'   `kestrune_warning`.
#' @seealso [prepare_forest()] to convert a forest once for many calls;
#'   [print.feature_contributions()], [summary.feature_contributions()],
#'   [plot.feature_contributions()], [as.data.frame.feature_contributions()].
#' @export
#' @examplesIf requireNamespace("randomForest", quietly = TRUE) && requireNamespace("MASS", quietly = TRUE)
#' set.seed(1)
#' boston <- MASS::Boston
#' rf <- randomForest::randomForest(medv ~ ., boston, ntree = 50,
#'                                  keep.inbag = TRUE)
#' fc <- feature_contributions(rf, boston)
#' fc
#' # baseline plus contributions is the out-of-bag prediction
#' all.equal(fc$prediction, unname(rf$predicted))
#'
#' # new rows, explained with every tree
#' fc_new <- feature_contributions(rf, newdata = boston[1:5, ])
#' all.equal(fc_new$prediction, unname(predict(rf, boston[1:5, ])))
#'
#' # classification: contributions to each class probability
#' rf_iris <- randomForest::randomForest(Species ~ ., iris, ntree = 50,
#'                                       keep.inbag = TRUE)
#' fc_iris <- feature_contributions(rf_iris, iris)
#' head(fc_iris$prediction)
feature_contributions <- function(model, data = NULL, newdata = NULL,
                                  y = NULL, na.action = stats::na.fail,
                                  progress = TRUE, group = NULL,
                                  times = NULL, output = NULL,
                                  ..., num.threads = NULL) {
  UseMethod("feature_contributions")
}

#' @export
feature_contributions.default <- function(model, data = NULL, newdata = NULL,
                                          y = NULL, na.action = stats::na.fail,
                                          progress = TRUE, group = NULL,
                                          times = NULL, output = NULL,
                                          ..., num.threads = NULL) {
  supported_class(model, "feature_contributions")
}

#' @rdname prepare_forest
#' @inheritParams feature_contributions
#' @export
feature_contributions.kestrune_forest <- function(model, data = NULL,
                                                  newdata = NULL, y = NULL,
                                                  na.action = stats::na.fail,
                                                  progress = TRUE,
                                                  group = NULL, times = NULL,
                                                  output = NULL,
                                                  quantiles = NULL, ...,
                                                  num.threads = NULL) {
  fun <- "feature_contributions"
  check_dots_empty(fun, ...)
  request <- survival_request(times, output, fun)
  if (!is.null(data) || !is.null(y)) {
    kestrune_stop(fun, "`model` is a prepared forest, which keeps its ",
                  "training rows and response; pass `data` and `y` to ",
                  "prepare_forest() instead.")
  }
  check_na_action(na.action, fun)
  with_threads(num.threads, fun, with_prepared_errors(fun, {
    check_prepared(model, fun)
    model <- survival_view(model, request, fun)
    model <- if (!is.null(model$combine$quantile)) {
      quantile_view(model, quantiles, NULL, fun)
    } else {
      refuse_quantiles(quantiles, fun)
      model
    }
    explain_prepared(model, newdata, na.action, progress, fun, group = group)
  }))
}

#' Feature contributions of a forest fitted through caret, tidymodels or mlr3
#'
#' [feature_contributions()] methods for random forests fitted through a
#' modelling framework: caret [caret::train()] fits of method `"rf"` or
#' `"ranger"` (formula or x/y interface, with or without `preProcess`),
#' parsnip fits of [parsnip::rand_forest()] with the `"randomForest"` or
#' `"ranger"` engine, fitted [workflows::workflow()]s with a formula,
#' variables or recipe preprocessor and such a model, tune
#' [tune::last_fit()] results of such a workflow, and trained mlr3
#' learners whose model is a ranger or randomForest forest (mlr3learners'
#' `"regr.ranger"` and `"classif.ranger"`).
#'
#' `data` and `newdata` are the rows as you pass them to the framework (for
#' mlr3 also a `Task`); they go through the framework's own preprocessing
#' (caret's formula and `preProcess`, parsnip's formula,
#' [hardhat::forge()] with the workflow's blueprint, the learner's features)
#' and the inner forest explains the rows it saw. Its training response is
#' taken from the framework where it keeps it (caret's training data, the
#' workflow's mold) or from `data` (the formula's response, the mlr3 task's
#' target); pass `y` for fits that keep neither.
#'
#' The result is read in your units. Where the framework made several
#' columns of one predictor (caret's formula interface makes indicator
#' columns of a factor, as does a recipe's `step_dummy()`), their
#' contributions are added up into that predictor by default (`group =
#' FALSE` keeps the columns the forest saw). Where a column the forest saw
#' is named like a predictor you passed, `x` holds your values, not the
#' preprocessed ones: after caret's `preProcess = c("center", "scale")` or a
#' recipe's `step_normalize()`, `x$lstat` is 4.98, not -1.07, with or without
#' grouping, so that the pictures' axes are the predictors' own. Factors the
#' forest saw keep its level order.
#'
#' A tune [tune::last_fit()] result is explained as its workflow, fitted on
#' the split's training rows (with the validation rows, for
#' `add_validation_set = TRUE`). Those rows, `rsample::training()` of the
#' split it keeps, are `data` unless you pass it: `feature_contributions(
#' last)` explains them out of bag, and `feature_contributions(last,
#' newdata = rsample::testing(last$splits[[1]]))` the test rows whose
#' predictions [tune::collect_predictions()] gives. Other tune results
#' ([tune::fit_resamples()], [tune::tune_grid()]) keep no fitted model: fit
#' their workflow ([tune::extract_workflow()], kept with `save_workflow =
#' TRUE` in their control) on the training rows and explain that.
#'
#' The training rows are the rows you fitted on, as you passed them. For a
#' caret formula fit whose `na.action` dropped rows, pass all of them (as
#' caret keeps them in its training data) or only the rows it kept; caret
#' renamed the rows with [make.names()] before the fit, and out-of-bag
#' results carry those names.
#'
#' [prepare_forest()] takes the same fits and keeps the framework's
#' preprocessing (for caret, only the parts of the fit it needs), so that
#' `feature_contributions(prepared, newdata = )` takes rows as you pass them
#' to the framework, also after [saveRDS()] and [readRDS()] in a new
#' session; the framework's package is loaded when rows go through it.
#'
#' The forest must keep its in-bag counts, which the engine arguments of
#' each framework pass through: `train(..., keep.inbag = TRUE)` (caret),
#' `set_engine("ranger", keep.inbag = TRUE)` (parsnip, workflows) and
#' `lrn("regr.ranger", keep.inbag = TRUE)` (mlr3). A randomForest regression
#' forest needs them only out of bag.
#'
#' Baseline plus contributions equals the framework's `predict()`: the
#' regression prediction, or each class's probability for ranger
#' probability forests (caret's `classProbs = TRUE`, parsnip's and mlr3's
#' probability predictions). For randomForest classification forests the
#' contributions explain the leaves' in-bag class shares, which equal the
#' vote shares of `predict(type = "prob")` when the leaves are pure.
#'
#' @inheritParams feature_contributions
#' @param model A fitted `train`, `model_fit` or `workflow` object, a tune
#'   `last_fit` result, or a trained mlr3 `Learner`.
#' @param na.action What to do with rows of `newdata` that, after the
#'   framework's preprocessing, have missing values the forest cannot route;
#'   as for [feature_contributions()].
#' @param group How to add up the contributions of the columns the forest
#'   saw: `NULL` (the default) groups them back into the predictors you
#'   passed where the framework made new columns (as `TRUE` does) and keeps
#'   them otherwise; `FALSE` keeps the columns the forest saw; `TRUE` groups
#'   them back into the predictors you passed, where the framework made
#'   several columns of one (caret's formula interface makes indicator
#'   columns of a factor, as does a recipe's `step_dummy()`), see
#'   [feature_groups()], and shows every predictor's values as you passed
#'   them; a named list maps
#'   each group to its columns (`list(Species = c("Speciesversicolor",
#'   "Speciesvirginica"))`) and a named character vector each column to its
#'   group (`c(Speciesversicolor = "Species", Speciesvirginica = "Species")`).
#'   Columns not named keep their own name, so a group named like such a
#'   column takes it in. The sums are exact, so every identity still holds.
#' @param ... Not used: an unknown or misspelt argument is an error.
#' @return A `feature_contributions` object, as described in
#'   [feature_contributions()], with one column per group when `group` is
#'   used; the values of a group that is one of the predictors you passed
#'   are that predictor's values.
#' @seealso [feature_groups()] for the grouping a framework keeps.
#' @name feature_contributions-wrappers
#' @examples
#' if (requireNamespace("caret", quietly = TRUE) &&
#'     requireNamespace("randomForest", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- caret::train(Sepal.Length ~ ., iris, method = "rf",
#'                       trControl = caret::trainControl(method = "none"),
#'                       tuneGrid = data.frame(mtry = 2), ntree = 50,
#'                       keep.inbag = TRUE)
#'   rows <- iris[c(1, 51, 101), ]
#'   fc <- feature_contributions(fit, iris, newdata = rows)
#'   colnames(fc$contributions)  # Species: its indicator columns added up
#'   all.equal(unname(fc$prediction), unname(predict(fit, rows)))
#'
#'   # the columns the forest saw
#'   fc_columns <- feature_contributions(fit, iris, newdata = rows,
#'                                       group = FALSE)
#'   colnames(fc_columns$contributions)
#' }
NULL

# Every method for a fitted model, plain or wrapped, is this one function:
# explain_model() unwraps, converts and explains.
#' @rdname feature_contributions-wrappers
#' @export
feature_contributions.train <- function(model, data = NULL, newdata = NULL,
                                        y = NULL, na.action = stats::na.fail,
                                        progress = TRUE, group = NULL,
                                        times = NULL, output = NULL,
                                        ..., num.threads = NULL) {
  with_threads(num.threads, "feature_contributions",
               explain_model(model, data, newdata, y, na.action, progress,
                             group, times, output, ...))
}

#' @rdname feature_contributions-wrappers
#' @export
feature_contributions.model_fit <- feature_contributions.train

#' @rdname feature_contributions-wrappers
#' @export
feature_contributions.workflow <- feature_contributions.train

#' @rdname feature_contributions-wrappers
#' @export
feature_contributions.Learner <- feature_contributions.train

#' @rdname feature_contributions-wrappers
#' @export
feature_contributions.tune_results <- feature_contributions.train

#' @rdname feature_contributions
#' @export
feature_contributions.randomForest <- feature_contributions.train

#' Feature contributions of conditional inference forests and RRF
#'
#' The [feature_contributions()] methods for the forests of
#' `partykit::cforest()` and `party::cforest()`, and for regularized random
#' forests of `RRF::RRF()`.
#'
#' * **partykit** (`cforest()`): regression forests (a numeric response)
#'   and probability forests (a factor response). The contributions explain
#'   `predict(model, newdata)` (`type = "prob"` for each class's
#'   probability) with its default `scale = TRUE`: the mean over trees of
#'   each leaf's in-bag-weighted mean response, every node's value being
#'   that weighted mean over its in-bag rows (`model$weights`, which case
#'   weights shape), found once from the training frame the fit keeps. Out
#'   of bag (`data` given, `newdata = NULL`) they explain `predict(model,
#'   OOB = TRUE)`: a row is out of bag where its weight is 0. With `scale =
#'   FALSE` they explain `predict(scale = FALSE)`, the ratio of the trees'
#'   summed leaf sums of weighted response and of weight (the combine step
#'   of grf's forests; see `scale`). partykit's `predict()` sends a row at
#'   random where a split cannot place it: a missing value at a split without surrogates, or a
#'   factor level that no in-bag row of the node had. Such rows have no
#'   fixed prediction: rows with missing values are refused (see
#'   `na.action`), and rows that reach a split on a level it does not
#'   place get `NA` contributions, with a warning of class
#'   `kestrune_warning`. A forest grown on rows it routed at random
#'   (missing values in a predictor it splits on) is refused, and so is one
#'   grown with honesty (two fractions in `perturb`, whose `predict()`
#'   weighs a second sample, `honest_weights`). Splits must be binary.
#' * **partykit survival forests** (a right-censored `Surv(time, status)`
#'   response): `predict(model, type = "prob")` gives each row a
#'   `survfit()` Kaplan-Meier curve of the training response weighted by
#'   the forest's weights, so that at each event time of the training
#'   response the events and those at risk are forest-weighted sums: each
#'   node keeps their in-bag-weighted means (sums with `scale = FALSE`) at
#'   every event time, each time's hazard (events over those at risk) is
#'   split by the ratio rule and the survival by the product rule in time
#'   order, as for grf survival forests ([feature_contributions.grf()]).
#'   The contributions explain S(t) (`output = "survival"`, the default),
#'   the curve's `surv`, or the cumulative hazard (`output = "chf"`), its
#'   Nelson-Aalen `cumhaz`, at `times` (`model_type` `"survival"`, one
#'   output per time): by default five of the event times, 10%, 25%, 50%,
#'   75% and 90% of the way through them, `"all"` every event time, or
#'   numbers, each taking the curve's value at the last event time at or
#'   before it (1, or 0 for `"chf"`, before the first), as `summary(curve,
#'   times = , extend = TRUE)`. Out of bag, the curves of `predict(model,
#'   OOB = TRUE, type = "prob")`. The median survival time that
#'   `predict(type = "response")` reads off the curve jumps from one event
#'   time to another: it is no smooth function of the trees' sums and is
#'   not explained. Responses of another type (left- or interval-censored,
#'   counting), without events, or with times that differ by less than
#'   `survfit()`'s tolerance for ties (which it merges in some rows' curves
#'   and not in others) are refused. A prepared forest keeps every event
#'   time: each call takes any `times` and either output.
#' * **party** (`cforest()`, the S4 class `"RandomForest"`): regression and
#'   probability forests. `predict()` is the mean over trees of each leaf's
#'   stored prediction, and every node stores its own, which the
#'   contributions take. Out of bag, the trees in which the row's weight is
#'   0 (`predict(model, OOB = TRUE)`). A missing value in `newdata` goes
#'   where party sends it: to the daughter with the larger in-bag weight
#'   sum, the right one on a tie, unless the forest has surrogate splits,
#'   whose routing is not followed: its rows with missing values are then
#'   refused.
#' * **RRF** (`RRF()`, classes `"RRF"`): regression forests, from their
#'   stored node means, out of bag (`keep.inbag = TRUE`) and on new data, as
#'   for randomForest. RRF's `inbag` marks rows 0/1 rather than counting
#'   their draws, so the class shares of a classification forest cannot be
#'   recomputed: classification forests are refused.
#'
#' `data` is needed out of bag only (the node values come from the model
#' itself), and is checked against the fit's own rows and response.
#' Everything that takes other results takes these: [prepare_forest()],
#' future plans, `summary()`, pictures, [interactions()], [mdi_oob()] and
#' shapviz.
#'
#' @inheritParams feature_contributions
#' @param model A `partykit::cforest()`, `party::cforest()` or `RRF::RRF()`
#'   fit.
#' @param scale For partykit fits, the `scale` of the `predict()` explained:
#'   `TRUE` (its default) the mean over trees of the leaves' weighted means;
#'   `FALSE` the forest's weighted sum of the response over its weight sum
#'   (leaves weighted by their in-bag weight), explained through the ratio
#'   of the two (each node keeps both sums).
#' @param times,output For partykit survival forests, the times and the
#'   output (`"survival"` or `"chf"`) explained (see above); leave them out
#'   for other forests.
#' @return A `feature_contributions` object, as described in
#'   [feature_contributions()]; `model_type` is `"classification"` for
#'   probability forests and `"survival"` for survival forests.
#' @seealso [feature_contributions()] for the result and its methods.
#' @export
#' @examplesIf requireNamespace("partykit", quietly = TRUE)
#' set.seed(1)
#' cf <- partykit::cforest(Sepal.Length ~ ., iris, ntree = 20)
#' fc <- feature_contributions(cf, newdata = iris[1:5, ])
#' all.equal(unname(fc$prediction), unname(predict(cf, newdata = iris[1:5, ])))
#' fc_oob <- feature_contributions(cf, iris)
#' all.equal(unname(fc_oob$prediction), unname(predict(cf, OOB = TRUE)))
#' # predict(scale = FALSE): a ratio of the forest's weighted sums
#' fc_sums <- feature_contributions(cf, newdata = iris[1:5, ], scale = FALSE)
#' all.equal(unname(fc_sums$prediction),
#'           unname(predict(cf, newdata = iris[1:5, ], scale = FALSE)))
#'
#' # survival: S(t) at three times, from each row's weighted survfit()
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   vet <- survival::veteran
#'   cs <- partykit::cforest(survival::Surv(time, status) ~ age + karno +
#'                             celltype, vet, ntree = 20)
#'   fc_surv <- feature_contributions(cs, newdata = vet[1:5, ],
#'                                    times = c(30, 100, 365))
#'   curves <- predict(cs, newdata = vet[1:5, ], type = "prob")
#'   own <- t(sapply(curves, function(s) {
#'     summary(s, times = c(30, 100, 365), extend = TRUE)$surv
#'   }))
#'   all.equal(unname(fc_surv$prediction), unname(own))
#' }
feature_contributions.cforest <- function(model, data = NULL, newdata = NULL,
                                          y = NULL, na.action = stats::na.fail,
                                          progress = TRUE, group = NULL,
                                          times = NULL, output = NULL, ...,
                                          scale = TRUE, num.threads = NULL) {
  with_threads(num.threads, "feature_contributions",
               explain_model(cforest_scaled(model, scale,
                                            "feature_contributions"),
                             data, newdata, y, na.action, progress, group,
                             times, output, ...))
}

#' @rdname feature_contributions.cforest
#' @export
feature_contributions.RandomForest <- feature_contributions.train

#' @rdname feature_contributions.cforest
#' @export
feature_contributions.RRF <- feature_contributions.train

#' Feature contributions of a ranger forest
#'
#' The [feature_contributions()] method for fits of [ranger::ranger()]:
#' regression, probability (`probability = TRUE`), classification and
#' survival forests, grown with any `respect.unordered.factors` mode.
#'
#' ranger keeps no values at interior nodes, so every node's value is found
#' once per forest from the in-bag draws: the mean response of the draws
#' that reach the node for regression, and each class's share of them for
#' probability and classification forests. This needs the fit's in-bag
#' counts (`keep.inbag = TRUE`), the training rows (`data`) and the training
#' response; [prepare_forest()] does it once for many calls. The leaf values
#' found must be the fit's own, which catches training rows given in
#' another order or with another response.
#'
#' Regression and probability forests grown with `node.stats = TRUE` keep
#' every node's number of in-bag draws (and, for regression, its mean
#' response), from which every node's value follows without the training
#' rows: such fits explain faster (a first call on a 1e5-row fit skips a
#' walk of every training row through every tree), and on new rows need no
#' `data` at all. Given `data` (out of bag, or to [prepare_forest()]), the
#' rows are checked against a sample of leaves, as randomForest's stored
#' node values are; node statistics that do not hold together (a node's
#' draws or mean not those of its children, leaf means that are not the
#' leaf values) are refused as damaged. The results are those of the same
#' fit grown without them: the same numbers for probability forests, and
#' for regression to rounding (the fit's own node means are used). A
#' classification fit keeps only a class at each node, so its node values
#' still come from the rows.
#'
#' * **Regression**: `prediction` equals the fit's out-of-bag `predictions`
#'   (out of bag) and `predict(model, newdata)$predictions` (new data).
#' * **Probability forests**: the same for each class's probability.
#' * **Classification forests** (majority vote): the contributions explain
#'   each class's probability, the mean over trees of the leaf's in-bag class
#'   share, not the vote.
#' * **Survival forests** (`ranger(Surv(time, status) ~ ., data)`): a
#'   survival forest keeps at each leaf the cumulative hazard (CHF) at every
#'   unique death time of the fit, and predicts the CHF as the mean over
#'   trees of those leaf values; so the CHF at a time, its negative log S(t)
#'   and its sum over the death times (ranger's mortality) are tree
#'   averages, and are explained exactly (`output`, `times`). Each time is
#'   one output, as each class is for a probability forest: pick one with
#'   `time =` in `as.matrix()`, `summary()`, `plot()` and `autoplot()`, or
#'   with `fc[, , "100"]`. `prediction` equals
#'   `predict(model, newdata)$chf` at the times (and `log()` of its
#'   `survival`, or the row sums of its `chf` for the mortality) on new
#'   data, and the fit's out-of-bag `chf` out of bag. Every node's CHF is
#'   the estimate ranger makes at a leaf: Nelson-Aalen over the node's
#'   in-bag draws, a row drawn twice counting twice, with ranger's rule for
#'   who is at risk (a draw is at risk at a death time when its time is
#'   after the previous death time). The training response is the left side
#'   of the formula evaluated on `data` (`Surv()` is found in the survival
#'   package), or the time and status columns the fit names, or `y` (a
#'   `Surv` object or a two-column matrix of time and 0/1 status). Each
#'   time asked for costs one node-value table as large as the forest's node
#'   tables while the call runs (so `times = "all"` on a forest with
#'   hundreds of death times needs that many tables). ranger does not grow
#'   survival forests on rows with missing values; [mdi_oob()] does not take
#'   survival forests.
#'
#' Factor values are matched to the fit's levels by name; partitions of
#' factors with more than 31 levels are explained exactly. A level that the
#' fit has not seen (in `newdata`) goes where ranger's `predict()` sends it:
#' in "ignore" and "order" mode, and for ordered factors, it is taken as a
#' level past the last one and goes right of every threshold; in
#' "partition" mode it belongs to no side of any partition and goes where
#' ranger sends levels without training rows. The result's `x` shows it as
#' given, as an extra level. (randomForest fits refuse such levels, as their
#' `predict()` does.) A fit grown on
#' rows with missing values (`na.action = "na.learn"`, ranger's default)
#' keeps a branch for them at each split: rows with missing values, in
#' `data` and `newdata`, follow those branches as ranger's `predict()` does,
#' and `na.action` does not apply. A fit grown on complete rows learnt no
#' such branches; its missing values are handled by `na.action`.
#'
#' Split rules and options that shape the trees alone are taken as any
#' other fit, exactly: `splitrule = "extratrees"`, `"maxstat"` and
#' `"hellinger"` as well as the defaults, `case.weights`,
#' `regularization.factor` and `always.split.variables` (each checked
#' against ranger's `predict()`, out of bag and on new data).
#'
#' @param model A [ranger::ranger()] fit grown with `keep.inbag = TRUE`.
#'   Quantile regression forests (`quantreg = TRUE`) are explained for
#'   their mean prediction (`predict(type = "response")`), which is that of
#'   their trees; their quantiles are not: they come from the responses each
#'   leaf keeps, not from values at the nodes, and are no sum of
#'   contributions. Nor are fits
#'   whose trees were changed after fitting: [ranger::deforest()] is caught,
#'   and so are the leaf values that [ranger::hshrink()] shrinks (such a fit
#'   is refused).
#' @param data The rows the model was fitted on, in the same order, as a data
#'   frame or matrix. Needed in both modes, but for new rows of a regression
#'   or probability fit grown with `node.stats = TRUE`. A response column is
#'   not a predictor.
#' @param newdata Rows to explain with every tree, or `NULL` to explain the
#'   training rows out of bag.
#' @param y The training response, or the name of its column in `data`. By
#'   default it is the left side of the formula written in the fit's call
#'   (`log(y) ~ .` gives `log(y)` of `data`; so do formulas built there from
#'   constants, `as.formula("log(y) ~ a")` or `reformulate()`), else the
#'   column of `data` that the fit names as its dependent variable. ranger
#'   keeps its call, not its formula: a formula passed by name (`ranger(fo,
#'   d)` inside a function) is not looked up anywhere, and its response is
#'   taken from that column only where the fit's leaves (and, for
#'   classification, its count of each class) confirm it; otherwise pass
#'   `y`. Fits of the x/y interface name no response, so they need `y`.
#' @inheritParams feature_contributions
#' @param ... Not used: an unknown or misspelt argument is an error.
#' @return A `feature_contributions` object, as described in
#'   [feature_contributions()]; `model_type` is `"classification"` for
#'   probability and classification forests, and `"survival"` for survival
#'   forests, whose outputs are named by their times (or `"mortality"`);
#'   their result also keeps `output` and `times`.
#' @seealso [feature_contributions()] for the result and its methods.
#' @export
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' fit <- ranger::ranger(Sepal.Length ~ ., iris, num.trees = 50,
#'                       keep.inbag = TRUE, seed = 1)
#' fc <- feature_contributions(fit, iris)
#' fc
#' # baseline plus contributions is the out-of-bag prediction
#' all.equal(unname(fc$prediction), fit$predictions)
#'
#' # new rows, explained with every tree; the factor Species split by
#' # partitions of its levels
#' part <- ranger::ranger(Sepal.Length ~ ., iris, num.trees = 50,
#'                        respect.unordered.factors = "partition",
#'                        keep.inbag = TRUE, seed = 1)
#' rows <- iris[c(1, 51, 101), ]
#' fc_new <- feature_contributions(part, iris, newdata = rows)
#' all.equal(unname(fc_new$prediction), predict(part, rows)$predictions)
#'
#' # probability forest: contributions to each class probability
#' prob <- ranger::ranger(Species ~ ., iris, num.trees = 50,
#'                        probability = TRUE, keep.inbag = TRUE, seed = 1)
#' fc_prob <- feature_contributions(prob, iris)
#' all.equal(unname(fc_prob$prediction), unname(prob$predictions))
#'
#' # survival forest: the cumulative hazard at a few times
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   surv <- ranger::ranger(survival::Surv(time, status) ~ ., survival::veteran,
#'                          num.trees = 50, keep.inbag = TRUE, seed = 1)
#'   fc_surv <- feature_contributions(surv, survival::veteran,
#'                                    times = c(30, 100, 365))
#'   print(fc_surv)
#'   # out of bag: the fit's own out-of-bag CHF at those times
#'   at <- findInterval(c(30, 100, 365), surv$unique.death.times)
#'   all.equal(unname(fc_surv$prediction), surv$chf[, at])
#' }
feature_contributions.ranger <- feature_contributions.train
