#!/usr/bin/env bash
# Writes src/startup.order: the functions of the program that a wakeup
# listener runs from its start through its first requests, and that
# `agent slot-info` and `--help` run, one mangled name a line. The link
# places them side by side at the start of the code, so a process maps a
# few hundred kB of the binary instead of blocks scattered over all of it
# (the kernel maps a file's pages 64 kB at a time around each first touch).
#
# Run it again after changing what start-up or the /wakeup path runs: a name
# that no longer exists is skipped by the link, and a new function that is
# missing from the list only lands where it would without the list. Needs
# valgrind (callgrind names every function that ran).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
source bench/lib.sh
install_missing valgrind valgrind callgrind_control valgrind nginx nginx-light curl curl

cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target orvane >/dev/null
bin=$root/build/orvane

use_work_dir

pick_port nginx_port
pick_port relay_port
pick_port listen_port
start_nginx

callgrind=(valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no
  --callgrind-out-file="$work/cg.%p")

# The listener, through its first requests of every kind: the registration
# runs in a child of its own, whose file is left out below.
"${callgrind[@]}" "$bin" agent wakeup --all --port "$listen_port" --url "http://127.0.0.1:$listen_port/wakeup" \
  --relay "http://127.0.0.1:$relay_port" --dispatcher-url "" \
  --log-file "$work/wakeup.log" 2>"$work/listener.err" &
listener=$!
pids+=("$listener")
for _ in $(seq 300); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$listen_port/healthz" && break
  sleep 0.1
done
body='{"event":"dispatch","repo":"ambrel/orvane","issue":144,"intent":"fix the flaky test"}'
for _ in 1 2 3; do
  curl -s -o /dev/null -H 'Content-Type: application/json' -d "$body" \
    "http://127.0.0.1:$listen_port/wakeup" "http://127.0.0.1:$listen_port/wakeup"
done
curl -s -o /dev/null "http://127.0.0.1:$listen_port/pending"
curl -s -o /dev/null "http://127.0.0.1:$listen_port/metrics"
sleep 2 # the log writer's idle clean-up after a burst
callgrind_control -d "$listener" >/dev/null 2>&1
for _ in $(seq 100); do
  [[ -s $work/cg.$listener.1 ]] && break
  sleep 0.1
done
[[ -s $work/cg.$listener.1 ]] || { echo "callgrind wrote no dump for the listener" >&2; exit 1; }

# The one-shot commands every slot runs.
mkdir -p "$work/orvane-slot-1"
(cd "$work/orvane-slot-1" && "${callgrind[@]}" "$bin" agent slot-info >/dev/null 2>&1)
"${callgrind[@]}" "$bin" --help >/dev/null 2>&1

files=("$work/cg.$listener.1")
for file in "$work"/cg.*; do
  [[ $file == "$work/cg.$listener"* ]] && continue
  grep -q '^cmd: .*agent slot-info$\|^cmd: .* --help$' "$file" && files+=("$file")
done

{
  echo "# What start-up and the first requests run, placed together by the link."
  echo "# Written by bench/startup-order.sh; run it again after changing them."
  awk '/^ob=/ { ours = ($0 ~ /\/orvane$/) }
    /^fn=[_A-Za-z]/ && ours { name = substr($0, 4); sub(/\047[0-9]+$/, "", name); print name }' \
    "${files[@]}" |
    LC_ALL=C sort -u
} >src/startup.order
echo "src/startup.order: $(grep -vc '^#' src/startup.order) functions from ${#files[@]} runs"
