#!/usr/bin/env bash
# Says how many functions of cmake/startup-order.txt the built program still has, and fails when one of the
# program's own is gone (renamed, removed or now inlined everywhere) or when fewer than 90 % of the
# library's are found: the list is stale, and scripts/startup-order.sh writes it anew.
#   scripts/startup-order-check.sh BINARY LIST LIBSTDCXX_ARCHIVE
set -euo pipefail
binary=$1
list=$2
libstdcxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -E '^[A-Za-z_][A-Za-z0-9_.$]*$' "$list" | sort -u >"$work/listed"
# A clone ("NAME.isra.0") counts as NAME, which is how the list names it.
nm --defined-only "$binary" | awk '{print $3}' | sed -E 's/\.(constprop|isra|part|lto_priv)\.[0-9]+.*$//' |
    sort -u >"$work/defined"
nm --defined-only "$libstdcxx" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u >"$work/library"
comm -12 "$work/listed" "$work/defined" >"$work/found"
comm -23 "$work/listed" "$work/defined" >"$work/missing"
comm -12 "$work/listed" "$work/library" >"$work/listed-library"
comm -23 "$work/missing" "$work/library" >"$work/missing-own"
listed=$(wc -l <"$work/listed")
found=$(wc -l <"$work/found")
library=$(wc -l <"$work/listed-library")
library_found=$(comm -12 "$work/listed-library" "$work/found" | wc -l)
echo "startup order: $found of $listed listed functions found in $(basename "$binary")" \
    "($library_found of $library from the C++ library)"
status=0
if [ -s "$work/missing-own" ]; then
    echo "startup order: stale: these functions of the program are no longer found; run scripts/startup-order.sh:"
    sed 's/^/  /' "$work/missing-own"
    status=1
fi
if [ "$library" -gt 0 ] && [ $((library_found * 100)) -lt $((library * 90)) ]; then
    echo "startup order: stale: fewer than 90 % of the C++ library's functions are found; run scripts/startup-order.sh"
    status=1
fi
exit $status
