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
failed=()
for t in "${targets[@]}"; do
  exe=$dir/tests/fuzz/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "fuzz: $t: $exe is missing (run scripts/build.sh fuzz)" >&2
    failed+=("$t")
    continue
  fi
  # New inputs go to a scratch corpus so the committed seeds stay as they are.
  work=$dir/corpus/$t
  mkdir -p "$work"
  seeds=()
  [ -d "$top/tests/fuzz/corpus/$t" ] && seeds=("$top/tests/fuzz/corpus/$t")
  echo "fuzz: $t for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
      -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$work" "${seeds[@]}" >"$dir/$t.log" 2>&1; then
    tail -n 60 "$dir/$t.log" >&2
    echo "fuzz: $t FAILED; input kept as $(ls -t "$artifacts/$t-"* 2>/dev/null | head -1)" >&2
    failed+=("$t")
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$dir/$t.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
