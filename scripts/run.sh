#!/usr/bin/env bash
# Builds zarvoctl (installing what is missing) and runs it with the given arguments (default: version).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" --target zarvoctl -j "$(nproc)" >/dev/null
[ $# -gt 0 ] || set -- version
exec "$root/build/zarvoctl" "$@"
