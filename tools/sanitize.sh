#!/usr/bin/env bash
# Builds Kestrune with AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
# into a private library and runs, under it, the test suite, the fuzz
# corpora and bounded fuzz batches of the native entry point and of the R
# layer (feature_contributions(), prepare_forest()). Fails on any sanitizer report, test failure or
# fuzz failure.
#
#   tools/sanitize.sh [--cases=N] [--jobs=P] [--corpus=DIR]
#
# Defaults: 300 generated cases per layer (the first 50 native ones also
# under gctorture), 2
# children. Work files go to $KESTRUNE_SAN_DIR (default: a new temporary
# directory) and are kept for inspection. The last line is
# "fuzz: N passed, M failed", where M counts failed fuzz cases, failed test
# files and sanitizer reports together.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
set_timezone

cases=300
jobs=2
corpus=tests/fuzz/corpus
for arg in "$@"; do
  case "$arg" in
    --cases=*) cases=${arg#--cases=} ;;
    --jobs=*) jobs=${arg#--jobs=} ;;
    --corpus=*) corpus=${arg#--corpus=} ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

dir=${KESTRUNE_SAN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kestrune-san.XXXXXX")}
mkdir -p "$dir/logs"
echo "== sanitizer build in $dir"

CC=${CC:-gcc}
libasan=$($CC -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "libasan.so not found ($CC -print-file-name=libasan.so gave '$libasan')"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat > "$dir/Makevars" <<EOF
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
CFLAGS = -g -O1 $san
LDFLAGS = $san
EOF

if ! copy_and_build "$dir" "$dir/logs/install.log" --no-test-load; then
  cat "$dir/logs/install.log"
  echo "sanitizer build failed"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi
if ! grep -q -- "-fsanitize=address" "$dir/logs/install.log"; then
  echo "the sanitizer flags did not reach the compiler:"
  cat "$dir/logs/install.log"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

export LD_PRELOAD="$libasan"
# R itself does not free everything at exit, so leak reports are off.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:allow_user_segv_handler=0:log_path=$dir/logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$dir/logs/ubsan"
export R_LIBS="$dir/lib${R_LIBS:+:$R_LIBS}"

failed_tests=0
export NOT_CRAN=true
echo "== test suite under the sanitizers"
if [ -d tests/testthat ]; then
  Rscript --vanilla -e '
    res <- as.data.frame(testthat::test_dir("tests/testthat", package = "Kestrune",
      load_package = "installed", reporter = testthat::SummaryReporter$new(show_praise = FALSE),
      stop_on_failure = FALSE))
    bad <- sum(res$failed > 0 | res$error)
    cat(sprintf("tests: %d test blocks, %d failed\n", nrow(res), bad))
    quit(status = if (bad > 0) 1 else 0)' > "$dir/logs/tests.log" 2>&1
  status=$?
  tail -5 "$dir/logs/tests.log"
  if [ $status -ne 0 ]; then
    failed_tests=$(grep -oE '[0-9]+ failed' "$dir/logs/tests.log" | tail -1 | grep -oE '[0-9]+' || echo 1)
    [ "$failed_tests" -gt 0 ] 2>/dev/null || failed_tests=1
    echo "test suite failed under the sanitizers (log: $dir/logs/tests.log)"
  fi
else
  echo "no tests/testthat directory; skipped"
fi

fuzz_passed=0
fuzz_failed=0
fuzz() {
  local name=$1
  shift
  echo "== fuzz ($name) under the sanitizers"
  Rscript --vanilla tests/fuzz/fuzz_driver.R --jobs="$jobs" --batch=100 --timeout=120 --mem=0 \
    --work="$dir/fuzz-$name" --save="$dir/found-$name" "$@" > "$dir/logs/fuzz-$name.log" 2>&1
  tally_fuzz "$name" "$dir/logs/fuzz-$name.log" $? 25
}
fuzz native --cases="$cases" --torture=50 --seed=7001 --corpus="$corpus"
if [ "$corpus" = tests/fuzz/corpus ] && Rscript -e 'quit(status = !requireNamespace("randomForest", quietly = TRUE))'; then
  fuzz r-layer --layer=2 --cases="$cases" --seed=7001 --corpus=tests/fuzz/corpus-r-layer
fi

echo "== sanitizer reports"
reports=$(grep -lE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' \
  "$dir"/logs/asan* "$dir"/logs/ubsan* "$dir"/logs/*.log "$dir"/fuzz-*/*.stderr 2>/dev/null | sort -u)
n_reports=0
if [ -n "$reports" ]; then
  n_reports=$(echo "$reports" | wc -l)
  for f in $reports; do
    echo "--- $f"
    grep -E -A12 'ERROR: AddressSanitizer|runtime error:' "$f" | head -30
  done
  echo "cases that failed under the sanitizers are saved in $dir/found-*"
else
  echo "none"
fi

total_failed=$((fuzz_failed + failed_tests + n_reports))
echo "sanitizers: $n_reports report file(s); test files failed: $failed_tests; fuzz cases failed: $fuzz_failed"
echo "fuzz: $fuzz_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
