#!/usr/bin/env bash
# Assignment latency of `orvane dispatcher run` with durable saves, beside
# the code before them, in one run: BASELINE (a git revision, default the
# first parent of the commit that made saves durable) is exported with
# `git archive` and built in a folder of its own; both dispatchers then take
# the same `/claude` events from bench/assign_latency.cpp in alternating
# rounds, each with its state file in the same real directory (not a
# tmpfs), so every save pays for its fsyncs.
#
# The figures are arrival of the dispatch message at the slot minus the
# event's send, and the /wakeup reply (which waits for the saves and the
# comment); the slot is released through /slot/free after each.
#
# Environment: ROUNDS (default 3) rounds per dispatcher, ITERATIONS
# (default 300) timed assignments per round after WARMUP (default 30),
# BUILD_DIR (default build), STATE_DIR (default bench/.state, created),
# JOBS (default nproc) for the builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
rounds=${ROUNDS:-3}
iterations=${ITERATIONS:-300}
warmup=${WARMUP:-30}
state_dir=${STATE_DIR:-$root/bench/.state}

source bench/lib.sh
install_missing nginx nginx-light curl curl bc bc

if [[ -z ${BASELINE:-} ]]; then
  durable=$(git log --format=%H -1 -S'fsync(fd)' -- src/util/own_file.cpp)
  BASELINE=$(git rev-parse "$durable^")
fi

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target orvane assign_latency >/dev/null
assign_latency=$root/$build/bench/assign_latency

work=$(mktemp -d)
mkdir -p "$state_dir"
pids=()
cleanup() {
  stop_pids
  rm -rf "$work" "$state_dir"/ledger-bench-*
  rmdir "$state_dir" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

build_baseline "$BASELINE" "$work/baseline" "$jobs"

pick_port nginx_port
pick_port relay_port
pick_port forgejo_port
start_nginx "  server {
    listen 127.0.0.1:$forgejo_port;
    location /api/ { return 201; }
  }"
wait_for "http://127.0.0.1:$forgejo_port/api/"

# One dispatcher per build, each with a slot port of its own.
declare -A dispatcher_url slot_port
for label in before after; do
  binary=$root/$build/orvane
  [[ $label == before ]] && binary=$work/baseline/build/orvane
  pick_port d_port
  pick_port s_port
  "$binary" dispatcher run --repo ambrel/orvane --relay "http://127.0.0.1:$relay_port" \
    --port "$d_port" --slot "slot-1=http://127.0.0.1:$s_port" \
    --forgejo-url "http://127.0.0.1:$forgejo_port" --forgejo-token bench \
    --state-file "$state_dir/ledger-bench-$label.json" 2>"$work/$label.log" &
  pids+=($!)
  wait_for "http://127.0.0.1:$d_port/healthz"
  dispatcher_url[$label]=http://127.0.0.1:$d_port
  slot_port[$label]=$s_port
done

field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" <<<"$1"; }
declare -A assign reply
printf '%-10s %6s %12s %10s %10s %14s\n' run round "median ms" "p90 ms" "p99 ms" "reply med ms"
for round in $(seq "$rounds"); do
  for label in before after; do
    result=$("$assign_latency" --dispatcher "${dispatcher_url[$label]}" \
      --slot-port "${slot_port[$label]}" --slot-name slot-1 \
      --anchor "http://127.0.0.1:$nginx_port/wakeup" --iterations "$iterations" \
      --warmup "$warmup" --first-issue $((100000 * round)) | grep '^RESULT ')
    median=$(echo "$(field "$result" assign_median) / 1000" | bc -l)
    assign[$label]+="$median "
    reply_median=$(echo "$(field "$result" reply_median) / 1000" | bc -l)
    reply[$label]+="$reply_median "
    printf '%-10s %6d %12.3f %10.3f %10.3f %14.3f\n' "$label" "$round" "$median" \
      "$(echo "$(field "$result" assign_p90) / 1000" | bc -l)" \
      "$(echo "$(field "$result" assign_p99) / 1000" | bc -l)" "$reply_median"
  done
done

med() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | median; }
before=$(med "${assign[before]}")
after=$(med "${assign[after]}")
echo
printf 'assignment, median of round medians, ms: before %.3f, after %.3f, ratio %.2f (goal: after < 3 ms)\n' \
  "$before" "$after" "$(echo "$after / $before" | bc -l)"
printf '/wakeup reply (after saves and the comment), median ms: before %.3f, after %.3f\n' \
  "$(med "${reply[before]}")" "$(med "${reply[after]}")"
echo "state directory: $state_dir ($(df --output=fstype "$state_dir" | tail -1 | tr -d ' '))"
