#!/usr/bin/env bash
# Installs the Debian packages that orvane needs: those for building, and
# with --test also those for the tests. Safe to run again: it asks apt only
# when something is missing.
set -euo pipefail

# lld links the program with what start-up runs placed together (about 1 MB
# less of it mapped by each listener); without it the build still works.
packages=(cmake g++ make lld libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev)
if [[ ${1:-} == --test ]]; then
  # googletest for the unit tests; bash (with bash-completion), zsh and fish
  # to try the completion scripts in real shells; OpenSSL's headers for the
  # HTTPS Forgejo stand-in; zstd for the task logs the kubectl stand-in
  # serves; curl for the demo's calls; prometheus (about 23 MB to download,
  # with the web page libraries it depends on) for promtool's checks of
  # /metrics and a real server scraping the dispatcher.
  packages+=(libgtest-dev bash bash-completion zsh fish libssl-dev zstd curl prometheus)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
(( ${#missing[@]} == 0 )) && exit 0

sudo=()
(( EUID == 0 )) || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
