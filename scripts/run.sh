#!/usr/bin/env bash
# Installs what is needed, builds the programs and starts vornd in the
# foreground with the sample configuration in examples/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" release
if [ -x "$top/build/release/src/daemon/vornd" ]; then
  export VORNDIR=${VORNDIR:-$top/examples}
  exec "$top/build/release/src/daemon/vornd" --fg "$@"
fi
echo "vornd is not built yet"
