#!/usr/bin/env bash
# Builds the project. Usage: scripts/build.sh [release|test|tsan|bench|fuzz]
#   release  optimised programs in build/release (default)
#   fuzz     clang build of the libFuzzer targets in build/fuzz (scripts/fuzz.sh runs them)
#   test     ASan+UBSan build with the test suite in build/test
#   tsan     ThreadSanitizer build of the test suite in build/tsan (not
#            combined with ASan, which it cannot share a process with); run
#            the thread tests there, e.g. build/tsan/tests/foundation/test_foundation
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
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=OFF -DVORN_TESTS=ON
                 "-DCMAKE_CXX_FLAGS=-O1 -fsanitize=thread -fno-omit-frame-pointer"
                 "-DCMAKE_C_FLAGS=-O1 -fsanitize=thread -fno-omit-frame-pointer"
                 -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
                 -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread) ;;
  bench)   flags=(-DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=ON) ;;
  *) echo "usage: $0 [release|test|tsan|bench|fuzz]" >&2; exit 2 ;;
esac
dir=${VORN_BUILD_DIR:-$top/build/$kind}
# One compiler cache serves every clone on the machine: paths below the
# tree's root are hashed relative to it, and the build directory (which
# ends up in debug information) is left out of the hash, so a clean clone
# in another folder reuses the objects of a build of the same sources.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
