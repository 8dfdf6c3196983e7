#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz (scripts/build.sh fuzz) for
# VORN_FUZZ_SECONDS seconds each (default 20), starting from the committed
# seeds in tests/fuzz/corpus/<target>/. A crash, leak, hang (an input over
# VORN_FUZZ_TIMEOUT seconds, default 10), memory blow-up or sanitizer report
# fails the run; the input that caused it is kept in build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [target...]   (default: every target)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VORN_BUILD_DIR:-$top/build/fuzz}
seconds=${VORN_FUZZ_SECONDS:-20}
timeout=${VORN_FUZZ_TIMEOUT:-10}
artifacts=$dir/artifacts
mkdir -p "$artifacts"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$top"/tests/fuzz/*.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One target per core at a time: the targets are independent, and CI may give
# only two cores for the whole run.
parallel=${VORN_FUZZ_JOBS:-$(nproc)}
run_one() {
  local t=$1 exe=$dir/tests/fuzz/fuzz_$1
  if [ ! -x "$exe" ]; then
    echo "fuzz: $t: $exe is missing (run scripts/build.sh fuzz)" >"$dir/$t.result"
    return
  fi
  # New inputs go to a scratch corpus so the committed seeds stay as they are.
  local work=$dir/corpus/$t seeds=()
  mkdir -p "$work"
  [ -d "$top/tests/fuzz/corpus/$t" ] && seeds=("$top/tests/fuzz/corpus/$t")
  if ! "$exe" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
      -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$work" "${seeds[@]}" >"$dir/$t.log" 2>&1; then
    { tail -n 60 "$dir/$t.log"
      echo "fuzz: $t FAILED; input kept as $(ls -t "$artifacts/$t-"* 2>/dev/null | head -1)"
    } >"$dir/$t.result"
  else
    rm -f "$dir/$t.result"
  fi
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
running=0
for t in "${targets[@]}"; do
  rm -f "$dir/$t.result"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ -e "$dir/$t.result" ]; then
    cat "$dir/$t.result" >&2
    failed+=("$t")
  else
    echo "fuzz: $t: $(grep -E '^stat::number_of_executed_units' "$dir/$t.log" | tr -s ' ')"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
