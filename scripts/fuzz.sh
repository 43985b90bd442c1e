#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one: first over its kept
# corpus (regression inputs included), then for the given number of seconds of new inputs.
#   scripts/fuzz.sh [seconds-per-target] [target-name...]     (default 10 s; 0 replays only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
"$root/scripts/install-deps.sh"

build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DZARVO_FUZZ=ON -DZARVO_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for binary in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$binary" _fuzz)"); done
fi
for name in "${targets[@]}"; do
    binary="$build/fuzz/${name}_fuzz"
    corpus="$root/fuzz/corpus/$name"
    mkdir -p "$scratch/$name"
    echo "== fuzz $name: replay $(find "$corpus" -type f | wc -l) kept inputs, then ${seconds}s"
    find "$corpus" -type f -print0 | xargs -0 -r "$binary" -artifact_prefix="$scratch/" >/dev/null 2>&1 ||
        { find "$corpus" -type f -print0 | xargs -0 -r "$binary" -artifact_prefix="$scratch/" 2>&1 | tail -40; exit 1; }
    if [ "$seconds" -gt 0 ]; then
        if ! "$binary" "$scratch/$name" "$corpus" -max_total_time="$seconds" -max_len=4096 \
            -artifact_prefix="$root/fuzz/" -print_final_stats=1 >"$scratch/$name.log" 2>&1; then
            tail -40 "$scratch/$name.log"
            echo "fuzz $name found a failing input (saved under fuzz/)" >&2
            exit 1
        fi
        grep -E '^stat::number_of_executed_units' "$scratch/$name.log"
    fi
done
