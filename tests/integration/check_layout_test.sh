#!/usr/bin/env bash
# The include-order check (scripts/check-layout.sh): the repository passes;
# in a small tree of its own, an include that points up the areas or up the
# folders of the message core fails and is named, as do a file of src/core
# outside its folders, a folder the order does not know and another area's
# include of a header private to the core.
set -uo pipefail
top=${1:?usage: check_layout_test.sh SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

if ! out=$(bash "$top/scripts/check-layout.sh" 2>&1); then
  echo "FAIL: the repository's includes do not pass:"
  echo "$out"
  fail=1
fi

# A tree whose includes all point down; each case adds one file to a copy.
base=$tmp/base
mkdir -p "$base/scripts" "$base/src/core/connector" "$base/src/core/queue" \
  "$base/src/core/route" "$base/src/store" "$base/src/sessions"
cp "$top/scripts/check-layout.sh" "$base/scripts/"
cat >"$base/src/core/connector/upcalls.h" <<'EOF'
#pragma once
EOF
cat >"$base/src/core/queue/queues.h" <<'EOF'
#include "core/connector/upcalls.h"
#include "store/qestore.h"
EOF
cat >"$base/src/core/route/intake.h" <<'EOF'
#include "core/queue/queues.h"
EOF
cat >"$base/src/sessions/loop.cpp" <<'EOF'
#include "core/route/intake.h"
EOF

expect() {  # expect STATUS TEXT-IN-OUTPUT [PATH CONTENT]
  rm -rf "$tmp/case"
  cp -r "$base" "$tmp/case"
  if [ $# -ge 4 ]; then
    mkdir -p "$(dirname "$tmp/case/$3")"
    printf '%s\n' "$4" >"$tmp/case/$3"
  fi
  out=$(bash "$tmp/case/scripts/check-layout.sh" 2>&1)
  status=$?
  if [ "$status" -ne "$1" ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: status $status (want $1) for: ${3:-the clean tree}"
    echo "$out"
    fail=1
  fi
}

expect 0 "every include points down"
expect 1 "src/core/queue/orphans.cpp includes core/route/intake.h of a folder above it" \
  src/core/queue/orphans.cpp '#include "core/route/intake.h"'
expect 1 "src/sessions/probe.cpp includes core/connector/upcalls.h, which is not a public header" \
  src/sessions/probe.cpp '#include "core/connector/upcalls.h"'
expect 1 "src/sessions/probe.cpp includes core/queue/gone.h, which is not a public header" \
  src/sessions/probe.cpp '#include "core/queue/gone.h"'
expect 1 "src/core/stray.cpp lies outside the folders of src/core" \
  src/core/stray.cpp '#include "core/queue/queues.h"'
expect 1 "src/core/misc is not in the folder order" \
  src/core/misc/a.cpp '#include "core/queue/queues.h"'
expect 1 "an area includes a header of an area above it" \
  src/store/probe.cpp '#include "core/queue/queues.h"'
exit $fail
