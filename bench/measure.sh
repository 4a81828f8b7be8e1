# Sourced by the process benchmarks. `measure LABEL COMMAND...` runs one whole
# process under /usr/bin/time and prints "LABEL wall-seconds peak-KB"; the
# command's answer goes to $WORK/out. Needs WORK set.
measure() {
  local label=$1
  shift
  # /usr/bin/time gives the peak memory; the wall time is read in nanoseconds
  # around it (its own %e counts in hundredths of a second, too coarse for
  # calls of a few tens of milliseconds).
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" > "$WORK/out" 2> "$WORK/err" || {
    echo "$label failed:" >&2
    cat "$WORK/out" "$WORK/err" >&2
    exit 1
  }
  end=$(date +%s%N)
  read -r _ kb < "$WORK/time"
  echo "$label $(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }') $kb"
}
