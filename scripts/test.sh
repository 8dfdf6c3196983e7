#!/usr/bin/env bash
# Installs what is needed (packages, then the npm peers of tests/peers),
# builds under AddressSanitizer and UndefinedBehaviorSanitizer, runs every test through CTest, and compiles
# (without running) the benchmarks, then builds the libFuzzer targets with
# clang and runs each for 20 seconds (scripts/fuzz.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/check-layout.sh"
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/peers.sh"
bash "$top/scripts/build.sh" test
bash "$top/scripts/build.sh" bench
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The peers were installed above: a test that cannot reach one fails.
export VORN_REQUIRE_PEERS=1
cd "$top/build/test"
# A test that fails is run once more and reported either way: the tests that
# start a private MariaDB server per test process have failed now and then
# on a machine loaded with parallel builds (under investigation), and a
# second run tells such a failure from a fault that repeats.
ctest --output-on-failure --repeat until-pass:2 -j "${VORN_JOBS:-$(nproc)}" "$@"
bash "$top/scripts/build.sh" fuzz
bash "$top/scripts/fuzz.sh"
