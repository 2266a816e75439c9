#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test twice: once in a
# normal build (whose updater is the self-contained one) and once with
# AddressSanitizer and UndefinedBehaviorSanitizer. In between it builds the
# whole tree in Release and checks the shipped program, its install, the
# Debian package and the manual page. Last, the fuzz targets run over their
# seed corpora and for a short fresh run each (scripts/fuzz.sh). Every build
# treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAOS_WERROR=ON
bash scripts/check-shipping.sh build-release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DNAOS_SANITIZE=ON -DNAOS_WERROR=ON
bash scripts/fuzz.sh ci
