#!/usr/bin/env bash
# Runs the test suite, the fuzz corpora and batches of generated fuzz cases
# (native entry point, and half as many of feature_contributions()) under
# valgrind's memcheck (R -d valgrind), one R process, and counts the
# invalid reads, invalid writes and uses of uninitialised values it reports.
# On demand only (slow): tools/valgrind.sh [--cases=N]   (default 300)
# Work files go to $KESTRUNE_VG_DIR (default: a new temporary directory).
# Exits non-zero when memcheck reports any error.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
set_timezone
root=$(pwd)

cases=300
for arg in "$@"; do
  case "$arg" in
    --cases=*) cases=${arg#--cases=} ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }

dir=${KESTRUNE_VG_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kestrune-vg.XXXXXX")}
mkdir -p "$dir"
echo "== build for valgrind in $dir"
cat > "$dir/Makevars" <<EOF
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
EOF
if ! copy_and_build "$dir" "$dir/install.log"; then
  cat "$dir/install.log"
  exit 1
fi

export NOT_CRAN=true
cat > "$dir/run.R" <<EOF
setwd("$root")
source("tests/testthat/helper-reference.R")
source("tests/fuzz/fuzz_entry.R")
source("tests/fuzz/fuzz_layer2.R")
loadNamespace("Kestrune")
if (dir.exists("tests/testthat")) {
  res <- as.data.frame(testthat::test_dir("tests/testthat", package = "Kestrune",
    load_package = "installed", reporter = "summary", stop_on_failure = FALSE))
  cat(sprintf("tests: %d test blocks, %d failed\n", nrow(res),
              sum(res\$failed > 0 | res\$error)))
}
tally <- character(0)
files <- list.files("tests/fuzz/corpus", pattern = "[.]rds\$", full.names = TRUE)
# the slow empty-tree loop adds nothing under memcheck but hours
files <- files[!grepl("n-trees-imax-no-rows|hang-seed3-case62", files)]
for (f in files) tally <- c(tally, fz_run_case(readRDS(f))\$outcome)
for (i in seq_len($cases)) tally <- c(tally, fz_run_case(fz_make_case(9001, i))\$outcome)
if (requireNamespace("randomForest", quietly = TRUE)) {
  files <- list.files("tests/fuzz/corpus-r-layer", pattern = "[.]rds\$", full.names = TRUE)
  for (f in files) tally <- c(tally, paste("layer 2", fz_run_case(readRDS(f))\$outcome))
  for (i in seq_len($cases %/% 2)) {
    tally <- c(tally, paste("layer 2", fz_run_case(fz2_make_case(9001, i))\$outcome))
  }
}
cat("fuzz outcomes under valgrind:\n")
print(table(tally))
EOF

echo "== R -d valgrind: test suite, corpora, $cases + $((cases / 2)) generated cases"
R_LIBS="$dir/lib${R_LIBS:+:$R_LIBS}" R -d "valgrind --tool=memcheck --track-origins=yes \
  --error-exitcode=0 --log-file=$dir/valgrind.%p.log" --vanilla --no-echo -f "$dir/run.R" \
  > "$dir/run.log" 2>&1
status=$?
tail -20 "$dir/run.log"

logs=$(ls "$dir"/valgrind.*.log)
count() { cat $logs | grep -cE "$1" || true; }
errors=$(cat $logs | sed -nE 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/p' | awk '{s+=$1} END {print s+0}')
echo "== memcheck ($dir/valgrind.*.log)"
echo "invalid reads:              $(count 'Invalid read')"
echo "invalid writes:             $(count 'Invalid write')"
echo "uninitialised values:       $(count 'uninitialised')"
echo "invalid frees:              $(count 'Invalid free|Mismatched free')"
echo "error summary (all):        $errors errors"
echo "R exit status:              $status"
[ "$errors" -eq 0 ] && [ "$status" -eq 0 ]
