#!/usr/bin/env bash
# Installs Kestrune with everything its tests use, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript tools/install-deps.R --suggests
R CMD INSTALL . >/tmp/kestrune-install.log 2>&1 || { cat /tmp/kestrune-install.log; exit 1; }
Rscript tools/run-tests.R
