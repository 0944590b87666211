#!/usr/bin/env bash
# Start-up time of one-shot commands, side by side with a C++ hello-world
# built with the same flags, in one hyperfine run. Prints each command's
# median and its ratio to the hello-world; the goal is 1.5 or less.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
if ! command -v hyperfine >/dev/null; then
  sudo=()
  (( EUID == 0 )) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq hyperfine >/dev/null
fi

cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target orvane startup_hello >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/orvane-slot-1"
cd "$work/orvane-slot-1"   # so that slot-info succeeds

hyperfine --shell=none --warmup 50 --runs "${RUNS:-500}" --style basic \
  --export-csv "$work/startup.csv" \
  --command-name 'true' /bin/true \
  --command-name 'c++ hello' "$root/build/bench/startup_hello" \
  --command-name 'orvane agent slot-info' "$root/build/orvane agent slot-info" \
  --command-name 'orvane --help' "$root/build/orvane --help" >/dev/null

# Columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 1 { next }
  { name[NR] = $1; median[NR] = $4; if ($1 == "c++ hello") base = $4 }
  END {
    printf "%-26s %10s %8s\n", "command", "median ms", "ratio"
    for (i = 2; i <= NR; i++) {
      printf "%-26s %10.2f %8.2f\n", name[i], median[i] * 1000, median[i] / base
    }
  }' "$work/startup.csv"
