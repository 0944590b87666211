#!/usr/bin/env bash
# Throughput and latency of a wakeup listener's POST /wakeup under wrk with
# keep-alive, side by side in one run with nginx answering 200 on the same
# machine (the ceiling for trivial HTTP here). Then the same load while 100
# idle connections are held open, and the idle listener's memory and CPU.
#
# Environment: ROUNDS (default 3) alternating rounds per server, DURATION
# (default 10s) per round, CONNECTIONS (default 50), THREADS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
source bench/lib.sh
install_missing wrk wrk nginx nginx-light curl curl bc bc

cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target orvane >/dev/null

rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-50}
threads=${THREADS:-2}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pick_port nginx_port
pick_port relay_port
pick_port listener_port

# nginx: the yardstick on one port, and the relay stand-in on another.
start_nginx

log="$work/wakeup.log"
"$root/build/orvane" agent wakeup --all --port "$listener_port" \
  --url "http://127.0.0.1:$listener_port/wakeup" --relay "http://127.0.0.1:$relay_port" \
  --dispatcher-url "" --log-file "$log" 2>"$work/listener.err" &
listener_pid=$!
pids+=($listener_pid)
wait_for "http://127.0.0.1:$listener_port/healthz"

# Resident kB in all, and the part of it that is the process's own
# (anonymous) rather than shared library pages.
rss_kb() {
  awk '/^VmRSS/ { all = $2 } /^RssAnon/ { anon = $2 } END { printf "%s kB (own %s kB)", all, anon }' \
    "/proc/$listener_pid/status"
}
ticks() { awk '{ print $14 + $15 }' "/proc/$listener_pid/stat"; }
# Idle resource use before any load: resident memory, CPU ticks in 5 s.
sleep 1
fresh_rss=$(rss_kb)
before=$(ticks); sleep 5; idle_ticks=$(( $(ticks) - before ))

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"dispatch","repo":"ambrel/orvane","issue":144,"intent":"fix the flaky test"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Runs wrk against a port; prints "requests/s p99-ms requests non-2xx".
load() {
  wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/post.lua" \
    "http://127.0.0.1:$1/wakeup" >"$work/wrk.out"
  wrk_summary "$work/wrk.out"
}

printf '%-28s %12s %10s\n' "round" "requests/s" "p99 ms"
nginx_rps=() ; orvane_rps=() ; nginx_p99=() ; orvane_p99=()
sent=0
for round in $(seq "$rounds"); do
  read -r rps p99 _ < <(load "$nginx_port")
  nginx_rps+=("$rps"); nginx_p99+=("$p99")
  printf '%-28s %12s %10s\n' "nginx #$round" "$rps" "$p99"
  read -r rps p99 n _ < <(load "$listener_port")
  orvane_rps+=("$rps"); orvane_p99+=("$p99"); sent=$((sent + n))
  printf '%-28s %12s %10s\n' "orvane wakeup #$round" "$rps" "$p99"
done

# Every answered request must have left its line in the log; requests that
# were in flight when wrk stopped may add a few more than wrk counted.
lines=$(grep -c '^WAKEUP ' "$log")

# The same load with 100 idle keep-alive connections held open.
idle_fds=()
for _ in $(seq 100); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$listener_port"
  idle_fds+=("$fd")
done
read -r idle_rps idle_p99 _ < <(load "$listener_port")
printf '%-28s %12s %10s\n' "orvane, 100 idle conns" "$idle_rps" "$idle_p99"
for fd in "${idle_fds[@]}"; do exec {fd}>&-; done

# Everything stays pending until collected: memory while the list is full,
# then after /pending has taken it all.
full_rss=$(rss_kb)
curl -s -o /dev/null "http://127.0.0.1:$listener_port/pending"
sleep 1
drained_rss=$(rss_kb)

n_med=$(printf '%s\n' "${nginx_rps[@]}" | median)
o_med=$(printf '%s\n' "${orvane_rps[@]}" | median)
echo
printf 'median requests/s: nginx %s, orvane %s, ratio %.2f (goal >= 0.6)\n' \
  "$n_med" "$o_med" "$(echo "$o_med / $n_med" | bc -l)"
printf 'median p99 ms: nginx %s, orvane %s\n' \
  "$(printf '%s\n' "${nginx_p99[@]}" | median)" "$(printf '%s\n' "${orvane_p99[@]}" | median)"
printf 'with 100 idle connections: %.2f of its own rate (goal >= 0.7)\n' \
  "$(echo "$idle_rps / $o_med" | bc -l)"
printf 'WAKEUP lines: %s for %s requests counted by wrk in the measured rounds\n' "$lines" "$sent"
printf 'idle listener: %s resident, %s CPU ticks in 5 s (goal < 10 MB, no CPU)\n' \
  "$fresh_rss" "$idle_ticks"
printf 'after the load: %s resident with every body pending, %s once /pending took them\n' \
  "$full_rss" "$drained_rss"
