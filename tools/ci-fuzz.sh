#!/usr/bin/env bash
# Bounded fuzz for CI.
#   native entry point: replays every saved case in tests/fuzz/corpus/ and
#   runs 2,000 generated cases from fixed seeds;
#   the R layer (skipped with --no-layer2): replays
#   tests/fuzz/corpus-r-layer/ and runs 1,000 generated cases of
#   feature_contributions() and prepare_forest() on damaged randomForest and
#   ranger fits and prepared forests, rows and arguments.
# Cases run in child processes (as many as there are cores, 2 to 4). Exits
# non-zero when a case crashes its process, hangs, or ends in anything but
# a normal return or an accepted R error. Failing generated cases are
# written to the work directory it prints; each is also named by its seed
# and index, which rebuild it exactly (fz_make_case() / fz2_make_case() in
# tests/fuzz/). Last line: "fuzz: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
set_timezone
layer2=1
for arg in "$@"; do
  case "$arg" in
    --no-layer2) layer2=0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -lt 2 ] && jobs=2
[ "$jobs" -gt 4 ] && jobs=4
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-ci-fuzz.XXXXXX")

export KESTRUNE_LIB="$work/lib"
mkdir -p "$KESTRUNE_LIB"
if ! R CMD INSTALL --no-test-load -l "$KESTRUNE_LIB" . > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

fuzz_passed=0
fuzz_failed=0
run() {
  local name=$1
  shift
  bash tests/fuzz/run-fuzz.sh --jobs="$jobs" --timeout=20 --batch=250 \
    --work="$work/$name" --save="$work/$name-found" "$@" > "$work/$name.log" 2>&1
  local status=$?
  echo "== fuzz $name"
  tally_fuzz "$name" "$work/$name.log" "$status"
}

run native --cases=2000 --seed=1
if [ "$layer2" = 1 ]; then
  run r-layer --layer=2 --cases=1000 --seed=1 --corpus=tests/fuzz/corpus-r-layer
fi
echo "fuzz: $fuzz_passed passed, $fuzz_failed failed"
[ "$fuzz_failed" -eq 0 ]
