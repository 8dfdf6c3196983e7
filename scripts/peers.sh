#!/usr/bin/env bash
# Installs the third-party peers the tests talk to: every directory under
# tests/peers with a package-lock.json gets exactly the locked npm packages
# (integrity-checked by npm ci; install scripts are not run).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
for lock in "$top"/tests/peers/*/package-lock.json; do
  [ -e "$lock" ] || continue
  dir=$(dirname "$lock")
  if ! command -v npm >/dev/null 2>&1; then
    echo "peers.sh: npm is needed for $dir (it comes with Node.js)" >&2
    exit 1
  fi
  # npm ci starts from scratch every time; a tree installed from this very
  # lock file (npm writes its copy of it there) is left as it is.
  if [ -f "$dir/node_modules/.package-lock.json" ] && [ "$dir/node_modules/.package-lock.json" -nt "$lock" ]; then
    continue
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
done
