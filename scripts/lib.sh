# Helpers shared by the demo and the benchmark scripts; sourced, not run.

# Sets the variable named $1 to a loopback port in 40000-49999 that nothing
# answers on and that no earlier pick of this run has taken.
taken=" "
pick_port() {
  local port
  for _ in $(seq 200); do
    port=$((40000 + RANDOM % 10000))
    [[ $taken == *" $port "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    taken+="$port "
    printf -v "$1" '%s' "$port"
    return
  done
  echo "no free port found" >&2
  exit 1
}
