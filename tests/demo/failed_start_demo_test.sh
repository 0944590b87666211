#!/usr/bin/env bash
# The demo with a part that fails at start: one that ends at once, one that
# runs but never answers. Either way the demo ends "demo FAILED" within 30
# seconds, naming the part and showing its output, and leaves nothing
# behind. The parts run from a build tree whose `orvane` is a wrapper that
# fails as the case says and otherwise runs the real one.
set -uo pipefail
build=$(cd "${1:?usage: failed_start_demo_test.sh BUILD_DIR}" && pwd)
here=$(dirname "$0")
source "$here/leftovers.sh"
fake=$(mktemp -d) out=$(mktemp)
trap 'rm -rf "$fake" "$out"' EXIT
mkdir -p "$fake/tests"
ln -s "$build/tests/demo" "$fake/tests/demo"

# command prefix | work tree it fails in (any: *) | what it does | what the verdict names
cases=(
  "dispatcher run|*|echo 'simulated start-up fault' >&2; exit 1|the dispatcher ended at start"
  "agent wakeup|*/orvane-slot-2|exec sleep 600|orvane-slot-2 does not answer on port"
)

fail=0
for entry in "${cases[@]}"; do
  IFS='|' read -r command tree action verdict <<<"$entry"
  cat >"$fake/orvane" <<WRAPPER
#!/usr/bin/env bash
if [[ "\$1 \$2" == "$command" && \$PWD == $tree ]]; then $action; fi
exec "$build/orvane" "\$@"
WRAPPER
  chmod +x "$fake/orvane"

  timeout -s INT 30 "$here/../../scripts/demo.sh" --prebuilt "$fake" >"$out" 2>&1
  status=$?
  problems=()
  [[ $status == 1 ]] || problems+=("exit status $status, not 1 (124 or 130: still running after 30 s)")
  grep -q "demo FAILED at step [0-9]*: $verdict" "$out" || problems+=("no verdict naming '$verdict'")
  if [[ $action == echo* ]] && ! grep -q '| simulated start-up fault' "$out"; then
    problems+=("the part's output is not shown")
  fi
  if leftovers=$(left_behind "$out"); then :; else problems+=("$leftovers"); fi
  if (( ${#problems[@]} )); then
    printf 'case "%s": %s\n' "$command in $tree" "${problems[*]}"
    cat "$out"
    fail=1
  fi
done
(( fail )) || echo "the demo named the part that failed at start and cleaned up after itself"
exit "$fail"
