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
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
done
