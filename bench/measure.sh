# Sourced by the process benchmarks. `measure LABEL COMMAND...` runs one whole
# process under /usr/bin/time and prints "LABEL wall-seconds peak-KB"; the
# command's answer goes to $WORK/out. Needs WORK set.
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" > "$WORK/out" 2> "$WORK/err" || {
    echo "$label failed:" >&2
    cat "$WORK/out" "$WORK/err" >&2
    exit 1
  }
  read -r wall kb < "$WORK/time"
  echo "$label $wall $kb"
}
