#!/usr/bin/env bash
# `orvane ci logs --task N --logs` on a 200 MB task log, side by side in one
# hyperfine run with the shell pipeline that streams the same file:
#   kubectl exec ... -- cat PATH | zstd -d --stdout - > /dev/null
# Both read the log through the stand-in kubectl (tests/fixtures/bin) from a
# temporary directory. orvane holds the whole log in memory before printing
# (nothing is printed when decompression fails), the pipeline never does.
# Prints both medians, their ratio (goal: 2 or less) and orvane's peak
# resident memory against compressed + decompressed size + 10 %.
#
# Environment: RUNS (default 10) timed runs per command, LOG_MB (default 200)
# uncompressed size, BUILD_DIR (default build) where orvane is built.
# Needs hyperfine (Debian package `hyperfine`; elsewhere
# https://github.com/sharkdp/hyperfine/releases), zstd and GNU time, which
# it installs with apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}

scripts/setup.sh
source bench/lib.sh
install_missing hyperfine hyperfine zstd zstd /usr/bin/time time

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvane >/dev/null
orvane=$root/$build/orvane

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Log-like text: timestamped lines from a few templates with varied paths,
# counts, test names and digests, seeded so every run sees the same log.
task=1326
log_path=/data/gitea/actions_log/ambrel/orvane/2e/$task.log.zst
mkdir -p "$work/pod${log_path%/*}"
LOG_BYTES=$(( ${LOG_MB:-200} * 1024 * 1024 )) awk '
BEGIN {
  srand(1326)
  split("INFO INFO INFO INFO DEBUG WARN INFO ERROR", level, " ")
  split("checkout setup build test lint package upload cache", step, " ")
  split("compiling|linking|running|downloading|extracting|resolving|fetching|writing", verb, "|")
  split("src/dispatcher/intake.cpp|src/agent/wakeup_listener.cpp|lib/relay/client.c|" \
        "scripts/state_file.sh|tests/ci/logs_test.cpp|third_party/net/http2/transport.cc|" \
        "node_modules/.cache/babel-loader|web/app/components/Table.tsx", file, "|")
  size = ENVIRON["LOG_BYTES"]; total = 0; sec = 0; ms = 0
  while (total < size) {
    ms += int(rand() * 40)
    if (ms >= 1000) { sec += int(ms / 1000); ms %= 1000 }
    r = rand()
    if (r < 0.55) {
      line = sprintf("%s %s %s", verb[int(rand()*8)+1], file[int(rand()*8)+1],
                     rand() < 0.5 ? "ok" : sprintf("(%d objects, %.1f KiB)", int(rand()*5000), rand()*900))
    } else if (r < 0.8) {
      line = sprintf("=== RUN   Test%s/case_%d\n--- PASS: Test%s/case_%d (%.2fs)", step[int(rand()*8)+1],
                     int(rand()*300), step[int(rand()*8)+1], int(rand()*300), rand()*3)
    } else if (r < 0.95) {
      line = sprintf("sha256:%08x%08x%08x%08x layer %d/12 pushed", int(rand()*4294967295),
                     int(rand()*4294967295), int(rand()*4294967295), int(rand()*4294967295), int(rand()*12)+1)
    } else {
      line = sprintf("%s:%d:%d: warning: unused variable '"'"'tmp%d'"'"' [-Wunused-variable]",
                     file[int(rand()*8)+1], int(rand()*900)+1, int(rand()*80)+1, int(rand()*99))
    }
    out = sprintf("2026-12-15T%02d:%02d:%02d.%03dZ [%s] %s: %s\n", 8 + int(sec / 3600) % 16,
                  int(sec / 60) % 60, sec % 60, ms, level[int(rand()*8)+1], step[int(rand()*8)+1], line)
    printf "%s", out
    total += length(out)
  }
}' >"$work/log.txt"
zstd -q "$work/log.txt" -o "$work/pod$log_path"
plain=$(stat -c %s "$work/log.txt")
packed=$(stat -c %s "$work/pod$log_path")

export PATH="$root/tests/fixtures/bin:$PATH"
export FAKE_KUBECTL_ROOT="$work/pod"
unset FAKE_KUBECTL_LOG FAKE_KUBECTL_STDERR
export FORGEJO_TOKEN=x  # required by the command; the one-task path makes no API call

# The figures mean nothing unless the log comes out whole.
"$orvane" ci logs --task "$task" --logs | cmp -s - "$work/log.txt" ||
  { echo "orvane ci logs did not print the log byte for byte" >&2; exit 1; }
rm "$work/log.txt"

pipeline="kubectl exec -n dev deployment/forgejo -c forgejo -- cat $log_path | zstd -d --stdout - > /dev/null"
hyperfine --shell=none --warmup 1 --runs "${RUNS:-10}" --style basic \
  --export-csv "$work/ci-logs.csv" \
  --command-name 'kubectl | zstd -d' "sh -c '$pipeline'" \
  --command-name 'orvane ci logs' "sh -c '$orvane ci logs --task $task --logs > /dev/null'" >/dev/null

# Peak resident memory of orvane itself (GNU time reports kilobytes), the
# highest of three runs.
peak=0
for _ in 1 2 3; do
  /usr/bin/time -f %M -o "$work/rss" "$orvane" ci logs --task "$task" --logs >/dev/null
  (( $(cat "$work/rss") > peak )) && peak=$(cat "$work/rss")
done

echo "log: $((plain / 1000000)) MB, compressed $((packed / 1000000)) MB;" \
  "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
# Columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 1 { next }
  { name[NR] = $1; median[NR] = $4; if ($1 == "kubectl | zstd -d") base = $4 }
  END {
    printf "%-20s %10s %8s\n", "command", "median ms", "ratio"
    for (i = 2; i <= NR; i++) printf "%-20s %10.1f %8.2f\n", name[i], median[i] * 1000, median[i] / base
  }' "$work/ci-logs.csv"
awk -v peak="$peak" -v plain="$plain" -v packed="$packed" 'BEGIN {
  goal = (plain + packed) * 1.1 / 1e6
  printf "orvane peak RSS: %.1f MB (goal: at most %.1f MB = (%.1f + %.1f) MB + 10 %%)\n",
    peak * 1024 / 1e6, goal, plain / 1e6, packed / 1e6
}'
