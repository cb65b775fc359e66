#!/bin/sh
# Fuzz the native entry point.
#
#   tests/fuzz/run-fuzz.sh [--long] [driver options]
#
# Installs the package from this checkout into a private library (or uses
# the one named by KESTRUNE_LIB, which must already hold Kestrune) and runs
# tests/fuzz/fuzz_driver.R. The default is the bounded run: the saved corpus
# plus 2,000 generated cases on 2 children. --long runs 100,000 cases on as
# many children as there are cores. Driver options (see fuzz_driver.R) come
# last and override these defaults.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

mode_args="--cases=2000 --jobs=2 --batch=250"
if [ "${1:-}" = "--long" ]; then
  shift
  cores=$(nproc 2>/dev/null || echo 2)
  mode_args="--cases=100000 --jobs=$cores --batch=500"
fi

if [ -z "${KESTRUNE_LIB:-}" ]; then
  KESTRUNE_LIB=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-fuzz-lib.XXXXXX")
  R CMD INSTALL --no-test-load -l "$KESTRUNE_LIB" "$root" > "$KESTRUNE_LIB/install.log" 2>&1 || {
    cat "$KESTRUNE_LIB/install.log"
    echo "fuzz: 0 passed, 1 failed"
    exit 1
  }
fi
R_LIBS="$KESTRUNE_LIB${R_LIBS:+:$R_LIBS}"
export R_LIBS
exec Rscript --vanilla "$here/fuzz_driver.R" $mode_args "$@"
