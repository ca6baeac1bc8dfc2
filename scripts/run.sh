#!/usr/bin/env bash
# Builds the service and runs it in the console against a local demonstration set-up (a fake
# cloud service with a sample dataset, made on the spot under a temporary folder, or under the
# folder given, which must not hold an earlier set-up). Ctrl-C stops it.
# Usage: scripts/run.sh [folder]
set -euo pipefail
# The folder is taken from where the script is called.
args=()
if [ $# -gt 0 ]; then args=("$(realpath -m -- "$1")"); fi
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DOX_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target ox70svc
exec python3 scripts/demo.py build/run/ox70svc "${args[@]}"
