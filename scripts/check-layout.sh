#!/usr/bin/env bash
# Checks that every area of src/ includes only headers of the areas below it
# (the order of docs/architecture.md). Prints each upward include and exits 1
# when there is one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
order=(foundation config message store policy core sessions protocols http smtp mms plugins daemon
       tools)
bad=0
for ((i = 0; i < ${#order[@]}; i++)); do
  area=${order[$i]}
  [ -d "$top/src/$area" ] || continue
  for ((j = i + 1; j < ${#order[@]}; j++)); do
    if grep -rn "#include \"${order[$j]}/" "$top/src/$area"; then bad=1; fi
  done
done
if [ "$bad" -ne 0 ]; then
  echo "check-layout: an area includes a header of an area above it" >&2
  exit 1
fi
echo "check-layout: every include points down"
