#!/usr/bin/env bash
# Ctrl-C in the middle of the demo: it stops, exits 130, and leaves no
# process and no file behind. The demo runs as a job of its own (job
# control on, so SIGINT is not ignored in it), and SIGINT goes to its whole
# process group, as a terminal sends it.
set -uo pipefail
build=${1:?usage: interrupted_demo_test.sh BUILD_DIR}
demo=$(dirname "$0")/../../scripts/demo.sh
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

work=$(grep -o '/[^ ]*/orvane-demo\.[A-Za-z0-9]*' "$out" | head -1)
certificate=$(sed -n 's/.*trusted through SSL_CERT_FILE: //p' "$out")
fail=0
if [[ $status != 130 ]]; then echo "exit status $status, not 130"; fail=1; fi
if ! grep -q 'interrupted: stopping everything' "$out"; then echo "no word of the interruption"; fail=1; fi
if [[ -z $work || -e $work ]]; then echo "work directory '$work' left behind"; fail=1; fi
if [[ -z $certificate || -e $certificate ]]; then echo "certificate '$certificate' left behind"; fail=1; fi
# Every part ran in the work directory or named it on its command line.
for proc in /proc/[0-9]*; do
  if [[ -n $work ]] && { readlink "$proc/cwd"; tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null |
      grep -qF "$work"; then
    echo "process ${proc#/proc/} left running: $(tr '\0' ' ' <"$proc/cmdline")"
    fail=1
  fi
done
if (( fail )); then cat "$out"; exit 1; fi
echo "interrupted demo cleaned up after itself"
