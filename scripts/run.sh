#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the demonstration in a fresh
# simulated appliance. Arguments after the script go to "appliance" (default:
# demo).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Release, as the test script builds this tree: the two share it.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target updater appliance
if [ $# -eq 0 ]; then set -- demo; fi
exec build/bin/appliance "$@"
