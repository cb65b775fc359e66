#!/usr/bin/env bash
# Bounded fuzz of the native entry point for CI: replays every saved case in
# tests/fuzz/corpus/ and runs 2,000 generated cases from fixed seeds, in
# child processes (as many as there are cores, 2 to 4). Exits non-zero when
# a case crashes its process, hangs, or ends in anything but a normal
# return or an R error. Failing generated cases are written to the work
# directory it prints; each one is also named by its seed and index, which
# rebuild it exactly (fz_make_case(seed, index) in tests/fuzz/fuzz_entry.R).
# Last line: "fuzz: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -lt 2 ] && jobs=2
[ "$jobs" -gt 4 ] && jobs=4
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-ci-fuzz.XXXXXX")
exec bash tests/fuzz/run-fuzz.sh --cases=2000 --seed=1 --batch=250 --jobs="$jobs" \
  --timeout=20 --work="$work" --save="$work/found" "$@"
