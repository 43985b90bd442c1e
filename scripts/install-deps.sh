#!/usr/bin/env bash
# Installs the system packages the build and the tests need; quick when they are already there.
set -euo pipefail

packages=(cmake g++ make clang libclang-rt-14-dev libtomlplusplus-dev libgtest-dev mosquitto
    mosquitto-clients util-linux iproute2 groff-base zsh fish dpkg-dev file libssl-dev libmd-dev openssl ca-certificates lintian
    nlohmann-json3-dev python3 python3-websockets "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
