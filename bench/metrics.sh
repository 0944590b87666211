#!/usr/bin/env bash
# What counting for /metrics costs on the request path, beside the code
# before it in one run: the wakeup listener's POST /wakeup rate and the
# dispatcher's intake (POST /wakeup of an issue comment without a /claude
# command: decoded, screened, counted, answered 200), each under wrk with
# keep-alive. BASELINE (a git revision, default 8834099, the main the
# metrics were built on) is exported with `git archive` and built in a
# folder of its own; both builds' listeners and dispatchers run on the same
# cores, and the rounds alternate which goes first. Afterwards the new
# builds' /metrics must have counted every request wrk made.
#
# Environment: ROUNDS (default 5) rounds per build and measure, DURATION
# (default 5s) per round, SERVER_CPUS (default 2-5: the services),
# LOAD_CPUS (default 6-9: wrk), BASELINE, BUILD_DIR (default build), JOBS
# (default 4) for the builds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
jobs=${JOBS:-4}
rounds=${ROUNDS:-5}
duration=${DURATION:-5s}
server_cpus=${SERVER_CPUS:-2-5}
load_cpus=${LOAD_CPUS:-6-9}
baseline=${BASELINE:-8834099}

source bench/lib.sh
install_missing wrk wrk nginx nginx-light curl curl bc bc

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target orvane >/dev/null

use_work_dir

build_baseline "$baseline" "$work/baseline" "$jobs"
declare -A bin=([before]=$work/baseline/build/orvane [after]=$root/$build/orvane)

pick_port nginx_port
pick_port relay_port
pick_port forgejo_port
# The relay and Forgejo stand-ins; the dispatchers' one question at start-up
# gets no login, which they only warn about.
start_nginx "  server {
    listen 127.0.0.1:$forgejo_port;
    location /api/ { return 201; }
  }"

declare -A listener dispatcher
for label in before after; do
  pick_port l_port
  taskset -c "$server_cpus" "${bin[$label]}" agent wakeup --all --port "$l_port" \
    --url "http://127.0.0.1:$l_port/wakeup" --relay "http://127.0.0.1:$relay_port" \
    --dispatcher-url "" --log-file "$work/$label.log" 2>"$work/$label.err" &
  pids+=($!)
  wait_for "http://127.0.0.1:$l_port/healthz"
  listener[$label]=$l_port

  pick_port d_port
  pick_port s_port
  taskset -c "$server_cpus" "${bin[$label]}" dispatcher run --repo ambrel/orvane \
    --relay "http://127.0.0.1:$relay_port" --port "$d_port" --slot "slot-1=http://127.0.0.1:$s_port" \
    --forgejo-url "http://127.0.0.1:$forgejo_port" --forgejo-token bench --state-file "" \
    2>"$work/dispatcher-$label.log" &
  pids+=($!)
  wait_for "http://127.0.0.1:$d_port/healthz"
  dispatcher[$label]=$d_port
done

cat >"$work/listener.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"dispatch","repo":"ambrel/orvane","issue":144,"intent":"fix the flaky test"}'
wrk.headers["Content-Type"] = "application/json"
LUA
cat >"$work/intake.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"issue_comment","repo":"ambrel/orvane","issue":5,"comment":"looks good to me, thanks"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Runs wrk with script $1 at URL $2 with $3 threads and $4 connections;
# prints "requests/s p99-ms requests non-2xx".
load() {
  taskset -c "$load_cpus" wrk -t"$3" -c"$4" -d"$duration" --latency -s "$work/$1.lua" "$2" \
    >"$work/wrk.out"
  wrk_summary "$work/wrk.out"
}

declare -A rps sent
for measure in listener intake; do
  for label in before after; do rps[$measure-$label]=""; sent[$measure-$label]=0; done
done
printf '%-10s %-8s %6s %12s %10s\n' measure build round "requests/s" "p99 ms"
for round in $(seq "$rounds"); do
  order=(before after)
  (( round % 2 == 0 )) && order=(after before)
  for label in "${order[@]}"; do
    read -r r p n bad < <(load listener "http://127.0.0.1:${listener[$label]}/wakeup" 4 32)
    (( bad == 0 )) || echo "  $bad answers were not 2xx" >&2
    rps[listener-$label]+="$r "; sent[listener-$label]=$(( ${sent[listener-$label]} + n ))
    printf '%-10s %-8s %6d %12s %10s\n' listener "$label" "$round" "$r" "$p"
    # The log grows by the gigabyte otherwise.
    : >"$work/$label.log"
  done
  for label in "${order[@]}"; do
    read -r r p n bad < <(load intake "http://127.0.0.1:${dispatcher[$label]}/wakeup" 2 50)
    (( bad == 0 )) || echo "  $bad answers were not 2xx" >&2
    rps[intake-$label]+="$r "; sent[intake-$label]=$(( ${sent[intake-$label]} + n ))
    printf '%-10s %-8s %6d %12s %10s\n' intake "$label" "$round" "$r" "$p"
  done
done

med() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | median; }
metric() { curl -s "http://127.0.0.1:$1/metrics" | awk -v s="$2" '$1 == s { print $2 }'; }
echo
for measure in listener intake; do
  before=$(med "${rps[$measure-before]}")
  after=$(med "${rps[$measure-after]}")
  printf '%s, median requests/s: before %s, after %s, ratio %.3f (goal >= 0.95)\n' \
    "$measure" "$before" "$after" "$(echo "$after / $before" | bc -l)"
done
# Requests still in flight when wrk stops are answered and counted, not
# counted by wrk: the counts may exceed wrk's by a few.
echo "listener counted $(metric "${listener[after]}" 'orvane_wakeup_messages_total{event="dispatch"}')" \
  "dispatch messages for ${sent[listener-after]} requests counted by wrk"
echo "dispatcher counted $(metric "${dispatcher[after]}" 'orvane_events_total{event="issue_comment",outcome="ignored"}')" \
  "ignored comments for ${sent[intake-after]} requests counted by wrk"
read -r load_now _ </proc/loadavg
echo "services on cores $server_cpus, wrk on $load_cpus; load average (1 min) at the end: $load_now"
