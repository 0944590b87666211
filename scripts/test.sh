#!/usr/bin/env bash
# Installs what is missing, builds orvane and its tests, and runs every
# test; then the same under the sanitizers, and each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
scripts/sanitize.sh
fuzz/run.sh 5
