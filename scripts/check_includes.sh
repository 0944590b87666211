#!/usr/bin/env bash
# Checks that includes run one way: commands -> areas -> net/util. Each
# folder of src/ may include the folders listed for it below and nothing
# else; a file at the top of src/ (main, the command tree) may include any.
# Reads only the `#include "..."` lines, so it takes well under a second.
#
#   scripts/check_includes.sh [SRC]   SRC defaults to the repository's src/
#
# Prints each include that runs the wrong way and fails when there is one.
set -euo pipefail

src=${1:-"$(dirname "$0")/../src"}

# What each folder may include besides itself. The relay and Forgejo
# clients are the outside services the areas share; agent wakeup's CI
# details use the ci area's failed-run look-up.
declare -A allowed=(
  [util]=""
  [net]="util"
  [cli]="net util"
  [relay]="net util"
  [forgejo]="net util"
  [ci]="forgejo net util"
  [agent]="ci forgejo relay net util"
  [dispatcher]="forgejo relay net util"
  [commands]="cli agent ci dispatcher forgejo relay net util"
)

status=0
while IFS= read -r line; do
  # line: FILE:LINE:#include "TARGET"
  file=${line%%:*}
  rest=${line#*:}
  number=${rest%%:*}
  [[ ${rest#*:} =~ \"([^\"]*)\" ]] || continue
  target=${BASH_REMATCH[1]}
  from=${file#"$src"/}
  from=${from%%/*}
  case $target in
    */*) to=${target%%/*} ;;
    *) to="(top of src)" ;;
  esac
  [[ $to == "$from" ]] && continue
  if [[ ! -v allowed[$from] ]]; then
    echo "$file:$number: folder $from is not in the layer table of $0" >&2
    status=1
    continue
  fi
  if [[ " ${allowed[$from]} " != *" $to "* ]]; then
    echo "$file:$number: $from/ may not include \"$target\"" >&2
    status=1
  fi
done < <(grep -rHn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
           "$src"/*/ || true)
exit $status
