#!/usr/bin/env bash
# Installs the build tree BUILD_DIR into a temporary prefix and checks that
# the installed program runs and that bash, zsh and fish find its
# completion scripts where they look (the prefix's share/ on
# XDG_DATA_DIRS, the prefix's zsh site-functions on fpath).
set -uo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail=0
check() { # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
for file in bin/orvane share/bash-completion/completions/orvane \
    share/zsh/site-functions/_orvane share/fish/vendor_completions.d/orvane.fish; do
  check "installed $file" test -s "$prefix/$file"
done
help=$("$prefix/bin/orvane" --help)
check "the installed orvane --help works" grep -q '^  agent ' <<<"$help"

# The shells run as a fresh user would: an empty home, the prefix first on
# PATH and its share/ among the data directories.
home=$prefix/home
mkdir -p "$home"
shell_env=(env -i "HOME=$home" TERM=dumb "PATH=$prefix/bin:/usr/bin:/bin"
  "XDG_DATA_DIRS=$prefix/share:/usr/share")

# bash: an interactive shell with bash-completion on a terminal; TAB after
# "orvane ag", then Ctrl-A and "echo " to print the completed line.
printf 'source /usr/share/bash-completion/bash_completion\nPS1="$ "\n' >"$home/.bashrc"
typed=$( (sleep 1; printf 'orvane ag\t'; sleep 1; printf '\001echo \r'; sleep 0.5; printf 'exit\r') |
  "${shell_env[@]}" timeout 20 script -qec "bash -i" /dev/null | tr -d '\r')
check "bash completes 'orvane ag<TAB>' to 'orvane agent '" grep -qx 'orvane agent' <<<"$typed" ||
  printf '%s\n' "$typed"

# zsh: compinit picks the script up from fpath and binds it to orvane.
bound=$("${shell_env[@]}" zsh -f -c "fpath=($prefix/share/zsh/site-functions \$fpath)
  autoload -Uz compinit && compinit -u -d $home/.zcompdump && print -r -- \$_comps[orvane]")
check "zsh binds _orvane to orvane" test "$bound" = _orvane

# fish: its vendor completions directory under the data directories.
offered=$(cd "$home" && "${shell_env[@]}" fish -c 'complete -C "orvane ag"')
check "fish completes 'orvane ag' to agent" grep -q "^agent	" <<<"$offered"

exit $fail
