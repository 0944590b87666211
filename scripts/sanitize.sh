#!/usr/bin/env bash
# Runs the tests under the sanitizers; any finding fails the run.
#
#   scripts/sanitize.sh        both configurations below
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer:
#                              builds build-asan/ and runs the whole suite
#   scripts/sanitize.sh tsan   ThreadSanitizer: scripts/tsan.sh
#
# The process tests start the orvane binary of the same build tree, so the
# program itself runs instrumented too. A finding in such a child need not
# fail the test that started it (the test may only look at its output, or
# stop it), so reports go to log files and a report left there fails the
# run. gcc's UBSan runtime ignores log_path next to ASan: its reports stay on
# the stderr of the process, which then exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

run_asan() {
  scripts/setup.sh --test
  local dir=build-asan
  local logs="$PWD/$dir/sanitizer-logs"
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  # -O1, as the sanitizers' own guides advise: it compiles much faster than
  # -O2 and keeps the stacks of reports close to the source; -g1 gives them
  # file and line.
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DORVANE_STATIC_RUNTIME=OFF \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

  rm -rf "$logs"
  mkdir -p "$logs"
  # Exported before the build too: test discovery runs the test executables.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan:log_exe_name=1 ${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1 ${UBSAN_OPTIONS:-}"

  cmake --build "$dir" -j"$(nproc)"
  # Instrumented frames are several times larger (encoding a broadcast takes
  # 1 KiB of stack per nesting level against 192 bytes), so the nesting the
  # JSON code accepts needs more than the usual 8 MiB. Threads take their
  # default stack size from this limit too.
  ulimit -s 65536
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" || status=$?
  report_logs "$logs" || status=1
  return "$status"
}

# Prints every sanitizer report under $1; fails when there is one.
report_logs() {
  local found=0 file
  for file in "$1"/*; do
    [[ -e $file ]] || continue
    found=1
    echo "=== $file" >&2
    cat "$file" >&2
  done
  (( found == 0 )) || echo "sanitizer findings: see the reports above" >&2
  return "$found"
}

case "${1:-all}" in
  asan) run_asan ;;
  tsan) scripts/tsan.sh ;;
  all) run_asan; scripts/tsan.sh ;;
  *) echo "usage: $0 [asan|tsan]" >&2; exit 2 ;;
esac
