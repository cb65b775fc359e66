#!/usr/bin/env bash
# Installs Kestrune with what it needs, then explains a random forest fitted
# on a built-in data set.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R --suggests
log=$(mktemp)
R CMD INSTALL --no-test-load . >"$log" 2>&1 || { cat "$log"; exit 1; }
Rscript tools/demo.R
