#!/usr/bin/env bash
# Installs what is needed (Debian packages, then the npm SMPP peer the
# sample's test commands use), builds the programs and starts vornd in the
# foreground with the sample configuration in examples/ (VORNDIR, unless
# set). Before it starts, it prints where the sample listens and connects,
# the commands that try it, the stop command and where the tools are.
# Arguments go to vornd.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/peers.sh"
bash "$top/scripts/build.sh" release
# Where build.sh put it: VORN_BUILD_DIR moves the build directory.
vornd="${VORN_BUILD_DIR:-$top/build/release}/src/daemon/vornd"
if [ ! -x "$vornd" ]; then
  echo "run.sh: $vornd was not built" >&2
  exit 1
fi
export VORNDIR=${VORNDIR:-$top/examples}
# A relative VORNDIR would mean another directory to a later --stop.
VORNDIR=$(cd "$VORNDIR" && pwd)
relay="node $top/tests/peers/smpp/relay.cjs"
echo
echo "vornd starts with the configuration directory $VORNDIR."
# What listens where is the sample's; another directory says it itself.
if [ "$VORNDIR" = "$top/examples" ]; then
  cat <<EOF
  listens  127.0.0.1:2775  SMPP, connector "smppin": applications bind with a
                           user of $VORNDIR/users (demo / demo-secret)
           127.0.0.1:2777  QSP, connector "qsp": vornsend and vornstat
           127.0.0.1:2778  HTTP API, connector "http" (/bin/send)
           127.0.0.1:2779  HTTP API with Basic login and /admin/..., connector
                           "admin" (the administrator ops / ops-secret)
  connects 127.0.0.1:2776  SMPP, connector "smppout": the SMS centre that every
                           message goes to (bound as gateway / centre-secret),
                           retried every 10 s while nothing listens there
           127.0.0.1:2780  HTTP, connector "dlrpush": posts the receipts of
                           HTTP clients (to their DLRADDRESS, else here)
  logs     $VORNDIR/log/general, log/connector.<connector name>

A test SMS centre that answers and sends a receipt 5 s later (another terminal):
  $relay sink --port 2776 --receipts --receipt-delay 5000

A test message and its receipt (a third terminal, once the centre runs):
  $relay client --port 2775 --user demo --password demo-secret --send 'Hello'
EOF
fi
tools="${vornd%/daemon/vornd}/tools"
cat <<EOF

Stop the gateway (it ignores Ctrl-C) from another terminal:
  VORNDIR=$VORNDIR ${VORN_SHMKEY:+VORN_SHMKEY=$VORN_SHMKEY }$vornd --stop

The tools are $tools/<name>/<name> (vornsend, vornstat,
vornlfa, hopfind); the commands of README.md and docs/ name them alone.
This line puts them and vornd on the PATH of a shell:
  export PATH=${vornd%/vornd}:$tools/vornsend:$tools/vornstat:$tools/vornlfa:$tools/hopfind:\$PATH

EOF
# Off a terminal the daemon echoes no log lines: say where they are.
if [ ! -t 1 ]; then
  echo "Its log lines go to $VORNDIR/log/general (this output is no terminal)."
fi
# The daemon reads every VORN_* variable as a configuration key (VORN_JOBS
# would be an unknown key JOBS): the scripts' own settings stay here.
unset VORN_JOBS VORN_BUILD_DIR VORN_FUZZ_SECONDS VORN_FUZZ_TIMEOUT VORN_FUZZ_JOBS \
  VORN_REQUIRE_PEERS
exec "$vornd" --fg "$@"
