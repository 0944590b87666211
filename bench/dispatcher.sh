#!/usr/bin/env bash
# `orvane dispatcher run`, side by side in one run with nginx on the same
# machine:
#  1. intake: events/s of POST /wakeup carrying a comment without a /claude
#     command (decoded, parsed, answered 200) under wrk with keep-alive,
#     against nginx answering 200 to the same POST; rounds alternate.
#  2. assignment latency: from sending a `/claude` comment event until the
#     dispatch message reaches a healthy local slot (bench/assign_latency.cpp
#     plays the relay and the slot), against the round trip of a trivial POST
#     to nginx timed by the same program in the same iterations.
#  3. a hung slot: four slots, one of which never answers /healthz; the
#     assignment latency of a run with `--slot-backoff 30s` beside the same
#     run without it. Without it each assignment whose walk meets the hung
#     slot first waits out the 5 s slot call time-out (about one in four), so
#     that run is shorter (HUNG_ITERATIONS_WITHOUT) to keep the script's
#     time reasonable; both runs count from their first request.
# nginx also stands in for the relay (/register) and for Forgejo's comment
# endpoint, so the real dispatcher runs its whole path on loopback.
#
# Environment: ROUNDS (default 3) intake rounds per server, DURATION (default
# 10s) per round, CONNECTIONS (default 50), THREADS (default 2), ITERATIONS
# (default 500) timed assignments after WARMUP (default 50),
# HUNG_ITERATIONS (default 200) and HUNG_ITERATIONS_WITHOUT (default 40)
# assignments with and without the back-off, BUILD_DIR (default build) where
# orvane and assign_latency are built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}

scripts/setup.sh
source bench/lib.sh
install_missing wrk wrk nginx nginx-light curl curl bc bc

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvane assign_latency >/dev/null
orvane=$root/$build/orvane
assign_latency=$root/$build/bench/assign_latency

rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-50}
threads=${THREADS:-2}
iterations=${ITERATIONS:-500}
warmup=${WARMUP:-50}
hung_iterations=${HUNG_ITERATIONS:-200}
hung_iterations_without=${HUNG_ITERATIONS_WITHOUT:-40}

# The dispatcher is started after the relay stand-in, so it is stopped first
# and its deregistration still finds the relay.
use_work_dir

pick_port nginx_port
pick_port relay_port
pick_port forgejo_port
pick_port dispatcher_port
pick_port slot_port

# nginx: the yardstick, the relay stand-in and the Forgejo stand-in. Only
# Forgejo's requests are logged, to count the acknowledgements.
start_nginx "  server {
    listen 127.0.0.1:$forgejo_port;
    access_log $work/nginx/forgejo.log;
    location /api/ { return 201; }
  }"
wait_for "http://127.0.0.1:$forgejo_port/api/"

dispatcher_url=http://127.0.0.1:$dispatcher_port
"$orvane" dispatcher run --repo ambrel/orvane --relay "http://127.0.0.1:$relay_port" \
  --port "$dispatcher_port" --slot "slot-1=http://127.0.0.1:$slot_port" \
  --forgejo-url "http://127.0.0.1:$forgejo_port" --forgejo-token bench \
  --state-file "$work/state.json" 2>"$work/dispatcher.log" &
dispatcher_pid=$!
pids+=($dispatcher_pid)
wait_for "$dispatcher_url/healthz"

# Ctrl-C reaches the dispatcher too (background jobs ignore it, but the
# dispatcher listens for it); wrk then only stops early and reports, so the
# script checks before each step that needs the dispatcher.
alive() { kill -0 "$dispatcher_pid" 2>/dev/null || { echo "the dispatcher has exited" >&2; exit 1; }; }

# Resident memory in all, the process's own (anonymous) part, and threads.
memory() {
  alive
  awk '/^VmRSS/ { all = $2 } /^RssAnon/ { anon = $2 } /^Threads/ { t = $2 }
       END { printf "%.1f MB resident (own %.1f MB), %d threads", all / 1024, anon / 1024, t }' \
    "/proc/$dispatcher_pid/status"
}
read -r load_start _ </proc/loadavg
sleep 1
idle_memory=$(memory)

body='{"event":"issue_comment","repo":"ambrel/orvane","issue":5,"comment":"looks good to me, thanks"}'
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data "$body" "$dispatcher_url/wakeup")
[[ $status == 200 ]] || { echo "dispatcher answered $status to the intake event" >&2; exit 1; }
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

# Runs wrk against a URL; prints "requests/s p99-ms requests non-2xx". It
# runs in the foreground (its output goes through a file), so Ctrl-C stops it.
load() {
  alive
  wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/post.lua" "$1" >"$work/wrk.out"
  wrk_summary "$work/wrk.out" >"$work/load.out"
}

echo "intake: wrk -t$threads -c$connections -d$duration, POST /wakeup without a /claude command"
printf '%-24s %12s %10s\n' "round" "events/s" "p99 ms"
nginx_rps=() ; orvane_rps=() ; nginx_p99=() ; orvane_p99=()
for round in $(seq "$rounds"); do
  load "http://127.0.0.1:$nginx_port/wakeup"
  read -r rps p99 _ bad <"$work/load.out"
  nginx_rps+=("$rps"); nginx_p99+=("$p99")
  printf '%-24s %12s %10s\n' "nginx #$round" "$rps" "$p99"
  load "$dispatcher_url/wakeup"
  read -r rps p99 _ bad <"$work/load.out"
  orvane_rps+=("$rps"); orvane_p99+=("$p99")
  printf '%-24s %12s %10s\n' "orvane dispatcher #$round" "$rps" "$p99"
  (( bad == 0 )) || echo "  $bad answers were not 2xx" >&2
done
intake_memory=$(memory)

echo
echo "assignment: $iterations /claude events after $warmup warm-up, one slot"
"$assign_latency" --dispatcher "$dispatcher_url" --slot-port "$slot_port" --slot-name slot-1 \
  --anchor "http://127.0.0.1:$nginx_port/wakeup" --iterations "$iterations" --warmup "$warmup" \
  | tee "$work/assign.out"
read -r load_end _ </proc/loadavg
sleep 1
final_memory=$(memory)

# Every assignment must have been acknowledged on the issue, and the slot
# must be free again with nothing queued.
acks=$(grep -c "POST /api/v1/repos/ambrel/orvane/issues/" "$work/nginx/forgejo.log" || true)
assigned=$(grep -c 'assigned issue=' "$work/dispatcher.log" || true)
slots=$(curl -s "$dispatcher_url/slots")

n_med=$(printf '%s\n' "${nginx_rps[@]}" | median)
o_med=$(printf '%s\n' "${orvane_rps[@]}" | median)
result=$(grep '^RESULT ' "$work/assign.out")
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$result"; }
echo
printf 'intake, median events/s: nginx %s, orvane %s, ratio %.2f (goal >= 0.5)\n' \
  "$n_med" "$o_med" "$(echo "$o_med / $n_med" | bc -l)"
printf 'intake, median p99 ms: nginx %s, orvane %s\n' \
  "$(printf '%s\n' "${nginx_p99[@]}" | median)" "$(printf '%s\n' "${orvane_p99[@]}" | median)"
printf 'assignment ms: median %.3f, p90 %.3f, p99 %.3f (goal: median < 2)\n' \
  "$(echo "$(field assign_median) / 1000" | bc -l)" "$(echo "$(field assign_p90) / 1000" | bc -l)" \
  "$(echo "$(field assign_p99) / 1000" | bc -l)"
printf 'nginx POST round trip ms: median %.3f; assignment median / that: %.1f\n' \
  "$(echo "$(field nginx_median) / 1000" | bc -l)" \
  "$(echo "$(field assign_median) / $(field nginx_median)" | bc -l)"
printf '/wakeup reply ms (after state save and comment): median %.3f, p99 %.3f\n' \
  "$(echo "$(field reply_median) / 1000" | bc -l)" "$(echo "$(field reply_p99) / 1000" | bc -l)"
echo "acknowledgements at the Forgejo stand-in: $acks, 'assigned' log lines: $assigned" \
  "(expected $((warmup + iterations)))"
echo "slots afterwards: $slots"
echo "dispatcher memory: idle $idle_memory; after intake $intake_memory; at the end $final_memory"
echo "load average (1 min): $load_start at the start, $load_end at the end ($(nproc) cores)"

# 3. One hung slot of four, with and without the back-off; a dispatcher of
# its own for each run, started and stopped here.
echo
echo "hung slot: 4 slots, 1 never answering /healthz"
hung_run() {
  # Not named `port`: pick_port sets the variable named by its argument from
  # a local of that name.
  local label=$1 count=$2 d_port a b c h pid
  shift 2
  pick_port d_port; pick_port a; pick_port b; pick_port c; pick_port h
  "$orvane" dispatcher run --repo ambrel/orvane --relay "http://127.0.0.1:$relay_port" \
    --port "$d_port" --slot "slot-a=http://127.0.0.1:$a" --slot "slot-b=http://127.0.0.1:$b" \
    --slot "slot-c=http://127.0.0.1:$c" --slot "slot-h=http://127.0.0.1:$h" \
    --forgejo-url "http://127.0.0.1:$forgejo_port" --forgejo-token bench --state-file "" \
    "$@" 2>"$work/hung-$label.log" &
  pid=$!
  pids+=($pid)
  wait_for "http://127.0.0.1:$d_port/healthz"
  "$assign_latency" --dispatcher "http://127.0.0.1:$d_port" \
    --slot-name slot-a --slot-port "$a" --slot-name slot-b --slot-port "$b" \
    --slot-name slot-c --slot-port "$c" --hung-port "$h" \
    --anchor "http://127.0.0.1:$nginx_port/wakeup" --iterations "$count" --warmup 0 \
    >"$work/hung-$label.out"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  hung_tries=$(grep -c 'slot slot-h identity check failed' "$work/hung-$label.log" || true)
  hung_result=$(grep '^RESULT ' "$work/hung-$label.out")
}
hung_field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$hung_result"; }
printf '%-28s %8s %12s %12s %12s %10s\n' "run" "requests" "median ms" "p90 ms" "max ms" "hung tries"
for mode in with without; do
  if [[ $mode == with ]]; then
    hung_run with "$hung_iterations" --slot-backoff 30s
    count=$hung_iterations
  else
    hung_run without "$hung_iterations_without"
    count=$hung_iterations_without
  fi
  median_ms=$(echo "$(hung_field assign_median) / 1000" | bc -l)
  printf '%-28s %8d %12.3f %12.3f %12.3f %10d\n' "$mode --slot-backoff 30s" "$count" \
    "$median_ms" "$(echo "$(hung_field assign_p90) / 1000" | bc -l)" \
    "$(echo "$(hung_field assign_max) / 1000" | bc -l)" "$hung_tries"
  declare "hung_median_$mode=$median_ms"
done
printf 'hung slot, median assignment ms: with --slot-backoff 30s %.3f (goal < 2), without %.3f\n' \
  "$hung_median_with" "$hung_median_without"
