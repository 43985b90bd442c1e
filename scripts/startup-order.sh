#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of zarvoctl that its commands run, grouped by the first
# command that runs them. The link places them side by side at the start of the code, so that a command
# maps a few pages of the program instead of one in every corner of it. Rerun it after changes to the
# paths commands take; a name that no longer exists is skipped, a function missing from the list is only
# placed later.
#   scripts/startup-order.sh [build-dir]   (default: build-order, a release build made for this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-order}")
bash "$root/scripts/install-deps.sh" valgrind python3

# Built without an order, so that the names come from the code as it is.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF -DZARVO_STARTUP_ORDER=OFF >/dev/null
cmake --build "$build" --target zarvoctl -j "$(nproc)" >/dev/null
host=$(sed -n 's/^ZARVO_SANDBOX_HOST:STRING=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A broker on the loopback of a private network namespace, the sandbox host mapped to it: nothing leaves
# the machine.
unshare -mn --kill-child -f env BIN="$build/zarvoctl" HOST="$host" W="$work" bash -euo pipefail -c '
ip link set lo up
printf "127.0.0.1 localhost\n127.0.0.1 %s\n" "$HOST" >"$W/hosts"
mount --bind "$W/hosts" /etc/hosts
printf "listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n" >"$W/broker.conf"
mosquitto -c "$W/broker.conf" >/dev/null 2>&1 &
broker=$!
sleep 0.5
export HOME="$W/home" ZARVO_SANDBOX_PROFILE_ROOT="$W/profiles"
mkdir -p "$HOME"
for n in $(seq 1 200); do echo "2026-01-01T00:00:00Z notice: line $n"; done >"$W/broker.log"
printf "[listener]\nport = 1883\n[auth]\nallow_anonymous = false\n" >"$W/config.toml"
run=0
trace() {
    run=$((run + 1))
    valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$W/run.$(printf %02d $run).out" "$BIN" "$@" \
        >/dev/null 2>&1 || true
}
ZARVO_SANDBOX_CREDENTIAL_TOKEN=token "$BIN" sandbox profile init --user order >/dev/null
# The order of the runs is the order of the code: the commands run most, and timed, first.
trace version
trace logs --log-file "$W/broker.log" --tail 50
trace pub --user order -t t -m m
(sleep 1; mosquitto_pub -h 127.0.0.1 -t sandbox/order/t -q 1 -m x) &
trace sub --user order -t t -n 1
wait $!
trace help
trace config check --config "$W/config.toml"
trace doctor --config "$W/config.toml"
trace sandbox profile check --user order
trace sandbox topic map --user order --topic a/b
trace sandbox profile list
ZARVO_SANDBOX_CREDENTIAL_TOKEN=token trace sandbox profile init --user order --force
trace service install
trace firewall add
kill "$broker"
'
nm --defined-only "$build/zarvoctl" | awk '$2 ~ /^[tTwW]$/ {print $1, $3}' >"$work/defined"
python3 "$root/scripts/startup_order.py" "$work/defined" "$root/cmake/startup-order.txt" "$work"/run.*.out
