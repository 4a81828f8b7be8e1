# One line from ctest's output: how many tests ran, how many failed or were
# skipped, the wall times (given as -v tests=SECONDS -v total=SECONDS) and the
# five slowest. Per-test lines look like
#   " 12/214 Test  #12: Name ......   Passed    1.04 sec"
function mmss(s) { return sprintf("%dm%02ds", s / 60, s % 60) }
match($0, /Test +#[0-9]+: [^ ]+ /) {
  name = substr($0, RSTART, RLENGTH)
  sub(/Test +#[0-9]+: /, "", name)
  sub(/ $/, "", name)
  if (match($0, /[0-9.]+ sec/)) { secs[name] = substr($0, RSTART, RLENGTH - 4) + 0; n++ }
  if ($0 ~ /\*\*\*(Failed|Timeout|Exception)/) failed++
  if ($0 ~ /\*\*\*(Skipped|Not Run)/) skipped++
}
END {
  line = sprintf("test.sh: %d tests run (%d failed, %d skipped) in %s, %s from install to the last test; slowest:",
                 n, failed, skipped, mmss(tests), mmss(total))
  for (k = 0; k < 5; k++) {
    best = ""
    for (t in secs) if (best == "" || secs[t] > secs[best]) best = t
    if (best == "") break
    line = line (k ? "," : "") sprintf(" %s %.1f s", best, secs[best])
    delete secs[best]
  }
  print line
}
