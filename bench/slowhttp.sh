#!/usr/bin/env bash
# slowhttptest against both services: slowloris (request heads sent a few
# bytes at a time) and slow body (a long Content-Length trickled in), each
# with CONNECTIONS connections from 127.0.0.1, while another caller
# (127.0.0.2) asks /healthz every half second. Prints, per service and mode,
# the slowest and the median /healthz answer, the probes that got none
# within 1 s, and slowhttptest's own last line of figures (closed, pending,
# connected, whether its probe found the service available).
#
# What it shows: the crowd never holds /healthz up; a connection stays no
# longer than the 30 s request time-out, and one address holds at most 512.
#
# Environment: CONNECTIONS (default 1000), RATE (connections per second,
# default 200), LENGTH (seconds per run, default 45), BUILD_DIR (default
# build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}

scripts/setup.sh
source bench/lib.sh
install_missing nginx nginx-light curl curl bc bc slowhttptest slowhttptest

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvane >/dev/null
orvane=$root/$build/orvane

connections=${CONNECTIONS:-1000}
rate=${RATE:-200}
length=${LENGTH:-45}

work=$(mktemp -d)
pids=()
cleanup() {
  local i
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# slowhttptest needs as many descriptors as it holds connections.
ulimit -n "$(ulimit -Hn)"

pick_port nginx_port
pick_port relay_port
pick_port listener_port
pick_port dispatcher_port
start_nginx   # the relay stand-in

"$orvane" agent wakeup --all --port "$listener_port" --slot orvane-slot-1 \
  --url "http://127.0.0.1:$listener_port/wakeup" --relay "http://127.0.0.1:$relay_port" \
  --dispatcher-url "" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
pids+=($!)
"$orvane" dispatcher run --port "$dispatcher_port" --relay "http://127.0.0.1:$relay_port" \
  --slot "orvane-slot-1=http://127.0.0.1:$listener_port" --forgejo-token bench \
  --forgejo-url "http://127.0.0.1:$nginx_port" --state-file "" 2>"$work/dispatcher.err" &
pids+=($!)
wait_for "http://127.0.0.1:$listener_port/healthz"
wait_for "http://127.0.0.1:$dispatcher_port/healthz"

# Asks /healthz of `port` from 127.0.0.2 every half second until `stop`
# exists; one time in seconds per line, "none" for no answer within 1 s.
probe() {
  local port=$1 out=$2 stop=$3 t
  : >"$out"
  until [[ -e $stop ]]; do
    if t=$(curl -s -o /dev/null -w '%{time_total}' --interface 127.0.0.2 --max-time 1 \
        "http://127.0.0.1:$port/healthz"); then
      echo "$t" >>"$out"
    else
      echo none >>"$out"
    fi
    sleep 0.5
  done
}

printf '%-10s %-11s %9s %9s %7s  %s\n' service mode "max ms" "median ms" missed \
  "slowhttptest at the end (closed pending connected available)"
for service in listener dispatcher; do
  port_var=${service}_port
  port=${!port_var}
  for mode in slowloris slow-body; do
    case $mode in
      slowloris) args=(-H -u "http://127.0.0.1:$port/healthz") ;;
      slow-body) args=(-B -s 65536 -u "http://127.0.0.1:$port/wakeup") ;;
    esac
    stop="$work/stop.$service.$mode"
    probe "$port" "$work/probe.$service.$mode" "$stop" &
    prober=$!
    slowhttptest "${args[@]}" -c "$connections" -r "$rate" -i 5 -l "$length" -p 3 \
      -g -o "$work/slow.$service.$mode" >"$work/slow.$service.$mode.out" 2>&1 || true
    touch "$stop"
    wait "$prober"
    times=$(grep -v none "$work/probe.$service.$mode" || true)
    missed=$(grep -c none "$work/probe.$service.$mode" || true)
    max=$(printf '%s\n' "$times" | sort -g | tail -1)
    med=$(printf '%s\n' "$times" | median)
    # The csv's last row: seconds,closed,pending,connected,service available.
    last=$(tail -1 "$work/slow.$service.$mode.csv" | awk -F, '{ print $2, $3, $4, $5 }')
    printf '%-10s %-11s %9.1f %9.1f %7s  %s\n' "$service" "$mode" \
      "$(echo "$max * 1000" | bc)" "$(echo "$med * 1000" | bc)" "$missed" "$last"
  done
done
for service in listener dispatcher; do
  # One line per crowd and second at most says the address was capped.
  echo "$service: $(grep -c 'already holds' "$work/$service.err" || true) log lines about the cap"
done
