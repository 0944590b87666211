#!/usr/bin/env bash
# One catch-up pass over 1,000 comments (20 pages of 50) beside curl
# fetching the same 20 pages, side by side in one hyperfine run, both from
# nginx over TLS on loopback standing in for Forgejo's comment listing
# (bodies shaped as Forgejo sends them, X-Total-Count set).
#   curl: one process, one connection, the 20 pages to /dev/null;
#   the pass (bench/catch_up_pass.cpp): one process running the
#     dispatcher's own pass: every page read and decoded, every comment
#     parsed for /claude and entered in the record, the state file saved.
# Prints the medians and the pass's ratio to curl (goal: 1.5 or less).
#
# Environment: RUNS (default 30) timed runs per command, BUILD_DIR (default
# build) where orvane is built. Needs hyperfine, nginx, curl and openssl,
# which it installs with apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}

scripts/setup.sh
source bench/lib.sh
install_missing hyperfine hyperfine nginx nginx-light curl curl openssl openssl

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j4 --target catch_up_pass >/dev/null
pass=$root/$build/bench/catch_up_pass

use_work_dir

# 20 pages of 50 comments as Forgejo writes them: the member order of its
# API struct, a full user object, bodies of a few hundred bytes, times in
# the server's zone; one comment in 25 is the dispatcher's own /claude.
api=/api/v1/repos/ambrel/orvane
mkdir -p "$work/www$api/pages"
awk -v dir="$work/www$api/pages" 'BEGIN {
  srand(26)
  split("alice bob carol dave erin", users, " ")
  for (page = 1; page <= 20; page++) {
    out = dir "/" page ".json"
    printf "[" > out
    for (i = 0; i < 50; i++) {
      n = (page - 1) * 50 + i
      id = 4294967400 + n
      issue = 100 + n % 37
      user = (n % 25 == 0) ? "orvane-bot" : users[n % 5 + 1]
      body = (n % 25 == 0) ? "/claude fix the flaky test \\u003cnow\\u003e" : "Looked at this again"
      for (w = 0; w < 8 + n % 12; w++) body = body sprintf(" word%d and more text", int(rand() * 1000))
      t = sprintf("2027-01-15T%02d:%02d:%02d+01:00", 9 + int(n / 3600), int(n / 60) % 60, n % 60)
      printf "%s{\"id\":%d,\"html_url\":\"https://forgejo.example.com/ambrel/orvane/issues/%d#issuecomment-%d\",", \
        (i ? "," : ""), id, issue, id >> out
      printf "\"pull_request_url\":\"\",\"issue_url\":\"https://forgejo.example.com/ambrel/orvane/issues/%d\",", issue >> out
      printf "\"user\":{\"id\":%d,\"login\":\"%s\",\"login_name\":\"\",\"source_id\":0,\"full_name\":\"%s\",", \
        n % 5 + 3, user, user >> out
      printf "\"email\":\"%s@noreply.forgejo.example.com\",\"avatar_url\":\"https://forgejo.example.com/avatars/%s\",", user, user >> out
      printf "\"html_url\":\"https://forgejo.example.com/%s\",\"language\":\"\",\"is_admin\":false,", user >> out
      printf "\"last_login\":\"0001-01-01T00:00:00Z\",\"created\":\"2024-03-01T10:00:00+01:00\",\"restricted\":false," >> out
      printf "\"active\":false,\"prohibit_login\":false,\"location\":\"\",\"pronouns\":\"\",\"website\":\"\"," >> out
      printf "\"description\":\"\",\"visibility\":\"public\",\"followers_count\":0,\"following_count\":0," >> out
      printf "\"starred_repos_count\":0,\"username\":\"%s\"},\"original_author\":\"\",\"original_author_id\":0,", user >> out
      printf "\"body\":\"%s\",\"assets\":[],\"created_at\":\"%s\",\"updated_at\":\"%s\"}", body, t, t >> out
    }
    printf "]\n" > out
    close(out)
  }
}'
chmod -R o+rX "$work"
bytes=$(cat "$work/www$api/pages/"*.json | wc -c)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
export SSL_CERT_FILE=$work/cert.pem
pick_port nginx_port
pick_port relay_port
pick_port forgejo_port
start_nginx "  server {
    listen 127.0.0.1:$forgejo_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    default_type application/json;
    root $work/www;
    location = $api/issues/comments {
      add_header X-Total-Count 1000;
      try_files $api/pages/\$arg_page.json =404;
    }
  }"
base=https://127.0.0.1:$forgejo_port

# The figures mean nothing unless the pass reads all 1,000 comments: the
# last one's time becomes the watermark.
"$pass" --forgejo "$base" --state "$work/state.json" --expect 2027-01-15T09:16:39+01:00

curl_args=(curl -sS --cacert "$work/cert.pem" -H 'Accept: application/json' -H 'Authorization: token x')
for page in $(seq 20); do
  curl_args+=(-o /dev/null "$base$api/issues/comments?since=2023-11-14T22%3A11%3A20Z&limit=50&page=$page")
done
# A yardstick that fails would be fast for nothing.
[[ $("${curl_args[@]}" -f --write-out '%{http_code}\n' | grep -c '^200$') == 20 ]] ||
  { echo "curl did not fetch the 20 pages" >&2; exit 1; }
# hyperfine splits its command as a shell would, without running one.
curl_command=$(printf "'%s' " "${curl_args[@]}")
hyperfine --shell=none --warmup 3 --runs "${RUNS:-30}" --style basic \
  --export-csv "$work/catch-up.csv" \
  --command-name 'curl (20 pages)' "$curl_command" \
  --command-name 'catch-up pass (1000 comments)' \
  "$pass --forgejo $base --state $work/state.json" >/dev/null

echo "pages: 20, comments: 1000, bytes: $bytes"
# Columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 1 { next }
  { name[NR] = $1; median[NR] = $4 }
  NR == 2 { base = $4 }
  END {
    printf "%-32s %10s %8s\n", "command", "median ms", "ratio"
    for (i = 2; i <= NR; i++) printf "%-32s %10.2f %8.2f\n", name[i], median[i] * 1000, median[i] / base
  }' "$work/catch-up.csv"
