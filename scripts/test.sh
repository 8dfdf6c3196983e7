#!/usr/bin/env bash
# Checks the include order of the areas and that the documents name only
# files that exist, installs what is needed (packages,
# then the npm peers of tests/peers), builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test once through CTest, runs the
# programs that start threads under ThreadSanitizer, compiles (without
# running) the benchmarks, then builds the libFuzzer targets with clang and
# runs each for 20 seconds (scripts/fuzz.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/check-layout.sh"
bash "$top/scripts/check-docs.sh"
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/peers.sh"
bash "$top/scripts/build.sh" test
bash "$top/scripts/build.sh" bench
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The peers were installed above: a test that cannot reach one fails.
export VORN_REQUIRE_PEERS=1
cd "$top/build/test"
# Each test runs once: a test that fails now and then is a fault to find.
ctest --output-on-failure -j "${VORN_JOBS:-$(nproc)}" "$@"
# The programs that start threads run once more under ThreadSanitizer; a
# data race fails the run. Thread leaks are not reported: the daemon leaves
# a thread that ended on its own to be reaped at process exit, and so do the
# tests that stop instances without joining them.
bash "$top/scripts/build.sh" tsan
cd "$top/build/tsan"
TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 report_thread_leaks=0 second_deadlock_stack=1" \
  ctest --output-on-failure -j "${VORN_JOBS:-$(nproc)}" \
  -L '^test_(core|sessionloop|smpp|relay|store|sessions|lifecycle|intake|protocols|qsp|http|foundation|policy|corelog|startup|daemon|smtp|smtpd|httpapi|gsm|clients|routing|mms|plugins|ixo|dll|services|plugins_sql|skein|wvi)$'
bash "$top/scripts/build.sh" fuzz
bash "$top/scripts/fuzz.sh"
