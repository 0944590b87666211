#!/usr/bin/env bash
# `orvane ci logs --task N --logs` on a 200 MB task log, both ways it can
# read a log, side by side in one hyperfine run with what streams the same
# bytes:
#   kubectl exec ... -- cat PATH | zstd -d --stdout - > /dev/null
#     beside orvane reading the pod's file (--via kubectl), through the
#     stand-in kubectl (tests/fixtures/bin) from a temporary directory;
#     orvane streams kubectl's output through zstd to its standard output
#     as the pipeline does, passing the compressed bytes on itself;
#   curl https://.../actions/jobs/ID/logs > /dev/null
#     beside orvane reading the job log over REST (--via rest), both from
#     nginx over TLS on loopback standing in for a v16 Forgejo (version,
#     tasks, run, jobs and the log file itself); orvane streams it.
# Prints the medians, each orvane ratio to its yardstick (goals: 1.3 or less
# for kubectl, 1.5 or less for REST), and orvane's peak resident memory on
# both paths at two log sizes, which must not grow with the log (goal on
# the kubectl path: under 32 MB; GNU time reports the largest of orvane,
# kubectl and zstd).
#
# Environment: RUNS (default 10) timed runs per command, LOG_MB (default 200)
# uncompressed size, BUILD_DIR (default build) where orvane is built.
# Needs hyperfine (Debian package `hyperfine`; elsewhere
# https://github.com/sharkdp/hyperfine/releases), zstd, GNU time, nginx,
# curl and openssl, which it installs with apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}

scripts/setup.sh
source bench/lib.sh
install_missing hyperfine hyperfine zstd zstd /usr/bin/time time nginx nginx-light curl curl \
  openssl openssl

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvane >/dev/null
orvane=$root/$build/orvane

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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
# A tenth of the log as another task's, for memory that must not grow.
small_task=1327
small_path=/data/gitea/actions_log/ambrel/orvane/2f/$small_task.log.zst
mkdir -p "$work/pod${small_path%/*}"
head -c $(( plain / 10 )) "$work/log.txt" | zstd -q -o "$work/pod$small_path"

export PATH="$root/tests/fixtures/bin:$PATH"
export FAKE_KUBECTL_ROOT="$work/pod"
unset FAKE_KUBECTL_LOG FAKE_KUBECTL_STDERR
export FORGEJO_TOKEN=x  # required by the command; the kubectl path makes no API call

# A v16 Forgejo's REST answers for the task, its run and job, and the job's
# log as a file, from nginx over TLS with a throw-away certificate.
# nginx's workers run as an unprivileged user: they must reach the log.
chmod o+x "$work"
chmod o+r "$work/log.txt"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
export SSL_CERT_FILE=$work/cert.pem
pick_port nginx_port
pick_port relay_port
pick_port rest_port
api=/api/v1/repos/ambrel/orvane
run_id=4294967301
job_id=8589934593
start_nginx "  server {
    listen 127.0.0.1:$rest_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    default_type application/json;
    location = /api/v1/version { return 200 '{\"version\":\"16.0.0+gitea-1.22.0\"}'; }
    location = $api/actions/tasks {
      return 200 '{\"workflow_runs\":[{\"id\":$task,\"name\":\"build\",\"run_number\":9,\"status\":\"success\"}],\"total_count\":1}';
    }
    location = $api/actions/runs {
      return 200 '{\"workflow_runs\":[{\"id\":$run_id,\"index_in_repo\":9}],\"total_count\":1}';
    }
    location = $api/actions/runs/$run_id/jobs {
      return 200 '[{\"id\":$job_id,\"run_id\":$run_id,\"name\":\"build\",\"task_id\":$task,\"status\":\"success\"}]';
    }
    location = $api/actions/jobs/$job_id/logs {
      default_type 'text/plain; charset=utf-8';
      alias $work/log.txt;
    }
  }"
rest="--via rest --host 127.0.0.1:$rest_port"
log_url="https://127.0.0.1:$rest_port$api/actions/jobs/$job_id/logs"

# The figures mean nothing unless the log comes out whole, both ways.
"$orvane" ci logs --task "$task" --logs --via kubectl | cmp -s - "$work/log.txt" ||
  { echo "orvane ci logs --via kubectl did not print the log byte for byte" >&2; exit 1; }
# shellcheck disable=SC2086
"$orvane" ci logs --task "$task" --logs $rest | cmp -s - "$work/log.txt" ||
  { echo "orvane ci logs --via rest did not print the log byte for byte" >&2; exit 1; }

# Peak resident memory (GNU time reports kilobytes), the highest of three
# runs of "$@".
peak_rss() {
  local peak=0
  for _ in 1 2 3; do
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    (( $(cat "$work/rss") > peak )) && peak=$(cat "$work/rss")
  done
  echo "$peak"
}
# The REST path's memory on a log a tenth the size: bounded means the same.
head -c $(( plain / 10 )) "$work/log.txt" >"$work/small.txt"
chmod o+r "$work/small.txt"
mv "$work/log.txt" "$work/big.txt"
mv "$work/small.txt" "$work/log.txt"
# shellcheck disable=SC2086
rest_peak_small=$(peak_rss "$orvane" ci logs --task "$task" --logs $rest)
mv "$work/big.txt" "$work/log.txt"

pipeline="kubectl exec -n dev deployment/forgejo -c forgejo -- cat $log_path | zstd -d --stdout - > /dev/null"
hyperfine --shell=none --warmup 1 --runs "${RUNS:-10}" --style basic \
  --export-csv "$work/ci-logs.csv" \
  --command-name 'kubectl | zstd -d' "sh -c '$pipeline'" \
  --command-name 'orvane ci logs (kubectl)' \
  "sh -c '$orvane ci logs --task $task --logs --via kubectl > /dev/null'" \
  --command-name 'curl (REST)' "sh -c 'curl -sS --cacert $work/cert.pem -o /dev/null $log_url'" \
  --command-name 'orvane ci logs (REST)' "sh -c '$orvane ci logs --task $task --logs $rest > /dev/null'" \
  >/dev/null

peak=$(peak_rss "$orvane" ci logs --task "$task" --logs --via kubectl)
peak_small=$(peak_rss "$orvane" ci logs --task "$small_task" --logs --via kubectl)
# shellcheck disable=SC2086
rest_peak=$(peak_rss "$orvane" ci logs --task "$task" --logs $rest)

echo "log: $((plain / 1000000)) MB, compressed $((packed / 1000000)) MB;" \
  "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
# Columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 1 { next }
  { name[NR] = $1; median[NR] = $4 }
  $1 == "kubectl | zstd -d" { base_kubectl = $4 }
  $1 == "curl (REST)" { base_rest = $4 }
  END {
    printf "%-26s %10s %8s\n", "command", "median ms", "ratio"
    for (i = 2; i <= NR; i++) {
      base = name[i] ~ /REST/ ? base_rest : base_kubectl
      printf "%-26s %10.1f %8.2f\n", name[i], median[i] * 1000, median[i] / base
    }
  }' "$work/ci-logs.csv"
awk -v big="$peak" -v small="$peak_small" -v plain="$plain" 'BEGIN {
  printf "orvane kubectl peak RSS: %.1f MB on the %.0f MB log, %.1f MB on a %.0f MB one (goal: the same, under 32 MB)\n",
    big * 1024 / 1e6, plain / 1e6, small * 1024 / 1e6, plain / 1e7
}'
awk -v big="$rest_peak" -v small="$rest_peak_small" -v plain="$plain" 'BEGIN {
  printf "orvane REST peak RSS: %.1f MB on the %.0f MB log, %.1f MB on a %.0f MB one (goal: the same)\n",
    big * 1024 / 1e6, plain / 1e6, small * 1024 / 1e6, plain / 1e7
}'
