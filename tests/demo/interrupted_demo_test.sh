#!/usr/bin/env bash
# Ctrl-C in the middle of the demo: it stops, exits 130, and leaves no
# process and no file behind. The demo runs as a job of its own (job
# control on, so SIGINT is not ignored in it), and SIGINT goes to its whole
# process group, as a terminal sends it.
set -uo pipefail
build=${1:?usage: interrupted_demo_test.sh BUILD_DIR}
demo=$(dirname "$0")/../../scripts/demo.sh
source "$(dirname "$0")/leftovers.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

set -m
"$demo" --prebuilt "$build" >"$out" 2>&1 &
group=$!
set +m
for _ in $(seq 300); do
  grep -q 'issue 103 is queued' "$out" && break
  sleep 0.1
done
if ! grep -q 'issue 103 is queued' "$out"; then
  echo "the demo never got as far as the queue:"; cat "$out"
  kill -KILL -- -"$group" 2>/dev/null
  exit 1
fi
kill -INT -- -"$group"
for _ in $(seq 600); do kill -0 "$group" 2>/dev/null || break; sleep 0.1; done
wait "$group"
status=$?

fail=0
if [[ $status != 130 ]]; then echo "exit status $status, not 130"; fail=1; fi
if ! grep -q 'interrupted: stopping everything' "$out"; then echo "no word of the interruption"; fail=1; fi
left_behind "$out" || fail=1
if (( fail )); then cat "$out"; exit 1; fi
echo "interrupted demo cleaned up after itself"
