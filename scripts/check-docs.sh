#!/usr/bin/env bash
# Checks that the documents name only files that exist: every `quoted` name
# in them that ends like a source, script or table file (.h, .cpp, .def,
# .sql, .sh, .js, .cjs, .json, .md, .txt, .cfg) or starts with a top-level
# directory of the repository (src/, tests/, bench/, scripts/, sql/,
# examples/, docs/) must be a file or directory of the tree. A name may be
# given from the top, from src/, or by its last components alone (`qe.h`,
# `core/user/userlogin.cpp`). Names with placeholders (<...>, *, %) are skipped.
# Also checks that docs/architecture.md lists every fuzz target of
# tests/fuzz.
#
#   scripts/check-docs.sh [DOCUMENT...]   (default: docs/*.md and README.md)
#
# Prints each missing name with its document and line and exits 1 when there
# is one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ "$#" -gt 0 ]; then
  docs=("$@")
  check_fuzz=0
else
  docs=(docs/*.md README.md)
  check_fuzz=1
fi

# Every path of the tree, files and directories (without build output and
# installed packages), under its full name and under each of its tails.
declare -A known
while IFS= read -r path; do
  while :; do
    known["$path"]=1
    case "$path" in */*) path=${path#*/} ;; *) break ;; esac
  done
done < <(find . \( -path ./build -o -path ./.git -o -name node_modules -o -path ./Testing \) \
  -prune -o -print | sed -n 's|^\./||p')

exists() {
  local name=${1%/}
  [ -e "$name" ] || [ -e "src/$name" ] || [ -n "${known[$name]:-}" ]
}

bad=0
for doc in "${docs[@]}"; do
  if [ ! -f "$doc" ]; then
    echo "check-docs: $doc: no such document" >&2
    bad=1
    continue
  fi
  # Each `quoted` name with its line number.
  while IFS= read -r hit; do
    lineno=${hit%%:*}
    name=${hit#*:}
    name=${name//\`/}
    [ -n "$name" ] || continue
    case "$name" in
      *'<'* | *'*'* | *'%'* | *' '* | *'$'* | http*:* | /* | .*) continue ;;
    esac
    case "$name" in
      *.h | *.cpp | *.def | *.sql | *.sh | *.js | *.cjs | *.json | *.md | *.txt | *.cfg) ;;
      src/* | tests/* | bench/* | scripts/* | sql/* | examples/* | docs/*) ;;
      *) continue ;;
    esac
    if ! exists "$name"; then
      echo "check-docs: $doc:$lineno: names \`$name', which does not exist" >&2
      bad=1
    fi
  done < <(grep -no '`[^`]*`' "$doc" || true)
done

if [ "$check_fuzz" -eq 1 ]; then
  for target in tests/fuzz/*.cpp; do
    name=$(basename "$target" .cpp)
    if ! grep -q "\`$name\`" docs/architecture.md; then
      echo "check-docs: docs/architecture.md does not list the fuzz target \`$name'" >&2
      bad=1
    fi
  done
fi

if [ "$bad" -ne 0 ]; then
  echo "check-docs: the documents name what the tree does not hold" >&2
  exit 1
fi
echo "check-docs: every file the documents name exists"
