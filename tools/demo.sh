#!/usr/bin/env bash
# Installs Kestrune with what the demo needs (its Imports and randomForest;
# about a minute on an empty library), then explains a random forest fitted
# on a built-in data set.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
set_timezone
Rscript tools/install-deps.R demo
log=$(mktemp)
R CMD INSTALL --no-test-load . >"$log" 2>&1 || { cat "$log"; exit 1; }
Rscript tools/demo.R
