#!/usr/bin/env bash
# Builds and runs every test twice: a plain release build, then one under ASan and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

build_and_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DZARVO_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$dir/ctest.log"
    # Both ctest runs are summed into the closing line.
    local counts
    counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$dir/ctest.log" | tail -1)
    failed=$((failed + ${counts% *}))
    total=$((total + ${counts#* }))
}
failed=0
total=0

echo "== release build"
build_and_test "$root/build-test" -DCMAKE_BUILD_TYPE=Release
echo "== the MQTT library alone: a program of its own configured and built from its folder only"
cmake -S "$root/examples/mqtt_consumer" -B "$root/build-consumer" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-consumer" -j "$jobs"
echo "== Debian package"
bash "$root/scripts/package.sh" "$root/build-test"
echo "== sanitizer build"
# Any sanitizer report aborts the test that triggered it, which fails the run.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build_and_test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DZARVO_SANITIZE=ON
echo "== fuzz targets: kept inputs, then a short bounded run each"
bash "$root/scripts/fuzz.sh" 10
echo "summary: $((total - failed)) passed, $failed failed"
