#!/usr/bin/env bash
# The local demo: builds orvane, starts a relay stand-in, a Forgejo
# stand-in, two `agent wakeup` listeners in temporary orvane-slot-N work
# trees and `dispatcher run`, all on loopback ports away from a real set-up,
# then walks a few /claude comments through them and shows what each part
# did. Ends with a verdict; exits 1 if any step did not happen, 130 on
# Ctrl-C. Leaves no process and no file behind either way.
#
#   scripts/demo.sh                   install what is missing, build, run
#   scripts/demo.sh --prebuilt DIR    run what the build tree DIR holds
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=$PWD/build
if [[ ${1:-} == --prebuilt ]]; then
  build=$(cd "${2:?--prebuilt needs a build directory}" && pwd) || exit 1
else
  scripts/setup.sh --test || exit 1
  cmake -S . -B build -DBUILD_TESTING=ON >/dev/null || exit 1
  cmake --build build -j"$(nproc)" --target orvane stand_in_relay stand_in_forgejo >/dev/null ||
    exit 1
fi
orvane=$build/orvane
standins=$build/tests/demo

# Calls stay on loopback even where the environment names a proxy.
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

bold='' red='' green='' plain=''
if [[ -t 1 ]]; then bold=$'\033[1m' red=$'\033[31m' green=$'\033[32m' plain=$'\033[0m'; fi

passed=0
failures=()
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { sed 's/^/   | /'; }
ok() { passed=$((passed + 1)); printf '   %sok%s  %s\n' "$green" "$plain" "$*"; }
failed() { failures+=("$*"); printf '   %sFAILED%s  %s\n' "$red" "$plain" "$*"; }

# Polls until "$@" succeeds, for at most twenty seconds.
eventually() {
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# expect_line FILE TEXT WHAT: waits for a line of FILE holding TEXT, shows
# it and counts the step.
expect_line() {
  if eventually grep -qF -- "$2" "$1"; then
    grep -F -- "$2" "$1" | show
    ok "$3"
  else
    failed "$3"
  fi
}

# --- the parts, each in its own session so that Ctrl-C reaches only this
# script, which then stops them in order ---------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-demo.XXXXXX")
names=() pids=()

# start NAME DIR COMMAND...: runs COMMAND in DIR, its output in $work/NAME.log.
start() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && exec setsid "$@" >"$work/$name.log" 2>&1 </dev/null) &
  names+=("$name") pids+=($!)
}

# Sends SIGTERM to the parts named, latest first, and waits up to twenty
# seconds for each before it is killed.
stop() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ " $* " == *" ${names[i]} "* && -n ${pids[i]} ]] || continue
    kill -TERM "${pids[i]}" 2>/dev/null
    eventually eval "! kill -0 ${pids[i]} 2>/dev/null" || kill -KILL "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
    pids[i]=''
  done
}

cleanup() {
  trap '' INT TERM
  stop slot-1 slot-2 dispatcher relay forgejo
  rm -rf "$work"
}
trap cleanup EXIT
trap 'printf "\n%sinterrupted: stopping everything%s\n" "$bold" "$plain"; exit 130' INT TERM

repo=demo/app
pick_port slot1_port
pick_port slot2_port
pick_port dispatcher_port
dispatcher_url=http://127.0.0.1:$dispatcher_port

step "Starting the relay and Forgejo stand-ins"
start relay "$work" "$standins/stand_in_relay"
start forgejo "$work" "$standins/stand_in_forgejo"
eventually grep -q '^certificate ' "$work/forgejo.log" && eventually grep -q listening "$work/relay.log"
relay_url=$(sed -n 's/^relay stand-in listening on //p' "$work/relay.log")
forgejo_url=$(sed -n 's/^forgejo stand-in listening on //p' "$work/forgejo.log")
certificate=$(sed -n 's/^certificate //p' "$work/forgejo.log")
if [[ -n $relay_url && -n $forgejo_url ]]; then
  ok "relay on $relay_url, Forgejo on $forgejo_url"
  echo "   The relay delivers to 127.0.0.1 whatever address a registration names."
  echo "   Forgejo's certificate, trusted through SSL_CERT_FILE: $certificate"
else
  failed "stand-ins did not start"
  cat "$work"/relay.log "$work"/forgejo.log | show
  exit 1
fi

step "Starting a wakeup listener in each slot's work tree"
for n in 1 2; do
  tree=$work/orvane-slot-$n
  mkdir -p "$tree"
  port_var=slot${n}_port
  start "slot-$n" "$tree" "$orvane" agent wakeup --all --repo "$repo" --relay "$relay_url" \
    --port "${!port_var}" --log-file "$tree/wakeup.log" --dispatcher-url "$dispatcher_url" \
    --events dispatch,stop,broadcast
  echo "   \$ cd $tree && orvane agent wakeup --all --port ${!port_var} ..."
  expect_line "$work/slot-$n.log" "ready on :${!port_var}" "orvane-slot-$n listens on port ${!port_var}"
  touch "$tree/wakeup.log"
done

step "Starting the dispatcher with both slots"
echo "   \$ orvane dispatcher run --repo $repo --port $dispatcher_port \\"
echo "       --slot orvane-slot-1=http://127.0.0.1:$slot1_port --slot orvane-slot-2=http://127.0.0.1:$slot2_port ..."
FORGEJO_TOKEN=demo-token SSL_CERT_FILE=$certificate \
  start dispatcher "$work" "$orvane" dispatcher run --repo "$repo" --port "$dispatcher_port" \
  --slot "orvane-slot-1=http://127.0.0.1:$slot1_port" \
  --slot "orvane-slot-2=http://127.0.0.1:$slot2_port" \
  --relay "$relay_url" --forgejo-url "$forgejo_url" --state-file "$work/dispatcher-state.json"
expect_line "$work/dispatcher.log" "registered wildcard with relay" "the dispatcher registered with the relay"
if eventually curl -sf --max-time 2 -o /dev/null "$dispatcher_url/healthz"; then
  ok "the dispatcher answers on $dispatcher_url"
else
  failed "the dispatcher does not answer"
  show <"$work/dispatcher.log"
fi

# post ISSUE TITLE COMMENT: a comment event, as Forgejo sends it, through
# the relay to everyone registered for the repository.
post() {
  local event
  printf -v event '{"event":"issue_comment","repo":"%s","issue":%d,"title":"%s","user":"alice","comment":"%s"}' \
    "$repo" "$1" "$2" "$3"
  echo "   \$ curl -X POST $relay_url/events -d '$event'"
  curl -s --max-time 20 -X POST "$relay_url/events" -d "$event" | show
  echo
}

# The slot whose log holds TEXT.
slot_with() {
  local n
  for n in 1 2; do
    grep -qF -- "$1" "$work/orvane-slot-$n/wakeup.log" && echo "orvane-slot-$n" && return
  done
}

step "Alice comments \"/claude fix the login page\" on issue 101"
post 101 "Login broken" "/claude fix the login page"
expect_line "$work/dispatcher.log" "assigned issue=101 repo=$repo" "the dispatcher picked a free slot"
eventually slot_with '"issue":101' >/dev/null
first=$(slot_with '"issue":101')
first=${first:-orvane-slot-1}
expect_line "$work/$first/wakeup.log" '"issue":101' "the WAKEUP line reached $first's log, which its agent's monitor follows"
expect_line "$work/forgejo.log" "Picked up by **$first**" "Forgejo got the acknowledgement comment on issue 101"
second=orvane-slot-2
[[ $first == orvane-slot-2 ]] && second=orvane-slot-1

step "Two more requests: issue 102 takes the other slot, issue 103 must wait"
post 102 "Docs" "/claude write the docs"
expect_line "$work/$second/wakeup.log" '"issue":102' "$second got issue 102"
post 103 "Retries" "/claude add retries"
expect_line "$work/dispatcher.log" "queued issue=103 repo=$repo (queue len=1)" "both slots are busy: issue 103 is queued"
expect_line "$work/forgejo.log" "issues/103/comments" "Forgejo got the \"queued\" comment on issue 103"

step "The agent in $first is done: the queued request is its next work"
echo "   \$ cd $work/$first && orvane agent done --dispatcher-url $dispatcher_url"
(cd "$work/$first" && "$orvane" agent done --dispatcher-url "$dispatcher_url") 2>&1 | show
expect_line "$work/dispatcher.log" "queue drain: assigned issue=103 repo=$repo to slot=$first" "the queue drain handed issue 103 to $first"
expect_line "$work/$first/wakeup.log" '"issue":103' "the WAKEUP line for issue 103 reached $first"

step "Alice comments \"/claude stop\" on issue 102"
post 102 "Docs" "/claude stop"
expect_line "$work/$second/wakeup.log" '"event":"stop"' "$second's agent was told to stop"
expect_line "$work/dispatcher.log" "slot $second marked free after stop" "the dispatcher freed $second"
expect_line "$work/forgejo.log" "Stopping work on this issue." "Forgejo got the stop comment on issue 102"

step "An operator broadcast to every slot"
echo "   \$ orvane dispatcher broadcast --dispatcher-port $dispatcher_port --message 'pull main, please'"
"$orvane" dispatcher broadcast --dispatcher-port "$dispatcher_port" --message "pull main, please" 2>&1 | show
expect_line "$work/orvane-slot-1/wakeup.log" '"message":"pull main, please"' "orvane-slot-1 got the broadcast"
expect_line "$work/orvane-slot-2/wakeup.log" '"message":"pull main, please"' "orvane-slot-2 got the broadcast"

step "The operator endpoints: /slots and /queue"
echo "   \$ curl $dispatcher_url/slots"
slots=$(curl -s --max-time 10 "$dispatcher_url/slots")
show <<<"$slots"
if [[ $slots == *'"Name":"'$first'"'*'"assigned_issue":103'* ]]; then
  ok "/slots shows $first busy with issue 103"
else
  failed "/slots does not show $first busy"
fi
echo "   \$ curl $dispatcher_url/queue"
queue=$(curl -s --max-time 10 "$dispatcher_url/queue")
show <<<"$queue"
if [[ $queue == '[]' ]]; then ok "/queue is empty"; else failed "/queue is not empty"; fi

step "Shutting down: listeners first, then the dispatcher, then the stand-ins"
seen=$(wc -l <"$work/dispatcher.log")
stop slot-1 slot-2
tail -n +$((seen + 1)) "$work/dispatcher.log" | grep 'marked free' | show
if eventually eval '[[ $(curl -s --max-time 10 "$dispatcher_url/slots") != *busy* ]]'; then
  ok "the listeners left and freed their slots"
else
  failed "a slot is still busy after its listener left"
fi
stop dispatcher
expect_line "$work/dispatcher.log" "shutting down" "the dispatcher shut down"
registrations=$(grep -c '^POST /register' "$work/relay.log")
deregistrations=$(grep -c '^DELETE /register' "$work/relay.log")
if [[ $registrations == 3 && $deregistrations == 3 ]]; then
  ok "all 3 relay registrations were withdrawn"
else
  failed "$registrations registrations, $deregistrations withdrawn"
fi
stop relay forgejo
left=()
for pid in "${pids[@]}"; do [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && left+=("$pid"); done
cert_dir=$(dirname "$certificate")
rm -rf "$work"
if (( ${#left[@]} == 0 )) && [[ ! -e $work && ! -e $cert_dir ]]; then
  ok "no process and no file left behind"
else
  failed "left behind: processes ${left[*]:-none}, files $(ls -d "$work" "$cert_dir" 2>/dev/null)"
fi

echo
if (( ${#failures[@]} == 0 )); then
  printf '%sdemo passed: %d steps, all as expected%s\n' "$bold$green" "$passed" "$plain"
else
  printf '%sdemo FAILED: %d of %d steps did not happen (first: %s)%s\n' "$bold$red" \
    "${#failures[@]}" "$((passed + ${#failures[@]}))" "${failures[0]}" "$plain"
  exit 1
fi
