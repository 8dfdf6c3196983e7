#!/usr/bin/env bash
# End-to-end HTTP submission run: vornd (pinned with taskset when CPUS is
# set) with an incoming HTTP connector persisting to LevelDB (IDWINDOW 1000)
# and an outgoing SMPP connector to the npm smpp sink of the tests, driven by
# http_submit. Prints the driver's figures, the messages the sink counted and
# vornd's CPU milliseconds per message.
#
#   bench/http-submit/run.sh VORND HTTP_SUBMIT [driver options...]
#   CPUS=0-1 CLIENT_CPUS=2-5 bench/http-submit/run.sh build/release/src/daemon/vornd \
#       build/bench/http-submit/http_submit --conns 64 --count 200000
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
vornd=$(realpath "$1")
driver=$(realpath "$2")
shift 2
dir=$(mktemp -d /tmp/vorn-httpbench-XXXXXX)
port=$((20000 + RANDOM % 10000))
sinkport=$((port + 1))
echo "relay relaypw" > "$dir/users"
cat > "$dir/server.cfg" <<CFG
LOGLEVEL=WARNING
IDWINDOW=1000
CONNECTOR httpin <
TYPE=INCOMING
PROTOCOL=HTTP
ADDRESS=127.0.0.1:$port
USERS=users
INSTANCES=80
ROUTE=smppout
>
CONNECTOR smppout <
TYPE=OUTGOING
PROTOCOL=SMPP
ADDRESS=127.0.0.1:$sinkport
USERNAME=vorn
PASSWORD=sinkpw
INSTANCES=4
WINDOWSIZE=100
RETRYTIME=1
>
CFG
pin() { if [ -n "${1:-}" ]; then echo "taskset -c $1"; fi; }
# The sink runs while its standard input stays open.
mkfifo "$dir/sink.in"
$(pin "${CLIENT_CPUS:-}") node "$top/tests/peers/smpp/relay.cjs" sink --port "$sinkport" \
  < "$dir/sink.in" > "$dir/sink.out" &
sink=$!
exec 4> "$dir/sink.in"
for _ in $(seq 100); do
  grep -q listening "$dir/sink.out" && break
  sleep 0.1
done
VORNDIR=$dir VORN_SHMKEY=0x$(printf '%x' $((0x58000000 + $$))) $(pin "${CPUS:-}") "$vornd" --fg \
  > "$dir/vornd.out" 2>&1 &
daemon=$!
trap 'kill -9 $daemon $sink 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
  sleep 0.1
done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
# Context switches of all of vornd's threads: under this load the CPU per
# message follows them more than any code of its own.
switches() { cat /proc/$daemon/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n }'; }
before=$(cpu)
switched=$(switches)
$(pin "${CLIENT_CPUS:-}") "$driver" --port "$port" --user relay --password relaypw "$@" | tee "$dir/driver.out"
after=$(cpu)
switched=$(($(switches) - switched))
ok=$(sed -n 's/.*messages OK \([0-9]*\).*/\1/p' "$dir/driver.out")
for _ in $(seq 600); do
  got=$(grep -c submit_sm "$dir/sink.out" || true)
  [ "$got" -ge "$ok" ] && break
  sleep 0.1
done
echo "sink received $got of $ok"
awk -v t="$((after - before))" -v hz="$ticks" -v n="$ok" \
  'BEGIN { if (n > 0) printf "vornd CPU %.3f ms per message\n", t * 1000 / hz / n }'
awk -v s="$switched" -v n="$ok" \
  'BEGIN { if (n > 0) printf "vornd context switches %.2f per message\n", s / n }'
