# The helper's own time per request, from its run-timing log
# (QUILLMERE_RUN_TIMING_LOG, see base/run_timing.h): for each request, in
# the order they ended, prints
#   WALL_US CHILDREN_US OWN_US RUNS
# where CHILDREN_US is the union of the intervals during which the request's
# tool runs had a child (from just before its spawn to its reap, clipped to
# the request), OWN_US = WALL_US - CHILDREN_US, and RUNS the number of runs.
# Only the runs of the process that answered requests count (the stand-ins,
# which inherit the variable, record their own runs of ip and nft).
# With -v runs=1, each request is followed by its runs, one a line:
#   "  TOOL START_US DURATION_US" (start from the request's beginning).
#   awk -f bench/own_time.awk TIMING_LOG TIMING_LOG
FNR == NR { if ($1 == "request") helper = $2; next }
$2 != helper { next }
$1 == "spawn" { started[$3] = $4; tool[$3] = $5; next }
$1 == "reap" && ($3 in started) {
  n++
  from[n] = started[$3]
  to[n] = $4
  name[n] = tool[$3]
  delete started[$3]
  next
}
$1 == "request" {
  begin = $3
  end = $4
  # The runs inside this request, clipped to it, sorted by start.
  m = 0
  for (i = 1; i <= n; i++) {
    a = from[i] < begin ? begin : from[i]
    b = to[i] > end ? end : to[i]
    if (b <= a) continue
    m++
    s[m] = a
    e[m] = b
    t[m] = name[i]
  }
  for (i = 2; i <= m; i++) {
    ks = s[i]; ke = e[i]; kt = t[i]
    for (j = i - 1; j >= 1 && s[j] > ks; j--) { s[j + 1] = s[j]; e[j + 1] = e[j]; t[j + 1] = t[j] }
    s[j + 1] = ks; e[j + 1] = ke; t[j + 1] = kt
  }
  covered = 0
  if (m > 0) {
    cs = s[1]; ce = e[1]
    for (i = 2; i <= m; i++) {
      if (s[i] > ce) { covered += ce - cs; cs = s[i]; ce = e[i] }
      else if (e[i] > ce) ce = e[i]
    }
    covered += ce - cs
  }
  printf "%d %d %d %d\n", (end - begin) / 1000, covered / 1000, (end - begin - covered) / 1000, m
  if (runs) for (i = 1; i <= m; i++) printf "  %s %d %d\n", t[i], (s[i] - begin) / 1000, (e[i] - s[i]) / 1000
  # Runs that ended by now belong to this request or an earlier one.
  k = 0
  for (i = 1; i <= n; i++) if (to[i] > end) { k++; from[k] = from[i]; to[k] = to[i]; name[k] = name[i] }
  n = k
}
