#!/usr/bin/env bash
# Says how many functions of cmake/startup-order.txt the built program has. The order is only an
# optimisation: a listed name the program no longer has (renamed, removed, inlined everywhere) matches
# nothing in the link, and its function, under whatever name it has now, sits with the rest of the code,
# where a command that runs it maps a few more pages. So this only reports, and never fails: once many are
# missing, scripts/startup-order.sh writes the list anew.
#   scripts/startup-order-check.sh BINARY LIST LIBSTDCXX_ARCHIVE
set -uo pipefail
binary=$1
list=$2
libstdcxx=$3
work=$(mktemp -d) || exit 0
trap 'rm -rf "$work"' EXIT
grep -E '^[A-Za-z_][A-Za-z0-9_.$]*$' "$list" | sort -u >"$work/listed"
# A clone ("NAME.isra.0") counts as NAME, which is how the list names it.
nm --defined-only "$binary" 2>/dev/null | awk '{print $3}' |
    sed -E 's/\.(constprop|isra|part|lto_priv)\.[0-9]+.*$//' | sort -u >"$work/defined"
nm --defined-only "$libstdcxx" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u >"$work/library"
comm -12 "$work/listed" "$work/defined" >"$work/found"
comm -23 "$work/listed" "$work/defined" >"$work/missing"
comm -12 "$work/listed" "$work/library" >"$work/listed-library"
listed=$(wc -l <"$work/listed")
found=$(wc -l <"$work/found")
library=$(wc -l <"$work/listed-library")
library_found=$(comm -12 "$work/listed-library" "$work/found" | wc -l)
echo "startup order: $found of $listed listed functions found in $(basename "$binary")" \
    "($library_found of $library from the C++ library)"
if [ -s "$work/missing" ]; then
    echo "startup order: $((listed - found)) listed names not found, skipped; scripts/startup-order.sh" \
        "writes the list anew (optional)"
fi
exit 0
