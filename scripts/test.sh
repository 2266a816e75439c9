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
# Each step says how long it took (the whole run must stay well under the
# CI's time limit).
step() {
  local start=$SECONDS
  "$@"
  echo "== $* took $((SECONDS - start)) s (total $SECONDS s)"
}

step bash scripts/install-deps.sh
jobs=$(nproc)

build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# Twice as many jobs as cores: the sweeps' shards count as two each
# (tests/CMakeLists.txt), and most other tests wait on real time.
run_tests() {
  (cd "$1" && ctest --output-on-failure -j"$((2 * jobs))" --timeout 600)
}

step build_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAOS_WERROR=ON
step run_tests build
step bash scripts/check-shipping.sh build-release
step build_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DNAOS_SANITIZE=ON -DNAOS_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  step run_tests build-asan
step bash scripts/fuzz.sh ci
