# Shell steps that the scripts in tools/ share. Source it from a script that
# has changed to the package root:  . tools/lib.sh

# copy_and_build DIR LOG [R CMD INSTALL options]
#   Copies the package sources (no .git, no build outputs) to DIR/src, so that
#   no object built with other flags is reused, and installs them into
#   DIR/lib with the compiler flags of DIR/Makevars. The install's output
#   goes to LOG; the status is the install's.
copy_and_build() {
  local dir=$1 log=$2
  shift 2
  mkdir -p "$dir/lib" "$dir/src"
  tar -C "$(pwd)" --exclude='./.git' --exclude='*.o' --exclude='*.so' \
      --exclude='*.Rcheck' --exclude='Kestrune_*.tar.gz' -cf - . | tar -C "$dir/src" -xf -
  R_MAKEVARS_USER="$dir/Makevars" R CMD INSTALL --preclean "$@" -l "$dir/lib" "$dir/src" \
    > "$log" 2>&1
}

# tally_fuzz NAME LOG STATUS [LINES]
#   Reads one fuzz run's log: prints its last LINES lines (default 30) but
#   the summary line "fuzz: N passed, M failed", then "NAME: N passed, M
#   failed", and adds the figures to fuzz_passed and fuzz_failed (which the
#   caller sets to 0 first). A run without a summary line, or that exited
#   non-zero with no failure counted, counts as one failure.
tally_fuzz() {
  local name=$1 log=$2 status=$3 lines=${4:-30}
  grep -vE '^fuzz: ' "$log" | tail -"$lines"
  local line p f
  line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "the $name fuzz run did not finish (log: $log)"
    fuzz_failed=$((fuzz_failed + 1))
    return
  fi
  p=$(echo "$line" | sed -E 's/^fuzz: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed$/\1/')
  [ "$status" -ne 0 ] && [ "$f" -eq 0 ] && f=1
  echo "$name: $p passed, $f failed"
  fuzz_passed=$((fuzz_passed + p))
  fuzz_failed=$((fuzz_failed + f))
}

# set_timezone
#   Exports TZ for the rest of the script when it is unset or empty: the
#   system's zone (/etc/timezone, else the zone /etc/localtime links to),
#   or UTC when neither names a zone the system has. Without TZ, R asks
#   timedatectl for the zone, which fails and warns where systemd does not
#   run (a container), and lubridate (through the tidymodels packages) warns
#   that it cannot tell the zone.
set_timezone() {
  [ -n "${TZ:-}" ] && return 0
  local zone=""
  if [ -r /etc/timezone ]; then
    zone=$(head -n 1 /etc/timezone | tr -d '[:space:]')
  fi
  if [ -z "$zone" ] && [ -L /etc/localtime ]; then
    zone=$(readlink -f /etc/localtime | sed -n 's|^.*/zoneinfo/||p')
  fi
  if [ -z "$zone" ] || [ ! -f "/usr/share/zoneinfo/$zone" ]; then
    zone=UTC
  fi
  export TZ=$zone
}
