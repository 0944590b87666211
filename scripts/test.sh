#!/usr/bin/env bash
# Checks that includes run one way, installs what is missing, builds orvane
# and its tests, checks the lock discipline with clang's thread-safety
# analysis, and runs every test; then the same under the sanitizers, and each
# fuzz target briefly.
# README.md (Tests) says what each stage costs.
#
#   scripts/test.sh           everything, as CI runs it (.ci/run)
#   scripts/test.sh --quick   the include check, set-up, build, the
#                             thread-safety check and the whole CTest suite
#                             only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=''
case "${1:-}" in
  '') ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

# stage NAME COMMAND...: runs COMMAND and says how long it took, so that a
# slow stage shows in any run's output.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== stage '$name' took $((SECONDS - start)) s" >&2
}

stage include-direction scripts/check_includes.sh
stage set-up scripts/setup.sh --test
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
stage build cmake --build build -j"$(nproc)"
stage thread-safety scripts/thread_safety.sh
stage suite ctest --test-dir build --output-on-failure -j"$(nproc)"
[[ -n $quick ]] && exit 0
stage asan scripts/sanitize.sh asan
stage tsan scripts/sanitize.sh tsan
stage fuzzing fuzz/run.sh 5
