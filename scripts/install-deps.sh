#!/usr/bin/env bash
# Installs everything the build, the tests and the simulated appliance need,
# from Debian's packages. Safe to run again.
set -euo pipefail
packages=(
  cmake g++ make pkg-config
  googletest libgtest-dev
  libjson-c-dev libsodium-dev
  # Delta patches: libzstd's and zlib's static archives and headers; the
  # command-line zstd and xdelta3 are the references of the delta benchmark.
  libzstd-dev zlib1g-dev zstd xdelta3
  e2fsprogs dosfstools mtools fdisk util-linux
  xz-utils rsync iproute2 procps strace time
  binutils file groff-base man-db
  # Keys on hardware tokens (naos-patch): p11-kit's module loading, and a
  # software token with the card tool that makes keys on it, for the tests.
  libp11-kit-dev p11-kit softhsm2 opensc
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer; version 16,
  # as clang 14 cannot use std::source_location with this C++ library.
  clang-16 libclang-rt-16-dev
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
