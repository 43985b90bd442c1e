#!/usr/bin/env bash
# Measures zarvoctl against the tools a user would otherwise reach for and prints a table of ratios.
#   bench/run.sh [--quick] [--only NAME[,NAME...]] [--binary PATH --host NAME]
# Builds a release zarvoctl in build-bench unless --binary is given; bench.py builds the floor clients of
# bench/floor (minimal static C clients, the lower bound for pub and sub) into the run's temporary directory.
# Everything runs inside a private network and mount namespace: a mosquitto broker on its loopback (plain TCP
# on 1883 and, for the tls workload, TLS on 8883 with an authority made for the run), the sandbox host name
# mapped to 127.0.0.1 by a hosts file mounted over /etc/hosts, so no packet and no name lookup leaves the machine.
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

# GNU time gives the peak memory of one child, strace counts system calls and libc6-dev has the libc.a of the
# static floor clients; the rest are the build's and the broker's packages.
bash "$root/scripts/install-deps.sh" time python3 strace libc6-dev

if [ -z "$binary" ]; then
    build="$root/build-bench"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target zarvoctl -j 2 >/dev/null
    binary="$build/zarvoctl"
    [ -n "$host" ] || host=$(sed -n 's/^ZARVO_SANDBOX_HOST:STRING=//p' "$build/CMakeCache.txt")
fi
[ -n "$host" ] || host=sandbox.zarvo.example

# -m and -n: own mount and network namespaces; a user namespace stands in for root when not root.
ns=(unshare --mount --net)
[ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
exec "${ns[@]}" env ZARVO_BENCH_NAMESPACE=1 python3 "$root/bench/bench.py" \
    --binary "$(realpath "$binary")" --host "$host" "${args[@]+"${args[@]}"}"
