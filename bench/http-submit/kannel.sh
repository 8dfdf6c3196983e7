#!/usr/bin/env bash
# The same run through Debian's Kannel for comparison: smsbox's
# "/cgi-bin/sendsms" into bearerbox with its file store, an SMPP link to the
# same npm smpp sink, driven by http_submit --kannel 1. Prints the driver's
# figures, the messages the sink counted and the CPU milliseconds per
# message of bearerbox and smsbox together.
#
#   CPUS=0-1 CLIENT_CPUS=2-5 bench/http-submit/kannel.sh HTTP_SUBMIT [driver options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
driver=$(realpath "$1")
shift
dir=$(mktemp -d /tmp/vorn-kannelbench-XXXXXX)
base=$((30000 + RANDOM % 10000))
admin=$base boxport=$((base + 1)) sendsms=$((base + 2)) sinkport=$((base + 3))
cat > "$dir/kannel.conf" <<CFG
group = core
admin-port = $admin
admin-password = adminpw
admin-interface = 127.0.0.1
smsbox-port = $boxport
smsbox-interface = 127.0.0.1
box-allow-ip = 127.0.0.1
log-file = "$dir/bearerbox.log"
log-level = 2
store-type = file
store-location = "$dir/kannel.store"

group = smsc
smsc = smpp
smsc-id = sink
host = 127.0.0.1
port = $sinkport
transceiver-mode = true
smsc-username = vorn
smsc-password = sinkpw
system-type = ""
max-pending-submits = 100
reconnect-delay = 1

group = smsbox
bearerbox-host = 127.0.0.1
bearerbox-port = $boxport
sendsms-port = $sendsms
sendsms-interface = 127.0.0.1
log-file = "$dir/smsbox.log"
log-level = 2

group = sendsms-user
username = relay
password = relaypw
max-messages = 1
CFG
pin() { if [ -n "${1:-}" ]; then echo "taskset -c $1"; fi; }
mkfifo "$dir/sink.in"
$(pin "${CLIENT_CPUS:-}") node "$top/tests/peers/smpp/relay.cjs" sink --port "$sinkport" \
  < "$dir/sink.in" > "$dir/sink.out" &
sink=$!
exec 4> "$dir/sink.in"
for _ in $(seq 100); do
  grep -q listening "$dir/sink.out" && break
  sleep 0.1
done
$(pin "${CPUS:-}") /usr/sbin/bearerbox "$dir/kannel.conf" > "$dir/bearerbox.out" 2>&1 &
bearerbox=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$boxport) 2>/dev/null && break
  sleep 0.1
done
$(pin "${CPUS:-}") /usr/sbin/smsbox "$dir/kannel.conf" > "$dir/smsbox.out" 2>&1 &
smsbox=$!
trap 'kill -9 $smsbox $bearerbox $sink 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$sendsms) 2>/dev/null && break
  sleep 0.1
done
sleep 2  # the SMPP link binds
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$bearerbox/stat" "/proc/$smsbox/stat" | paste -sd+ | bc; }
before=$(cpu)
$(pin "${CLIENT_CPUS:-}") "$driver" --port "$sendsms" --user relay --password relaypw --kannel 1 "$@" |
  tee "$dir/driver.out"
ok=$(sed -n 's/.*messages OK \([0-9]*\).*/\1/p' "$dir/driver.out")
for _ in $(seq 1200); do
  got=$(grep -c submit_sm "$dir/sink.out" || true)
  [ "$got" -ge "$ok" ] && break
  sleep 0.1
done
after=$(cpu)
echo "sink received $got of $ok"
awk -v t="$((after - before))" -v hz="$ticks" -v n="$ok" \
  'BEGIN { if (n > 0) printf "bearerbox+smsbox CPU %.3f ms per message\n", t * 1000 / hz / n }'
