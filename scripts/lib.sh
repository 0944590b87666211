# Helpers shared by the demo and the benchmark scripts; sourced, not run.

# Ports are picked below the kernel's ephemeral range, which it hands out by
# itself to outgoing connections and to sockets bound to port 0 (a port
# probed free there can be taken a moment later), from 21000 on: above the
# ports a real set-up uses, a dispatcher on 18081 and slot listeners on
# 19999 and up.
ephemeral_start=32768
read -r ephemeral_start _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null

# Whether a socket of this machine's network namespace, in any state, uses
# local port $1, or something answers on it.
port_in_use() {
  local hex
  printf -v hex ':%04X' "$1"
  awk -v hex="$hex" 'FNR > 1 && substr($2, length($2) - 4) == hex { found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null && return 0
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Sets the variable named $1 to such a port that nothing uses and that no
# earlier pick of this run has taken.
taken=" "
pick_port() {
  local port
  if (( ephemeral_start <= 22000 )); then
    echo "the ephemeral range starts at $ephemeral_start: no room below it" >&2
    exit 1
  fi
  for _ in $(seq 500); do
    port=$((21000 + (RANDOM * 32768 + RANDOM) % (ephemeral_start - 21000)))
    [[ $taken == *" $port "* ]] && continue
    port_in_use "$port" && continue
    taken+="$port "
    printf -v "$1" '%s' "$port"
    return
  done
  echo "no free port found below $ephemeral_start" >&2
  exit 1
}
