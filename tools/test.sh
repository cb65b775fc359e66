#!/usr/bin/env bash
# Installs Kestrune with everything its tests use, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
set_timezone
Rscript tools/install-deps.R tests
log=$(mktemp)
R CMD INSTALL . >"$log" 2>&1 || { cat "$log"; exit 1; }
Rscript tools/run-tests.R
