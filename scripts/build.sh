#!/usr/bin/env bash
# Builds the project. Usage: scripts/build.sh [release|test|bench]
#   release  optimised programs in build/release (default)
#   fuzz     clang build of the libFuzzer targets in build/fuzz (scripts/fuzz.sh runs them)
#   test     ASan+UBSan build with the test suite in build/test
#   bench    optimised build with the benchmarks in build/bench
# VORN_BUILD_DIR overrides the build directory, VORN_JOBS the parallelism.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${VORN_JOBS:-$(nproc)}
case "$kind" in
  fuzz)    flags=(-DCMAKE_BUILD_TYPE=Debug -DVORN_FUZZ=ON -DCMAKE_C_COMPILER=clang
                  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-O1) ;;
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF) ;;
  test)    flags=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_TESTS=ON -DCMAKE_CXX_FLAGS=-O1) ;;
  bench)   flags=(-DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON) ;;
  *) echo "usage: $0 [release|test|bench]" >&2; exit 2 ;;
esac
dir=${VORN_BUILD_DIR:-$top/build/$kind}
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
