# Helpers shared by the benchmark scripts; sourced, not run.

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# Installs with apt-get what is missing. Arguments come in pairs: a command
# (or an absolute path) and the Debian package that provides it.
install_missing() {
  local need=()
  while (( $# >= 2 )); do
    command -v "$1" >/dev/null || [[ -x /usr/sbin/$1 ]] || need+=("$2")
    shift 2
  done
  (( ${#need[@]} )) || return 0
  local sudo=()
  (( EUID == 0 )) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

# Waits until a URL answers at all, for at most ten seconds.
wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$1" && return
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

# Reads wrk --latency output and prints "requests/s p99-ms requests non-2xx".
wrk_summary() {
  awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
               else if (v ~ /ms$/) { sub(/ms$/, "", v) }
               else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; p99 = v }
    /requests in/ { n = $1 }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %s %s %d\n", rps, p99, n, bad }' "$1"
}

# The median of the numbers on standard input, one per line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Starts nginx in the background, files under $work/nginx, its pid added to
# pids: the yardstick answering POST /wakeup with 200 on $nginx_port, the
# relay stand-in answering /register with 204 on $relay_port, and the server
# blocks given as $1. Returns once the relay stand-in answers.
start_nginx() {
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /wakeup { return 200; }
  }
  server {
    listen 127.0.0.1:$relay_port;
    location = /register { return 204; }
  }
${1:-}
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  wait_for "http://127.0.0.1:$relay_port/register"
}

# use_work_dir: makes a temporary folder, $work, and an empty `pids` list;
# on exit, Ctrl-C or SIGTERM the processes in the list are stopped (the last
# started first) and the folder removed. Background jobs of a script ignore
# Ctrl-C, so the script itself exits and runs the clean-up.
use_work_dir() {
  work=$(mktemp -d)
  pids=()
  trap 'stop_pids; rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# stop_pids: stops the processes listed in the caller's `pids` array, the
# last started first; each gets 5 s after SIGTERM before SIGKILL.
stop_pids() {
  local pid i
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# build_baseline REV DIR JOBS: exports revision REV with `git archive` into
# DIR and builds its orvane there, as DIR/build/orvane, for figures beside
# the code before a change.
build_baseline() {
  local rev=$1 dir=$2 jobs=$3
  echo "baseline: $(git log --oneline -1 "$rev")"
  mkdir -p "$dir"
  git archive "$rev" | tar -x -C "$dir"
  cmake -S "$dir" -B "$dir/build" -DBUILD_TESTING=OFF \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
  cmake --build "$dir/build" -j"$jobs" --target orvane >/dev/null
}
