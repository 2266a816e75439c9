#!/usr/bin/env bash
# Builds the benchmark programs in Release and runs each of them.
# Exit status 1 when any of them misses its target or fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNAOS_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target benchmarks
status=0
for program in "$build"/bin/*_bench; do
  # It needs a pair of root file systems made from packages: bench/delta-bench.sh.
  [ "$(basename "$program")" = delta_bench ] && continue
  echo "== $(basename "$program")"
  "$program" || status=1
done
exit $status
