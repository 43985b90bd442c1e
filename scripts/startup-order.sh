#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of zarvoctl that its commands run, grouped by the first
# command that runs them, one "## <command>" line before each group. The link places them side by side at
# the start of the code, so that a command maps a few pages of the program instead of one in every corner
# of it. Optional: a name the program no longer has is skipped by the link and fails nothing, its function
# only sits with the rest of the code. Rerun it when a link reports many names not found or after changes
# to the paths commands take, and measure (bench/run.sh) before committing the new list. It needs root (a
# private network namespace), valgrind and mosquitto.
#   scripts/startup-order.sh [build-dir]   (default: build-order, a release build made for this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-order}")
bash "$root/scripts/install-deps.sh" valgrind python3 python3-websockets

# Built without an order, so that the names come from the code as it is.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF -DZARVO_STARTUP_ORDER=OFF >/dev/null
cmake --build "$build" --target zarvoctl -j "$(nproc)" >/dev/null
host=$(sed -n 's/^ZARVO_SANDBOX_HOST:STRING=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A broker on the loopback of a private network namespace, plain on 1883 and TLS on 8883 with an authority
# made for this run, the sandbox host mapped to it: nothing leaves the machine.
unshare -mn --kill-child -f env BIN="$build/zarvoctl" HOST="$host" W="$work" RELAY="$root/tests/fixtures/ws_relay.py" bash -euo pipefail -c '
ip link set lo up
printf "127.0.0.1 localhost\n127.0.0.1 %s\n" "$HOST" >"$W/hosts"
mount --bind "$W/hosts" /etc/hosts
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$W/ca.key" -out "$W/ca.pem" -days 1 -subj "/CN=order CA" 2>/dev/null
openssl req "${ec[@]}" -keyout "$W/server.key" -out "$W/server.csr" -subj "/CN=$HOST" 2>/dev/null
printf "subjectAltName=DNS:%s\n" "$HOST" >"$W/server.ext"
openssl x509 -req -in "$W/server.csr" -CA "$W/ca.pem" -CAkey "$W/ca.key" -set_serial 1 -days 1 \
    -extfile "$W/server.ext" -out "$W/server.pem" 2>/dev/null
printf "listener 1883 127.0.0.1\nmax_queued_messages 0\nallow_anonymous true\nlistener 8883 127.0.0.1\ncertfile %s\nkeyfile %s\nallow_anonymous true\npersistence false\nuser root\n" \
    "$W/server.pem" "$W/server.key" >"$W/broker.conf"
mosquitto -c "$W/broker.conf" >/dev/null 2>&1 &
broker=$!
# The WebSocket listener of the tests, in front of it.
/usr/bin/python3 "$RELAY" 8083 1883 >/dev/null 2>&1 &
relay=$!
sleep 0.5
export HOME="$W/home" ZARVO_SANDBOX_PROFILE_ROOT="$W/profiles"
mkdir -p "$HOME"
for n in $(seq 1 200); do echo "2026-01-01T00:00:00Z notice: line $n"; done >"$W/broker.log"
cat >"$W/config.toml" <<TOML
[server]
host = "127.0.0.1"
mqtt_port = 1883
mqtts_port = 8883
ws_port = 8083
wss_port = 8084
[paths]
data_dir = "$W/data"
log_dir = "$W"
cert_dir = "$W"
[limits]
max_connections = 100
max_connections_per_ip = 10
max_message_size = 10240
max_messages_per_second = 10
[auth]
enabled = true
[log]
level = "info"
TOML
mkdir -p "$W/data"
printf "payload" >"$W/payload.bin"
seq 1 50 >"$W/lines.txt"
for n in $(seq 1 3000); do printf "%010d%054d\n" "$n" 0; done >"$W/flood.txt"
run=0
# trace LABEL ARGS...: one callgrind run of the program, named for its group.
trace() {
    local label=$1
    shift
    run=$((run + 1))
    valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$W/run.$(printf %02d $run).out" "$BIN" "$@" \
        >/dev/null 2>&1 <"${TRACE_INPUT:-/dev/null}" || true
    printf "%s\n" "$label" >"$W/run.$(printf %02d $run).label"
}
# Messages for a subscriber that waits for them, sent once it has had time to subscribe.
later() { (sleep 1.5; mosquitto_pub -h 127.0.0.1 -t "sandbox/order/$1" -q 1 -m "x" -r) & }
# A flood for a subscriber: the code that only runs while messages keep arriving (acknowledgements held
# back and sent together, pulls that take only what has arrived, full batches of lines) sits with the rest.
# It goes on until the subscriber has its count, however long it takes to subscribe under valgrind.
flood() {
    local topic=$1
    shift
    (while :; do mosquitto_pub -h 127.0.0.1 -t "sandbox/order/$topic" -q 1 -l <"$W/flood.txt"; done) &
    local publisher=$!
    trace "$@"
    kill "$publisher"
    wait "$publisher" || true
}
# A token as long as real ones: reading a shorter one back skips the string growth every real profile takes.
token=order-token-5f0c9a1e7b3d4c62a8e1
ZARVO_SANDBOX_CREDENTIAL_TOKEN=$token "$BIN" sandbox profile init --user order >/dev/null
# The order of the runs is the order of the code: the commands run most, and timed or measured, first. The
# code of a subscriber, of its flood and of TLS comes first and is mapped on its own (--apart-from below),
# so that a TLS subscriber, whose resident memory is measured against another client, maps its own code
# and nothing beside it; `logs` starts the rest.
trace version version
later t
trace sub sub --user order -t t -n 1
flood f "sub flood" sub --user order -t f -n 3000 --client-id order-flood --wait 60
trace "sub --tls" sub --user order -t t -n 1 --cafile "$W/ca.pem"
flood tf "sub --tls flood" sub --user order -t tf -n 3000 --client-id order-tls-flood --wait 60 --cafile "$W/ca.pem"
trace logs logs --log-file "$W/broker.log" --tail 50
trace pub pub --user order -t t -m m
trace "pub --tls" pub --user order -t tls -m m --cafile "$W/ca.pem"
trace "pub --ws" pub --user order -t ws -m m --ws
trace "sub --json" sub --user order -t t -n 1 --json
trace "sub --show-topic" sub --user order -t t -n 1 -v
trace "pub --qos 0" pub --user order -t q0 -m m --qos 0
trace "pub --qos 2" pub --user order -t q2 -m m --qos 2 --retain
trace "pub --file" pub --user order -t file --file "$W/payload.bin"
TRACE_INPUT="$W/payload.bin" trace "pub --stdin" pub --user order -t stdin --stdin
# After the TLS code: a stream is timed by its rate, not by its resident code.
TRACE_INPUT="$W/lines.txt" trace "pub --stdin-lines" pub --user order -t lines --stdin-lines
trace help help
trace "config check" config check --config "$W/config.toml"
trace doctor doctor --config "$W/config.toml"
trace "sandbox profile check" sandbox profile check --user order
trace "sandbox topic map" sandbox topic map --user order --topic a/b
trace "sandbox profile list" sandbox profile list
ZARVO_SANDBOX_CREDENTIAL_TOKEN=$token trace "sandbox profile init" sandbox profile init --user order --force
trace service service install
trace firewall firewall add
trace "usage error" pub --user
kill "$broker" "$relay"
'
nm --defined-only "$build/zarvoctl" | awk '$2 ~ /^[tTwW]$/ {print $1, $3}' >"$work/defined"
python3 "$root/scripts/startup_order.py" --apart-from logs "$work/defined" "$root/cmake/startup-order.txt" "$work"/run.*.out
