#!/usr/bin/env bash
# Runs the fuzz programs listed in BUILD/fuzz-targets.txt, JOBS at a time (each is one thread), and
# fails when any of them finds a fault. The programs share TOTAL seconds, each at least MIN.
# Usage: run_fuzzers.sh BUILD TOTAL MIN MALLOC_MB JOBS
set -euo pipefail
root=$(cd "$1" && pwd)
total=$2 min=$3 malloc_mb=$4 jobs=$5
targets=$(cat "$root/fuzz-targets.txt")
n=$(echo $targets | wc -w)
each=$(( total / n )); [ "$each" -ge "$min" ] || each=$min
echo "fuzz: $n programs, $each s each ($(( each * n )) s in all, $jobs at a time)"

run_one() {
  local t=$1 exe
  exe=$(find "$root" -type f -name "$t" -perm -u+x | head -1)
  mkdir -p "$root/corpus/$t"
  rm -f "$root/$t.failed"
  # Each program's temporary files go to a folder of its own in the build folder, removed after it.
  local tmp="$root/tmp/$t"
  rm -rf "$tmp"; mkdir -p "$tmp"
  # intercept_tls_get_addr=0: see SANITIZER_ASAN_OPTIONS in the Makefile.
  if TMPDIR="$tmp" ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 "$exe" -max_total_time="$each" -rss_limit_mb=2048 -malloc_limit_mb="$malloc_mb" \
      -artifact_prefix="$root/$t-" -print_final_stats=1 "$root/corpus/$t" > "$root/$t.log" 2>&1; then
    echo "fuzz: $t $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$root/$t.log" | grep -o '[0-9]*$') inputs"
  else
    touch "$root/$t.failed"
    echo "fuzz: $t FAILED"
  fi
  rm -rf "$tmp"
}
export -f run_one
export root each malloc_mb
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

# The failures' logs after every program has ended, so their lines do not mix with the others'.
failed=0
for t in $targets; do
  if [ -e "$root/$t.failed" ]; then
    echo "fuzz: $t found a fault:"; tail -40 "$root/$t.log"; failed=1
  fi
done
exit $failed
