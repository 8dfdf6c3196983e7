#!/usr/bin/env bash
# Checks that every area of src/ includes only headers of the areas below it
# (the order of docs/architecture.md), and inside the message core that
# every folder of src/core/ includes only headers of its own folder and of
# the folders below it. Other areas may include only the public headers of
# the core's folders. Prints each fault and exits 1 when there is one.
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

# The folders of src/core, bottom first. A folder includes only the headers
# of its own folder and of the folders before it; the calls of the message
# flow that go back up are declared in core/connector/upcalls.h.
core_order=(connector receipt user queue send route client instance load)
# Headers that only the core (and its tests) include; other areas include
# the header of the file that defines what they call.
core_private=(connector/upcalls.h receipt/dlrpriv.h send/sendpriv.h load/connloadpriv.h)
core=$top/src/core
for path in "$core"/*; do
  case "$(basename "$path")" in CMakeLists.txt) continue ;; esac
  if [ ! -d "$path" ]; then
    echo "check-layout: ${path#"$top"/} lies outside the folders of src/core" >&2
    bad=1
  fi
done
declare -A rank
for ((i = 0; i < ${#core_order[@]}; i++)); do rank[${core_order[$i]}]=$i; done
for dir in "$core"/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]:-}" ]; then
    echo "check-layout: src/core/$folder is not in the folder order of check-layout.sh" >&2
    bad=1
  fi
done
while IFS= read -r hit; do
  file=${hit%%:*}
  file=${file#"$core"/}
  header=${hit#*#include \"core/}
  header=${header%%\"*}
  from=${file%%/*}
  to=${header%%/*}
  if [ "$header" = "$to" ] || [ -z "${rank[$to]:-}" ]; then
    echo "check-layout: src/core/$file includes core/$header, which is in no folder of the core" >&2
    bad=1
  elif [ "${rank[$to]}" -gt "${rank[$from]:-0}" ]; then
    echo "check-layout: src/core/$file includes core/$header of a folder above it" >&2
    bad=1
  fi
done < <(grep -rHo '#include "core/[^"]*"' "$core" --include='*.cpp' --include='*.h' --include='*.def' || true)
# Other areas: only the public headers of the core's folders.
for dir in "$top"/src/*/; do
  area=$(basename "$dir")
  [ "$area" = core ] && continue
  while IFS= read -r hit; do
    header=${hit#*#include \"core/}
    header=${header%%\"*}
    to=${header%%/*}
    private=0
    for p in "${core_private[@]}"; do [ "$p" = "$header" ] && private=1; done
    if [ "$header" = "$to" ] || [ -z "${rank[$to]:-}" ] || [ ! -f "$core/$header" ] || [ "$private" -eq 1 ]; then
      file=${hit%%:*}
      echo "check-layout: ${file#"$top"/} includes core/$header, which is not a public header of a core folder" >&2
      bad=1
    fi
  done < <(grep -rHo '#include "core/[^"]*"' "$dir" || true)
done
if [ "$bad" -ne 0 ]; then
  echo "check-layout: an include breaks the order of the areas or of the core's folders" >&2
  exit 1
fi
echo "check-layout: every include points down"
