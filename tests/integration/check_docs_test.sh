#!/usr/bin/env bash
# The documents check (scripts/check-docs.sh): the repository's documents
# pass; a document naming a file the tree lacks fails and names it; names
# given by their tail, directories and placeholders pass.
set -uo pipefail
top=${1:?usage: check_docs_test.sh SOURCE_DIR}
check="$top/scripts/check-docs.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect STATUS TEXT-IN-OUTPUT DOCUMENT-TEXT
  printf '%s\n' "$3" >"$tmp/doc.md"
  out=$(bash "$check" "$tmp/doc.md" 2>&1)
  status=$?
  if [ "$status" -ne "$1" ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: status $status (want $1) for: $3"
    echo "$out"
    fail=1
  fi
}

if ! out=$(bash "$check" 2>&1); then
  echo "FAIL: the repository's documents do not pass:"
  echo "$out"
  fail=1
fi
expect 1 "names \`access/access.h'" 'Users: `access/access.h` and `core/instance/connectors.cpp`.'
expect 1 ":3: names \`least_messages.cpp'" $'line one\nline two\nLeast forms (`least_messages.cpp`).'
expect 1 "names \`bench/no-such-driver'" 'Load driver: `bench/no-such-driver`.'
expect 0 "every file" 'Tails and paths: `connectors.cpp`, `core/load/connkeys.def`, `src/core/load/connkeys.def`, `sql/pdulog.sql`, `tests/peers/smpp`.'
expect 0 "every file" 'Placeholders and run-time names: `tests/fuzz/<target>.cpp`, `log/general`, `log/db.<profile>`, `/dev/%s`.'
exit $fail
