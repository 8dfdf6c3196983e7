#!/usr/bin/env bash
# scripts/run.sh hands vornd none of the scripts' own VORN_* settings, which
# the daemon would read as configuration keys (VORN_JOBS as JOBS), and keeps
# every other one. It runs in a copy of the tree whose install, peer and
# build steps do nothing and whose vornd prints its arguments and
# environment, once with the default build directory and once with
# VORN_BUILD_DIR. What it prints names that build directory: the stop
# command and the line that puts the tools on PATH. A VORNDIR of the
# environment is kept (a relative one taken from where the script runs),
# and the sample's addresses are then not printed.
set -uo pipefail
top=${1:?usage: run_script_test.sh SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/tree/examples"
cp "$top/scripts/run.sh" "$tmp/tree/scripts/"
for step in install-deps.sh peers.sh build.sh; do echo 'exit 0' >"$tmp/tree/scripts/$step"; done
fake_vornd() {  # fake_vornd BUILD_DIR
  mkdir -p "$1/src/daemon"
  printf '#!/bin/sh\necho "args: $*"\nenv | grep "^VORN" | sort\n' >"$1/src/daemon/vornd"
  chmod +x "$1/src/daemon/vornd"
}
fake_vornd "$tmp/tree/build/release"
fake_vornd "$tmp/elsewhere"

fail=0
for build_dir in "" "$tmp/elsewhere"; do
  out=$(env -i PATH="$PATH" VORN_JOBS=3 ${build_dir:+VORN_BUILD_DIR=$build_dir} \
    VORN_REQUIRE_PEERS=1 VORN_LOGLEVEL=DEBUG VORN_SHMKEY=0x5a8001 \
    VORN_CONNECTOR_smppin__ADDRESS=127.0.0.1:38801 \
    bash "$tmp/tree/scripts/run.sh" --extra </dev/null 2>&1)
  status=$?
  got=$(sed -n '/^args: /,$p' <<<"$out")
  want="args: --fg --extra
VORNDIR=$tmp/tree/examples
VORN_CONNECTOR_smppin__ADDRESS=127.0.0.1:38801
VORN_LOGLEVEL=DEBUG
VORN_SHMKEY=0x5a8001"
  # The stop command and the line that puts the tools on PATH name this
  # build directory.
  built=${build_dir:-$tmp/tree/build/release}
  stop="VORNDIR=$tmp/tree/examples VORN_SHMKEY=0x5a8001 $built/src/daemon/vornd --stop"
  path="export PATH=$built/src/daemon:$built/src/tools/vornsend:$built/src/tools/vornstat"
  path+=":$built/src/tools/vornlfa:$built/src/tools/hopfind:\$PATH"
  if ! grep -qxF "  $stop" <<<"$out" || ! grep -qxF "  $path" <<<"$out"; then
    echo "FAIL: run.sh with VORN_BUILD_DIR='$build_dir' does not print the stop command"
    echo "and the PATH line of its build directory:"
    echo "$out"
    fail=1
  fi
  if [ "$status" -ne 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL: run.sh with VORN_BUILD_DIR='$build_dir', status $status; vornd got:"
    echo "$got"
    echo "--- wanted:"
    echo "$want"
    echo "--- whole output:"
    echo "$out"
    fail=1
  fi
done
mkdir -p "$tmp/other"
out=$(cd "$tmp" && env -i PATH="$PATH" VORNDIR=other bash tree/scripts/run.sh </dev/null 2>&1)
status=$?
stop="VORNDIR=$tmp/other $tmp/tree/build/release/src/daemon/vornd --stop"
if [ "$status" -ne 0 ] || ! grep -qxF "VORNDIR=$tmp/other" <<<"$out" ||
  ! grep -qxF "  $stop" <<<"$out" || grep -q "listens" <<<"$out"; then
  echo "FAIL: run.sh with VORNDIR=other (in $tmp), status $status, does not start and name"
  echo "that directory alone:"
  echo "$out"
  fail=1
fi
exit $fail
