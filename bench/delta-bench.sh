#!/usr/bin/env bash
# The delta benchmark in one command: makes (or finds up to date) the pair
# of real root file systems with bench/make-root-pair.sh, given the same
# arguments (--limit MB, --cache DIR, --out DIR, --build DIR, --keep-trees),
# then runs delta_bench on it. Exit status: 0 all targets met, 1 a target
# missed or a step failed, 2 the delta not measured (naos-patch makes none).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[i]}" = --build ] && build=${args[i + 1]:-$build}
done
pair=$(bash bench/make-root-pair.sh "$@" | tee /dev/stderr | tail -n 1)
exec "$build/bin/delta_bench" "$pair"
