#!/usr/bin/env bash
# Builds orvane and shows it at work: the command tree's help, and a slot's
# identity derived from the directory an agent works in.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target orvane
orvane=$root/build/orvane

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bold='' plain=''
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

step "orvane --help"
"$orvane" --help

step "orvane agent --help"
"$orvane" agent --help

slot=$work/orvane-slot-2/src/pkg
mkdir -p "$slot"
step "cd \$TMP/orvane-slot-2/src/pkg && orvane agent slot-info"
(cd "$slot" && "$orvane" agent slot-info)

step "eval \$(orvane agent slot-info) in a shell"
(cd "$slot" && eval "$("$orvane" agent slot-info)" && echo "slot is $slot, its listener port is $port")

step "outside a slot, orvane agent slot-info fails (exit status 1)"
status=0
(cd "$work" && "$orvane" agent slot-info) || status=$?
echo "exit status: $status"
[[ $status == 1 ]]

step "done"
