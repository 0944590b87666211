#!/usr/bin/env bash
# The demo while another process holds the ports it tries first (listening
# there and answering /healthz, as another service would): the listener
# that cannot bind says so, everything is started again on other ports, the
# demo passes and leaves nothing behind.
set -uo pipefail
build=${1:?usage: ports_taken_demo_test.sh BUILD_DIR}
here=$(dirname "$0")
source "$here/../../scripts/lib.sh"
source "$here/leftovers.sh"
out=$(mktemp) held=$(mktemp)
holder=''
trap '[[ -n $holder ]] && kill "$holder" 2>/dev/null; wait; rm -f "$out" "$held"' EXIT

# The holder binds ports the kernel picks and says which: no port is
# probed here and bound there later.
"$build/tests/demo/port_holder" 0 0 0 >"$held" 2>&1 &
holder=$!
for _ in $(seq 100); do grep -q '^holding' "$held" && break; sleep 0.1; done
if ! grep -q '^holding [0-9]* [0-9]* [0-9]*$' "$held"; then
  echo "the ports could not be held:"; cat "$held"; exit 1
fi
read -r _ slot1 slot2 dispatcher <"$held"

DEMO_PORTS="$slot1 $slot2 $dispatcher" timeout -s INT 170 "$here/../../scripts/demo.sh" \
  --prebuilt "$build" >"$out" 2>&1
status=$?

fail=0
if [[ $status != 0 ]]; then echo "exit status $status, not 0"; fail=1; fi
for line in "orvane-slot-1 could not listen on port $slot1" \
    "Starting the listeners and the dispatcher again, on other ports." "demo passed"; do
  grep -qF -- "$line" "$out" || { echo "missing: $line"; fail=1; }
done
if grep -q "listens on port \($slot1\|$slot2\|$dispatcher\) " "$out"; then
  echo "a part was taken for up on a held port"
  fail=1
fi
left_behind "$out" || fail=1
if (( fail )); then cat "$out"; exit 1; fi
echo "the demo moved off the held ports and passed"
