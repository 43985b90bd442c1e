#!/usr/bin/env bash
# Measures zarvoctl against the tools a user would otherwise reach for and prints a table of ratios.
#   bench/run.sh [--quick] [--only NAME[,NAME...]] [--crowd N] [--binary PATH --host NAME]
# Builds a release zarvoctl in build-bench unless --binary is given; bench.py builds the floor clients of
# bench/floor (minimal static C clients, the lower bound for pub and sub) into the run's temporary directory.
# Everything runs inside a private network and mount namespace: a mosquitto broker on its loopback (plain TCP
# on 1883, for the tls workloads TLS on 8883 with an authority made for the run; for the ws workloads the tests'
# WebSocket relay on 8083 in front of it, and aedes on 127.0.0.2), the sandbox host name mapped to 127.0.0.1 by a
# hosts file mounted over /etc/hosts, so no packet and no name lookup leaves the machine. bench/README.md has
# the workloads, their goals and the measured figures.
# The crowd workload runs only when named (bench/run.sh --only crowd [--crowd N] [--quick]); bench/README.md
# says what it measures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

binary=""
host=""
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=$2; shift 2 ;;
        --host) host=$2; shift 2 ;;
        *) args+=("$1"); shift ;;
    esac
done

# GNU time gives the peak memory of one child, strace counts system calls, libc6-dev has the libc.a of the
# static floor clients and tcpdump counts the crowd's SYNs; the rest are the build's and the broker's packages.
bash "$root/scripts/install-deps.sh" time python3 strace libc6-dev tcpdump

if [ -z "$binary" ]; then
    build="$root/build-bench"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target zarvoctl -j 2 >/dev/null
    binary="$build/zarvoctl"
    [ -n "$host" ] || host=$(sed -n 's/^ZARVO_SANDBOX_HOST:STRING=//p' "$build/CMakeCache.txt")
fi
[ -n "$host" ] || host=sandbox.zarvo.example

# The ws workloads also run against aedes, a Node.js broker with both listeners of its own, and beside the
# MQTT.js CLI: both from the npm registry into bench/.node, before the namespace shuts the network out. Without
# npm their rows say what is missing.
node_deps="$root/bench/.node"
if [ ! -d "$node_deps/node_modules/aedes" ] || [ ! -d "$node_deps/node_modules/mqtt" ]; then
    if command -v npm >/dev/null; then
        mkdir -p "$node_deps"
        npm install --prefix "$node_deps" --no-audit --no-fund --silent aedes@1.2.0 ws@8.23.3 mqtt@5.17.0 >&2 ||
            echo "bench: npm install of aedes and mqtt failed; their rows stay empty" >&2
    fi
fi

# -m and -n: own mount and network namespaces; a user namespace stands in for root when not root.
ns=(unshare --mount --net)
[ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
exec "${ns[@]}" env ZARVO_BENCH_NAMESPACE=1 python3 "$root/bench/bench.py" \
    --binary "$(realpath "$binary")" --host "$host" "${args[@]+"${args[@]}"}"
