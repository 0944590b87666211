#!/usr/bin/env bash
# Installs what is missing, builds orvane and its tests, and runs every
# test; then the same under the sanitizers, and each fuzz target briefly.
# README.md (Tests) says what each stage costs.
#
#   scripts/test.sh           everything, as CI runs it (.ci/run)
#   scripts/test.sh --quick   set-up, build and the whole CTest suite only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=''
case "${1:-}" in
  '') ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

scripts/setup.sh --test
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
[[ -n $quick ]] && exit 0
scripts/sanitize.sh
fuzz/run.sh 5
