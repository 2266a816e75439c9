#!/usr/bin/env bash
# Installs everything the build, the tests and the simulated appliance need,
# from Debian's packages. Safe to run again.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  googletest libgtest-dev
  libjson-c-dev libsodium-dev
  e2fsprogs dosfstools mtools fdisk util-linux
  xz-utils rsync iproute2 procps strace
  binutils file groff-base man-db
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
