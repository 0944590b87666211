#!/usr/bin/env bash
# Throughput and latency of a wakeup listener's POST /wakeup under wrk with
# keep-alive, side by side in one run with nginx answering 200 on the same
# cores (the ceiling for trivial HTTP here) and, when BEFORE names one,
# with a listener built from other code (the code before a change), in
# alternating rounds. Every WAKEUP line is checked afterwards: one per
# answered request, each whole, and in the order each connection sent them.
# Then the same load while 100 idle connections are held open, each
# listener's idle memory (from /proc/PID/smaps_rollup), threads and CPU, and
# its memory again once the load is over and /pending has been taken.
#
# Environment: ROUNDS (default 3) alternating rounds per server, DURATION
# (default 10s) per round, CONNECTIONS (default 32), THREADS (default 4),
# SERVER_CPUS (default 2-5: the listeners and nginx, nginx with one worker
# per core), LOAD_CPUS (default 6-9: wrk), BEFORE (an orvane binary to run
# beside build/orvane, e.g. built from git main in another folder).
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
connections=${CONNECTIONS:-32}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-2-5}
load_cpus=${LOAD_CPUS:-6-9}
before_bin=${BEFORE:-}
server_cores=$(taskset -c "$server_cpus" nproc)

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

# nginx: the yardstick on one port, and the relay stand-in on another, on
# the listeners' cores with as many workers.
# nginx inherits this shell's cores for as long as it starts.
own_cpus=$(taskset -p -c $$ | awk '{ print $NF }')
taskset -p -c "$server_cpus" $$ >/dev/null
NGINX_WORKERS=$server_cores start_nginx
taskset -p -c "$own_cpus" $$ >/dev/null

# Starts a listener of binary $2 under the name $1 (its port in port_$1,
# its pid in pid_$1, its log in $work/$1.log).
start_listener() {
  local name=$1 bin=$2 port
  pick_port picked_port
  port=$picked_port
  taskset -c "$server_cpus" "$bin" agent wakeup --all --port "$port" \
    --url "http://127.0.0.1:$port/wakeup" --relay "http://127.0.0.1:$relay_port" \
    --dispatcher-url "" --log-file "$work/$name.log" 2>"$work/$name.err" &
  pids+=($!)
  printf -v "port_$name" '%s' "$port"
  printf -v "pid_$name" '%s' "$!"
  wait_for "http://127.0.0.1:$port/healthz"
}
stop_listener() {
  local pid_var=pid_$1
  kill "${!pid_var}"
  wait "${!pid_var}" 2>/dev/null || true
}

# Idle memory of process $1: resident, proportional and private (clean and
# dirty) kB, its anonymous kB, the part of private that is the orvane
# binary's own file pages (private only while no other process maps that
# binary), and its thread count.
memory() {
  local pid=$1 exe
  exe=$(readlink "/proc/$pid/exe")
  awk -v exe="$exe" '
    FILENAME ~ /smaps_rollup$/ && /^Rss:/ { rss = $2 }
    FILENAME ~ /smaps_rollup$/ && /^Pss:/ { pss = $2 }
    FILENAME ~ /smaps_rollup$/ && /^Private_(Clean|Dirty):/ { priv += $2 }
    FILENAME ~ /smaps_rollup$/ && /^Anonymous:/ { anon = $2 }
    FILENAME ~ /smaps$/ && /^[0-9a-f]+-[0-9a-f]+ / { own = ($6 == exe) }
    FILENAME ~ /smaps$/ && own && /^Private_(Clean|Dirty):/ { binary += $2 }
    FILENAME ~ /status$/ && /^Threads:/ { threads = $2 }
    END { printf "%d %d %d %d %d %d\n", rss, pss, priv, anon, binary, threads }' \
    "/proc/$pid/smaps_rollup" "/proc/$pid/smaps" "/proc/$pid/status"
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

names=(after)
[[ -n $before_bin ]] && names=(before after)
declare -A bin=([after]=$root/build/orvane [before]=$before_bin)

# Idle figures of each listener alone (nothing else maps its libraries but
# nginx), then of two listeners of the same binary side by side, as slots
# run them.
declare -A idle
for name in "${names[@]}"; do
  start_listener "$name" "${bin[$name]}"
  sleep 1
  read -r rss pss priv anon binary nthreads < <(memory "$(eval echo "\$pid_$name")")
  start_listener "${name}2" "${bin[$name]}"
  sleep 1
  read -r _ _ priv2 _ _ _ < <(memory "$(eval echo "\$pid_$name")")
  stop_listener "${name}2"
  before=$(ticks "$(eval echo "\$pid_$name")"); sleep 5
  idle_ticks=$(( $(ticks "$(eval echo "\$pid_$name")") - before ))
  idle[$name]="$rss $pss $priv $anon $binary $nthreads $priv2 $idle_ticks"
  stop_listener "$name"
done
for name in "${names[@]}"; do start_listener "$name" "${bin[$name]}"; : >"$work/$name.log"; done

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"event":"dispatch","repo":"ambrel/orvane","issue":144,"intent":"fix the flaky test"}'
wrk.headers["Content-Type"] = "application/json"
LUA
expected_line='WAKEUP {"event":"dispatch","repo":"ambrel/orvane","issue":144,"intent":"fix the flaky test"}'

# Runs wrk against a port; prints "requests/s p99-ms requests non-2xx".
load() {
  taskset -c "$load_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency \
    -s "$work/post.lua" "http://127.0.0.1:$1/wakeup" >"$work/wrk.out"
  wrk_summary "$work/wrk.out"
}

echo "listeners and nginx ($server_cores workers) on cores $server_cpus, wrk -t$threads -c$connections on $load_cpus"
printf '%-28s %12s %10s\n' "round" "requests/s" "p99 ms"
declare -A rps_list p99_list sent
rps_list[nginx]="" ; p99_list[nginx]=""
for name in "${names[@]}"; do rps_list[$name]=""; p99_list[$name]=""; sent[$name]=0; done
for round in $(seq "$rounds"); do
  read -r rps p99 _ < <(load "$nginx_port")
  rps_list[nginx]+="$rps "; p99_list[nginx]+="$p99 "
  printf '%-28s %12s %10s\n' "nginx #$round" "$rps" "$p99"
  for name in "${names[@]}"; do
    port_var=port_$name
    read -r rps p99 n bad < <(load "${!port_var}")
    rps_list[$name]+="$rps "; p99_list[$name]+="$p99 "; sent[$name]=$(( ${sent[$name]} + n ))
    printf '%-28s %12s %10s\n' "orvane $name #$round" "$rps" "$p99"
  done
done

# Every answered request must have left its line, whole; requests still in
# flight when wrk stopped may add a few more than wrk counted.
declare -A lines whole
for name in "${names[@]}"; do
  lines[$name]=$(grep -c '^WAKEUP ' "$work/$name.log" || true)
  whole[$name]=$(grep -cxF "$expected_line" "$work/$name.log" || true)
  total=$(wc -l <"$work/$name.log")
  [[ $total == "${whole[$name]}" ]] || whole[$name]="${whole[$name]} (of $total lines!)"
done

# Order: one connection per wrk thread, each numbering its bodies; every
# connection's numbers must come out in the log in the order it sent them.
cat >"$work/numbered.lua" <<'LUA'
local counter = 0
local next_id = 0
function setup(thread) next_id = next_id + 1; thread:set("id", next_id) end
function request()
  counter = counter + 1
  local body = '{"event":"dispatch","c":' .. id .. ',"n":' .. counter .. '}'
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end
LUA
declare -A order
for name in "${names[@]}"; do
  port_var=port_$name
  : >"$work/$name.log"
  taskset -c "$load_cpus" wrk -t"$threads" -c"$threads" -d3s -s "$work/numbered.lua" \
    "http://127.0.0.1:${!port_var}/wakeup" >"$work/order.out"
  sleep 0.5
  order[$name]=$(awk '
    !/^WAKEUP \{"event":"dispatch","c":[0-9]+,"n":[0-9]+\}$/ { bad++; next }
    { split($0, f, /[:,}]/); c = f[4]; n = f[6]
      if ((c in last) && n != last[c] + 1) bad++; last[c] = n; good++ }
    END { printf "%d lines, %d out of order or broken", good + bad, bad }' "$work/$name.log")
done

# The same load with 100 idle keep-alive connections held open, by a
# process of their own: wrk must not inherit them (its event loop takes
# no descriptor numbers beyond its own connections').
declare -A idle_rps
for name in "${names[@]}"; do
  port_var=port_$name
  (
    for _ in $(seq 100); do exec {fd}<>"/dev/tcp/127.0.0.1/${!port_var}"; done
    exec sleep 3600
  ) &
  holder=$!
  sleep 0.5
  read -r idle_rps[$name] _ < <(load "${!port_var}")
  kill "$holder"
  wait "$holder" 2>/dev/null || true
done

# Memory once the load is over: /pending taken, then two quiet seconds.
declare -A after_load
for name in "${names[@]}"; do
  port_var=port_$name
  curl -s -o /dev/null --max-time 30 "http://127.0.0.1:${!port_var}/pending"
done
sleep 2
for name in "${names[@]}"; do
  read -r rss pss priv anon _ nthreads < <(memory "$(eval echo "\$pid_$name")")
  after_load[$name]="$rss $pss $priv $anon $nthreads"
done

median_of() { printf '%s\n' $1 | median; }
n_med=$(median_of "${rps_list[nginx]}")
echo
printf 'median requests/s: nginx %s' "$n_med"
for name in "${names[@]}"; do
  med=$(median_of "${rps_list[$name]}")
  printf ', orvane %s %s (%.2f of nginx)' "$name" "$med" "$(echo "$med / $n_med" | bc -l)"
done
echo " (goal >= 1.0)"
printf 'median p99 ms: nginx %s' "$(median_of "${p99_list[nginx]}")"
for name in "${names[@]}"; do printf ', %s %s' "$name" "$(median_of "${p99_list[$name]}")"; done
echo
for name in "${names[@]}"; do
  med=$(median_of "${rps_list[$name]}")
  printf '%s: WAKEUP lines %s for %s requests counted by wrk, %s whole; in order: %s; with 100 idle connections %.2f of its own rate\n' \
    "$name" "${lines[$name]}" "${sent[$name]}" "${whole[$name]}" "${order[$name]}" \
    "$(echo "${idle_rps[$name]} / $med" | bc -l)"
done
for name in "${names[@]}"; do
  read -r rss pss priv anon binary nthreads priv2 idle_ticks <<<"${idle[$name]}"
  printf '%s idle: resident %s kB, proportional %s kB, private %s kB (anonymous %s kB, the binary'"'"'s own pages %s kB), %s threads, %s CPU ticks in 5 s; private %s kB with a second listener of the same binary running\n' \
    "$name" "$rss" "$pss" "$priv" "$anon" "$binary" "$nthreads" "$idle_ticks" "$priv2"
done
for name in "${names[@]}"; do
  read -r rss pss priv anon nthreads <<<"${after_load[$name]}"
  printf '%s after the load, /pending taken and 2 s quiet: resident %s kB, proportional %s kB, private %s kB (anonymous %s kB), %s threads\n' \
    "$name" "$rss" "$pss" "$priv" "$anon" "$nthreads"
done
# How much of the start-up order the binary still has: names that no longer
# exist mean start-up code has changed since bench/startup-order.sh last ran.
listed=$(grep -v '^#' src/startup.order | LC_ALL=C sort -u)
found=$(LC_ALL=C comm -12 <(printf '%s\n' "$listed") \
  <(nm --defined-only "$root/build/orvane" | awk '{ print $3 }' | LC_ALL=C sort -u) | wc -l)
echo "src/startup.order: $found of $(printf '%s\n' "$listed" | wc -l) names found in build/orvane"
