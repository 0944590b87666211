#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer in build-tsan/ and runs
# them: a concurrency test convinces only when data races are caught too.
# They are the dispatcher core, the HTTP server, the wakeup listener, the
# `dispatcher` commands, the fault and the load tests; the last four run the
# orvane binary of build-tsan/, so the program runs instrumented as well. A report
# from such a child need not fail the test that started it, so every report
# also goes to a log file and a report left there fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
dir=build-tsan
# -O1 -g1 as in scripts/sanitize.sh: much faster to compile than -O2, with
# file and line in every report.
cmake -S . -B "$dir" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DORVANE_STATIC_RUNTIME=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null

logs="$PWD/$dir/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Exported before the build too: test discovery runs the test executables.
export TSAN_OPTIONS="halt_on_error=1:log_path=$logs/tsan:log_exe_name=1 ${TSAN_OPTIONS:-}"
# The ledger's randomized model walks 1,000 steps per seed here instead of
# 4,000: each step costs about 17 ms under the sanitizer, and races show
# within a few hundred; the suite and the ASan run walk them all.
export ORVANE_LEDGER_MODEL_STEPS=${ORVANE_LEDGER_MODEL_STEPS:-1000}

# executable, then a gtest filter
tests=(
  "tests/dispatcher/dispatcher_tests *"
  "tests/net_tests HttpServer*"
  "tests/agent_tests *"
  "tests/integration_tests WakeupTest.*"
  # Less the one test of a queue near its size bound: it encodes tens of
  # megabytes of JSON per save, one thread at a time (minutes under the
  # sanitizer, seconds in the suite and the ASan run, which keep it).
  "tests/dispatcher_service/dispatcher_service_tests *:-HostileInputTest.AQueueOfHugeCommentsStaysReloadable"
  "tests/reliability/fault_tests *"
  "tests/reliability/load_tests *"
)
targets=(orvane)
for entry in "${tests[@]}"; do
  targets+=("$(basename "${entry%% *}")")
done
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

status=0
for entry in "${tests[@]}"; do
  "$dir/${entry%% *}" --gtest_filter="${entry#* }" --gtest_brief=1 || status=1
done

for file in "$logs"/*; do
  [[ -e $file ]] || continue
  status=1
  echo "=== $file" >&2
  cat "$file" >&2
done
exit "$status"
