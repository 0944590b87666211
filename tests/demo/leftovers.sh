# Sourced by the demo's tests. left_behind OUT: prints what a finished demo,
# whose output is in file OUT, left behind (its work directory, Forgejo's
# certificate, any process that ran in the work directory or named it on
# its command line); fails when it left something.
left_behind() {
  local work certificate proc found=0
  work=$(grep -o '/[^ ]*/orvane-demo\.[A-Za-z0-9]*' "$1" | head -1)
  certificate=$(sed -n 's/.*trusted through SSL_CERT_FILE: //p' "$1")
  if [[ -z $work || -e $work ]]; then echo "work directory '$work' left behind"; found=1; fi
  if [[ -n $certificate && -e $certificate ]]; then
    echo "certificate '$certificate' left behind"
    found=1
  fi
  for proc in /proc/[0-9]*; do
    if [[ -n $work ]] && { readlink "$proc/cwd"; tr '\0' ' ' <"$proc/cmdline"; } 2>/dev/null |
        grep -qF "$work"; then
      echo "process ${proc#/proc/} left running: $(tr '\0' ' ' <"$proc/cmdline")"
      found=1
    fi
  done
  return "$found"
}
