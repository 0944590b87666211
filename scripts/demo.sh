#!/usr/bin/env bash
# The local demo: builds orvane, starts a relay stand-in, a Forgejo
# stand-in, two `agent wakeup` listeners in temporary orvane-slot-N work
# trees and `dispatcher run`, all on loopback ports away from a real set-up,
# then walks a few /claude comments through them and shows what each part
# did. Ends with a verdict; exits 1 at the first step that did not happen,
# 130 on Ctrl-C. Leaves no process and no file behind either way.
#
#   scripts/demo.sh                   install what is missing, build, run
#   scripts/demo.sh --prebuilt DIR    run what the build tree DIR holds
#
# DEMO_PORTS="P1 P2 P3" names the ports slot 1, slot 2 and the dispatcher
# try first, as given; otherwise each is a port found free below the
# kernel's ephemeral range. A part that cannot bind its port is started
# again, with the others, on new ones.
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

# How long any one check waits for what it looks for.
wait_limit=10
# How many times the listeners and the dispatcher are started on new ports
# when one of them cannot bind its own.
starts=3

passed=0
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { sed 's/^/   | /'; }
ok() { passed=$((passed + 1)); printf '   %sok%s  %s\n' "$green" "$plain" "$*"; }
note() { printf '   %s\n' "$*"; }

now_us() { echo "${EPOCHREALTIME/./}"; }

# Polls until "$@" succeeds, for at most $wait_limit seconds.
eventually() {
  local deadline=$(($(now_us) + wait_limit * 1000000))
  until "$@"; do
    (( $(now_us) < deadline )) || return 1
    sleep 0.1
  done
}

# --- the parts, each in its own session so that Ctrl-C reaches only this
# script, which then stops them ------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-demo.XXXXXX")
certificate=''
names=() pids=()

# start NAME DIR COMMAND...: runs COMMAND in DIR, its output in $work/NAME.log.
start() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && exec setsid "$@" >"$work/$name.log" 2>&1 </dev/null) &
  names+=("$name") pids+=($!)
}

# The process id of the running part NAME, "" when there is none.
pid_of() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ ${names[i]} == "$1" && -n ${pids[i]} ]] && echo "${pids[i]}" && return
  done
}

# Sends SIGTERM to the parts named, latest first, and waits up to twenty
# seconds for each (a listener's exit calls take up to ten each) before it
# is killed. Fails when one had to be killed.
stop() {
  local i status=0
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ " $* " == *" ${names[i]} "* && -n ${pids[i]} ]] || continue
    kill -TERM "${pids[i]}" 2>/dev/null
    if ! wait_limit=20 eventually eval "! kill -0 ${pids[i]} 2>/dev/null"; then
      kill -KILL "${pids[i]}" 2>/dev/null
      note "${names[i]} did not stop within 20 s: killed"
      status=1
    fi
    wait "${pids[i]}" 2>/dev/null
    pids[i]=''
  done
  return "$status"
}

# Stops every part still running at once, killing what is left after five
# seconds, and removes every file: the way out after a failure or Ctrl-C.
finished=''
finish() {
  [[ -n $finished ]] && return
  finished=1
  trap '' INT TERM
  local i left=()
  for i in "${!pids[@]}"; do
    [[ -n ${pids[i]} ]] && kill -TERM "${pids[i]}" 2>/dev/null && left+=("${pids[i]}")
  done
  if (( ${#left[@]} )); then
    wait_limit=5 eventually eval '! kill -0 ${left[*]} 2>/dev/null' ||
      kill -KILL "${left[@]}" 2>/dev/null
    for i in "${left[@]}"; do wait "$i" 2>/dev/null; done
  fi
  pids=()
  rm -rf "$work"
  # The Forgejo stand-in removes its certificate when it stops, but not
  # when it had to be killed.
  [[ -n $certificate ]] && rm -rf "$(dirname "$certificate")"
}
trap finish EXIT
trap 'printf "\n%sinterrupted: stopping everything%s\n" "$bold" "$plain"; exit 130' INT TERM

# Every log of the parts, NAME's first.
show_logs() {
  local name file
  for name in "$1" relay forgejo slot-1 slot-2 dispatcher; do
    file=$work/$name.log
    [[ -e $file && " $shown " != *" $name "* ]] || continue
    shown+=" $name"
    printf '   %s (%s):\n' "$name's output" "$file"
    if [[ -s $file ]]; then show <"$file"; else echo "   | (nothing)"; fi
  done
  for file in "$work"/orvane-slot-*/wakeup.log; do
    [[ -s $file ]] || continue
    printf '   %s:\n' "$file"
    show <"$file"
  done
}

# abort WHAT [PART]: the step WHAT did not happen. Shows the parts' logs
# (PART's first), stops everything and ends the demo.
abort() {
  printf '   %sFAILED%s  %s\n\n' "$red" "$plain" "$1"
  shown=''
  show_logs "${2:-}"
  finish
  printf '\n%sdemo FAILED at step %d: %s%s\n' "$bold$red" "$((passed + 1))" "$1" "$plain"
  exit 1
}

# expect_line FILE TEXT WHAT: waits for a line of FILE holding TEXT, shows
# it and counts the step.
expect_line() {
  if eventually grep -qF -- "$2" "$1"; then
    grep -F -- "$2" "$1" | show
    ok "$3"
  else
    abort "$3"
  fi
}

# Whether process $1 itself listens on loopback-reachable port $2: the
# listening socket of that port is one of its descriptors.
listens_itself() {
  local hex inode fds
  printf -v hex ':%04X' "$2"
  fds=$(ls -l "/proc/$1/fd" 2>/dev/null) || return 1
  for inode in $(awk -v hex="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == hex {
      print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    [[ $fds == *"socket:[$inode]"* ]] && return 0
  done
  return 1
}

# up NAME PORT: waits until part NAME listens on PORT itself and answers
# on /healthz there. Returns 0 then, 1 when the part ended, 2 when it did
# not answer within $wait_limit seconds.
up() {
  local pid deadline=$(($(now_us) + wait_limit * 1000000))
  pid=$(pid_of "$1")
  while kill -0 "$pid" 2>/dev/null; do
    if listens_itself "$pid" "$2" &&
        curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$2/healthz"; then
      return 0
    fi
    (( $(now_us) < deadline )) || return 2
    sleep 0.1
  done
  wait "$pid" 2>/dev/null
  pids[$(index_of "$pid")]=''
  return 1
}

index_of() {
  local i
  for i in "${!pids[@]}"; do [[ ${pids[i]} == "$1" ]] && echo "$i" && return; done
}

repo=demo/app

step "Starting the relay and Forgejo stand-ins"
start relay "$work" "$standins/stand_in_relay"
start forgejo "$work" "$standins/stand_in_forgejo"
# Both listen on a port the kernel gives them and print their URLs.
eventually grep -q '^relay stand-in listening on ' "$work/relay.log" ||
  abort "the relay stand-in did not start" relay
eventually grep -q '^certificate ' "$work/forgejo.log" ||
  abort "the Forgejo stand-in did not start" forgejo
relay_url=$(sed -n 's/^relay stand-in listening on //p' "$work/relay.log")
forgejo_url=$(sed -n 's/^forgejo stand-in listening on //p' "$work/forgejo.log")
certificate=$(sed -n 's/^certificate //p' "$work/forgejo.log")
eventually curl -s --max-time 2 -o /dev/null "$relay_url/" ||
  abort "the relay stand-in does not answer on $relay_url" relay
eventually curl -s --max-time 2 --cacert "$certificate" -o /dev/null "$forgejo_url/" ||
  abort "the Forgejo stand-in does not answer on $forgejo_url" forgejo
ok "relay on $relay_url, Forgejo on $forgejo_url"
note "The relay delivers to 127.0.0.1 whatever address a registration names."
note "Forgejo's certificate, trusted through SSL_CERT_FILE: $certificate"

# The relay's registration calls as it logged them: METHOD BODY per line.
registration_calls() { sed -n 's/^\(POST\|DELETE\) \/register /\1 /p' "$work/relay.log"; }
registered() { registration_calls | grep -q "^POST .*:$1/wakeup\""; }

# The part that was started on port $1.
part_on() {
  case $1 in
    "$slot1_port") echo orvane-slot-1 ;;
    "$slot2_port") echo orvane-slot-2 ;;
    "$dispatcher_port") echo "the dispatcher" ;;
    *) echo "the part on port $1" ;;
  esac
}

# Set to the part that could not bind its port, and the port.
refused=()

# settle NAME PORT WHAT: waits until part NAME is up on PORT and the relay
# holds its registration. Fails when the part could not bind PORT; ends the
# demo when it failed otherwise.
settle() {
  up "$1" "$2"
  case $? in
    1) grep -q 'address already in use' "$work/$1.log" && return 1
       abort "$3 ended at start" "$1" ;;
    2) abort "$3 does not answer on port $2 within $wait_limit s" "$1" ;;
  esac
  ok "$3 listens on port $2 and answers /healthz"
  eventually registered "$2" || abort "the relay got no registration from $3" "$1"
}

# Starts both listeners, then the dispatcher with both slots, each up
# before the next. Fails when one of them could not bind its port; the
# parts started before it are stopped again.
slot_branches=('' feat/login feat/docs)
start_orvane_parts() {
  local n tree port_var
  step "Starting a wakeup listener in each slot's work tree"
  for n in 1 2; do
    tree=$work/orvane-slot-$n
    mkdir -p "$tree"
    # Each slot's agent works on a branch of its own.
    [[ -e $tree/.git ]] || git init -q -b "${slot_branches[n]}" "$tree" || abort "git init $tree"
    port_var=slot${n}_port
    FORGEJO_TOKEN=demo-token SSL_CERT_FILE=$certificate \
      start "slot-$n" "$tree" "$orvane" agent wakeup --all --repo "$repo" --relay "$relay_url" \
      --port "${!port_var}" --log-file "$tree/wakeup.log" --dispatcher-url "$dispatcher_url" \
      --events dispatch,stop,broadcast,ci_failure --ci-details --host "${forgejo_url#https://}"
    note "\$ cd $tree && orvane agent wakeup --all --ci-details --port ${!port_var} ... (on branch ${slot_branches[n]})"
    settle "slot-$n" "${!port_var}" "orvane-slot-$n" || { refused=(slot-$n "${!port_var}"); return 1; }
    touch "$tree/wakeup.log"
  done

  step "Starting the dispatcher with both slots"
  note "\$ orvane dispatcher run --repo $repo --port $dispatcher_port \\"
  note "    --slot orvane-slot-1=http://127.0.0.1:$slot1_port --slot orvane-slot-2=http://127.0.0.1:$slot2_port ..."
  FORGEJO_TOKEN=demo-token SSL_CERT_FILE=$certificate \
    start dispatcher "$work" "$orvane" dispatcher run --repo "$repo" --port "$dispatcher_port" \
    --slot "orvane-slot-1=http://127.0.0.1:$slot1_port" \
    --slot "orvane-slot-2=http://127.0.0.1:$slot2_port" \
    --relay "$relay_url" --forgejo-url "$forgejo_url" --state-file "$work/dispatcher-state.json"
  settle dispatcher "$dispatcher_port" "the dispatcher" || { refused=(dispatcher "$dispatcher_port"); return 1; }
  expect_line "$work/dispatcher.log" "registered wildcard with relay" "the dispatcher registered with the relay"
}

for attempt in $(seq "$starts"); do
  if (( attempt == 1 )) && [[ -n ${DEMO_PORTS:-} ]]; then
    read -r slot1_port slot2_port dispatcher_port <<<"$DEMO_PORTS"
    taken+="$slot1_port $slot2_port $dispatcher_port "
  else
    pick_port slot1_port
    pick_port slot2_port
    pick_port dispatcher_port
  fi
  dispatcher_url=http://127.0.0.1:$dispatcher_port
  refused=()
  start_orvane_parts && break
  note "$(part_on "${refused[1]}") could not listen on port ${refused[1]}, which something else took:"
  tail -n 1 "$work/${refused[0]}.log" | show
  (( attempt < starts )) ||
    abort "$(part_on "${refused[1]}") found its port taken $starts times" "${refused[0]}"
  stop slot-1 slot-2
  note "Starting the listeners and the dispatcher again, on other ports."
done

# post ISSUE TITLE COMMENT: a comment event, as Forgejo sends it, through
# the relay to everyone registered for the repository.
post() {
  local event
  printf -v event '{"event":"issue_comment","repo":"%s","issue":%d,"title":"%s","user":"alice","comment":"%s"}' \
    "$repo" "$1" "$2" "$3"
  note "\$ curl -X POST $relay_url/events -d '$event'"
  curl -s --max-time 20 -X POST "$relay_url/events" -d "$event" | show
  echo
}

# The slot whose log holds TEXT.
slot_with() {
  local n
  for n in 1 2; do
    grep -qF -- "$1" "$work/orvane-slot-$n/wakeup.log" && echo "orvane-slot-$n" && return
  done
  return 1
}

step "Alice comments \"/claude fix the login page\" on issue 101"
post 101 "Login broken" "/claude fix the login page"
expect_line "$work/dispatcher.log" "assigned issue=101 repo=$repo" "the dispatcher picked a free slot"
eventually slot_with '"issue":101' >/dev/null || abort "no slot's log got the WAKEUP line for issue 101"
first=$(slot_with '"issue":101')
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
note "\$ cd $work/$first && orvane agent done --issue 101 --dispatcher-url $dispatcher_url"
(cd "$work/$first" && "$orvane" agent done --issue 101 --dispatcher-url "$dispatcher_url") 2>&1 | show
expect_line "$work/dispatcher.log" "queue drain: assigned issue=103 repo=$repo to slot=$first" "the queue drain handed issue 103 to $first"
expect_line "$work/$first/wakeup.log" '"issue":103' "the WAKEUP line for issue 103 reached $first"

step "Alice comments \"/claude stop\" on issue 102"
post 102 "Docs" "/claude stop"
expect_line "$work/$second/wakeup.log" '"event":"stop"' "$second's agent was told to stop"
expect_line "$work/dispatcher.log" "slot $second marked free after stop" "the dispatcher freed $second"
expect_line "$work/forgejo.log" "Stopping work on this issue." "Forgejo got the stop comment on issue 102"

step "An operator broadcast to every slot"
note "\$ orvane dispatcher broadcast --dispatcher-port $dispatcher_port --message 'pull main, please'"
"$orvane" dispatcher broadcast --dispatcher-port "$dispatcher_port" --message "pull main, please" 2>&1 | show
expect_line "$work/orvane-slot-1/wakeup.log" '"message":"pull main, please"' "orvane-slot-1 got the broadcast"
expect_line "$work/orvane-slot-2/wakeup.log" '"message":"pull main, please"' "orvane-slot-2 got the broadcast"

step "CI fails on feat/login, the branch checked out in orvane-slot-1"
event='{"event":"action_run","repo":"'$repo'","branch":"feat/login","status":"failure"}'
note "\$ curl -X POST $relay_url/events -d '$event'"
curl -s --max-time 20 -X POST "$relay_url/events" -d "$event" | show
echo
expect_line "$work/orvane-slot-1/wakeup.log" '"event":"ci_failure"' \
  "orvane-slot-1's log tells its agent which task failed, with the end of its log"
expect_line "$work/dispatcher.log" "action_run event repo=$repo branch=feat/login" \
  "the dispatcher saw the run too, and left it alone"
if grep -q ci_failure "$work/orvane-slot-2/wakeup.log"; then
  abort "orvane-slot-2, on another branch, was told about the run" slot-2
fi
ok "orvane-slot-2, on feat/docs, was not told"

step "The operator endpoints: /slots and /queue"
note "\$ curl $dispatcher_url/slots"
first_busy() {
  slots=$(curl -s --max-time 5 "$dispatcher_url/slots")
  [[ $slots == *'"Name":"'$first'"'*'"assigned_issue":103'* ]]
}
eventually first_busy
show <<<"$slots"
first_busy && ok "/slots shows $first busy with issue 103" || abort "/slots does not show $first busy"
note "\$ curl $dispatcher_url/queue"
queue_empty() {
  queue=$(curl -s --max-time 5 "$dispatcher_url/queue")
  [[ $queue == '[]' ]]
}
eventually queue_empty
show <<<"$queue"
queue_empty && ok "/queue is empty" || abort "/queue is not empty"

step "Shutting down: listeners first, then the dispatcher, then the stand-ins"
seen=$(wc -l <"$work/dispatcher.log")
stop slot-1 slot-2 || abort "a listener did not stop" slot-1
tail -n +$((seen + 1)) "$work/dispatcher.log" | grep 'marked free' | show
no_slot_busy() { [[ $(curl -s --max-time 5 "$dispatcher_url/slots") != *busy* ]]; }
if eventually no_slot_busy; then
  ok "the listeners left and freed their slots"
else
  abort "a slot is still busy after its listener left" dispatcher
fi
stop dispatcher || abort "the dispatcher did not stop" dispatcher
expect_line "$work/dispatcher.log" "shutting down" "the dispatcher shut down"

# The registrations the relay still holds: each one made more often than
# it was withdrawn, once per line.
still_registered() {
  registration_calls | awk '$1 == "POST" { made[$2]++ } $1 == "DELETE" { gone[$2]++ }
    END { for (body in made) if (made[body] > gone[body]) print body }'
}
nothing_registered() { [[ -z $(still_registered) ]]; }
made=$(registration_calls | grep -c '^POST')
if eventually nothing_registered; then
  ok "all $made relay registrations were withdrawn"
else
  left=$(still_registered | sed 's/.*:\([0-9]*\)\/wakeup".*/\1/' |
    while read -r port; do part_on "$port"; done | paste -sd, | sed 's/,/, /g')
  abort "the relay still holds the registration of $left" relay
fi
stop relay forgejo || abort "a stand-in did not stop" relay
left=()
for pid in "${pids[@]}"; do [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && left+=("$pid"); done
cert_dir=$(dirname "$certificate")
rm -rf "$work"
if (( ${#left[@]} == 0 )) && [[ ! -e $work && ! -e $cert_dir ]]; then
  ok "no process and no file left behind"
else
  abort "left behind: processes ${left[*]:-none}, files $(ls -d "$work" "$cert_dir" 2>/dev/null)"
fi

echo
printf '%sdemo passed: %d steps, all as expected%s\n' "$bold$green" "$passed" "$plain"
