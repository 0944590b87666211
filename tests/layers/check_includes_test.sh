#!/usr/bin/env bash
# The include-direction check: the real tree passes, and a planted include
# that runs the wrong way fails it with the file and line named.
#
#   check_includes_test.sh SRC   SRC: the repository's src/
set -euo pipefail
check="$(dirname "$0")/../../scripts/check_includes.sh"
src=$1

"$check" "$src"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# plant FILE LINE: a tree of one file holding one include; prints the
# check's complaint, or nothing when the check passes.
plant() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/$(dirname "$1")"
  printf '// planted\n#include "%s"\n' "$2" >"$tree/$1"
  "$check" "$tree" 2>&1 && return 0
  return 1
}

fail=0
# expect_refused FILE INCLUDE, expect_passed FILE INCLUDE
expect_refused() {
  local said
  if said=$(plant "$1" "$2"); then
    echo "FAIL: $1 including $2 passed" >&2; fail=1
  elif [[ $said != *"$1:2:"* ]]; then
    echo "FAIL: $1 including $2: complaint does not name the line: $said" >&2; fail=1
  fi
}
expect_passed() {
  local said
  if ! said=$(plant "$1" "$2"); then
    echo "FAIL: $1 including $2 was refused: $said" >&2; fail=1
  fi
}

expect_refused net/server.cpp agent/wakeup_listener.h
expect_refused util/format.h net/url.h
expect_refused agent/session.cpp cli/command.h
expect_refused agent/session.cpp commands/agent_commands.h
expect_refused dispatcher/run.cpp agent/slot_release.h
expect_refused forgejo/commenter.h dispatcher/dispatcher.h
expect_refused relay/registration.cpp forgejo/client.h
expect_refused ci/runs.cpp command_tree.h
expect_refused newarea/thing.cpp util/error.h
expect_passed agent/session.cpp relay/lan_ip.h
expect_passed dispatcher/run.cpp forgejo/commenter_interface.h
expect_passed commands/run.cpp dispatcher/dispatcher_run.h
expect_passed net/server.cpp util/error.h
exit $fail
