#!/usr/bin/env bash
# Installs Kestrune with what it needs, then explains a random forest fitted
# on a built-in data set.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R --suggests
R CMD INSTALL --no-test-load . >/tmp/kestrune-install.log 2>&1 || { cat /tmp/kestrune-install.log; exit 1; }
Rscript tools/demo.R
