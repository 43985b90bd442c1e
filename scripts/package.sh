#!/usr/bin/env bash
# Builds the Debian package zarvoctl_<version>_<arch>.deb with CPack, checks its control fields
# and runs lintian on it: any error fails, warnings are shown.
# Usage: scripts/package.sh [build-dir] [cmake options...]   (default build-dir: build)
# Options such as -DZARVO_SANDBOX_HOST=broker.example.net configure the build first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$root/build}")
[ $# -gt 0 ] && shift
"$root/scripts/install-deps.sh"

if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF "$@" >/dev/null
fi
if grep -q '^ZARVO_SANITIZE:BOOL=ON$' "$dir/CMakeCache.txt"; then
    echo "error: $dir is a sanitizer build; package a release build" >&2
    exit 1
fi
cmake --build "$dir" -j "$(nproc)" >/dev/null
(cd "$dir" && cpack -G DEB >/dev/null)

version=$("$dir/zarvoctl" version)
version=${version##* }
deb="$dir/zarvoctl_${version}_$(dpkg --print-architecture).deb"
dpkg-deb --info "$deb"

fail() { echo "error: $deb: $*" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not the program's $version"
depends=$(dpkg-deb -f "$deb" Depends)
# libssl3 is loaded with dlopen for TLS, so only the packaging's own list names it.
for package in libc6 libssl3; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done
[ "$(dpkg-deb -f "$deb" Suggests)" = "bash-completion" ] || fail "Suggests is not bash-completion"
# lintian warns on stderr when run as root, which CI does; that line is noise here.
status=0
report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
grep -v '^running with root privileges is not recommended!$' <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian reports errors (exit status $status)"
echo "package: $deb"
