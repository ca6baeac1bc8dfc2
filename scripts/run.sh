#!/usr/bin/env bash
# Builds the service. The program entry and its local demonstration set-up are not built yet;
# for now this builds the libraries and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DOX_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)"
echo "Libraries built in build/run. The service program ox70svc is not part of the build yet."
