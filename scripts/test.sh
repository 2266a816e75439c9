#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test twice: once in the
# Release build, the one that ships (its updater is the self-contained one),
# and once with AddressSanitizer and UndefinedBehaviorSanitizer. In between
# it checks what the Release build ships: the program, its install, the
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
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$target"
}

# Twice as many jobs as cores: the sweeps' shards count as two each
# (tests/CMakeLists.txt), and most other tests wait on real time.
run_tests() {
  (cd "$1" && ctest --output-on-failure -j"$((2 * jobs))" --timeout 600)
}

# The sanitizer build makes only the tests (and the programs they run), not
# the benchmarks.
step build_tree build all -DCMAKE_BUILD_TYPE=Release -DNAOS_WERROR=ON -DNAOS_BUILD_TESTS=ON
step run_tests build
step bash scripts/check-shipping.sh build
step build_tree build-asan naos_tests -DCMAKE_BUILD_TYPE=Debug -DNAOS_SANITIZE=ON -DNAOS_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  step run_tests build-asan
step bash scripts/fuzz.sh ci
