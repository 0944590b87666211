#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each of them for a
# bounded time on a fresh copy of its seed corpus.
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60; without TARGET names every target runs.
# Exits non-zero when a target found a crash, a leak, undefined behaviour or
# a broken invariant, and prints where the input that caused it was saved.
set -euo pipefail

seconds="${1:-60}"
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_TARGET] [TARGET...]" >&2; exit 2 ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  $sudo apt-get install -y clang
fi

# The sanitizer runtimes expect the shared C++ runtime; tests and the
# program itself are not needed here.
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
  -DORVANE_FUZZ=ON -DORVANE_STATIC_RUNTIME=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
nice -n 10 cmake --build "$build" -j2 --target fuzz_targets

if [ "$#" -eq 0 ]; then
  set -- $(cd "$root/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||')
fi

work="$(mktemp -d /tmp/orvane-fuzz.XXXXXX)"
failed=()
for name in "$@"; do
  corpus="$work/$name/corpus"
  artifacts="$work/$name/artifacts"
  mkdir -p "$corpus" "$artifacts"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  options=(-max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1)
  dict="$root/fuzz/$name.dict"
  case "$name" in
    broadcast_message | event_filter | event_json | forgejo_webhook | json_read | pending_reply | state_file)
      dict="$root/fuzz/json.dict" ;;
  esac
  [ -f "$dict" ] && options+=(-dict="$dict")
  echo "== $name: ${seconds}s"
  status=0
  "$build/fuzz/${name}_fuzz" "${options[@]}" "$corpus" >"$work/$name/log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' \
    "$work/$name/log" || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    failed+=("$name")
    echo "!! $name failed (exit $status); log: $work/$name/log" >&2
    grep -E 'ERROR:|runtime error:|invariant failed' "$work/$name/log" | head -5 >&2 || true
    for input in "$artifacts"/*; do
      [ -e "$input" ] && echo "!! input: $input" >&2
    done
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs and logs kept in $work)" >&2
  exit 1
fi
rm -rf "$work"
echo "fuzzing: ${#} target(s), ${seconds}s each, no faults"
