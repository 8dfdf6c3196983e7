#!/usr/bin/env bash
# Builds the project. Usage: scripts/build.sh [release|test|bench]
#   release  optimised programs in build/release (default)
#   test     ASan+UBSan build with the test suite in build/test
#   bench    optimised build with the benchmarks in build/bench
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${VORN_JOBS:-$(nproc)}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_TESTS=ON -DCMAKE_CXX_FLAGS=-O1) ;;
  bench)   flags=(-DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON) ;;
  *) echo "usage: $0 [release|test|bench]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$top/build/$kind" -j "$jobs"
