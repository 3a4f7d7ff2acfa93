#!/bin/bash
# What the helper costs while a tunnel is up and nothing happens, in the rig
# (tests/rig/rig.sh): its CPU time over a window (utime+stime of
# /proc/PID/stat, the helper's own; and cutime+cstime, that of the tool runs
# it waited for, the stand-ins with what they ran), as a share of one core,
# and the tool runs a minute that its periodic looks make (the DNS override
# every 5 s, the handshake every 10 s, pf every 30 s with the kill switch),
# counted per tool from the stand-ins' call log.
#   timeout 600 bench/idle_bench.sh [--build DIR] [--seconds N] [--kill-switch]
#   (N >= 10, default 60)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/rig/rig.sh"
rig_enter "$0" "$@"

seconds=60
up_options=()
while (($#)); do
  case "$1" in
    --build) RIG_BUILD="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --kill-switch) up_options=(--kill-switch); shift ;;
    *) echo "usage: idle_bench.sh [--build DIR] [--seconds N] [--kill-switch]" >&2; exit 2 ;;
  esac
done
((seconds >= 10)) || { echo "--seconds takes a number of at least 10" >&2; exit 2; }

log="/tmp/quillmere-idle-bench.$$.log"
rig_up 2>"$log" || {
  cat "$log" >&2
  exit 1
}
rm -f "$log"
rig_up_request "${up_options[@]}" >/dev/null || rig_fail '"up" failed'
rig_wait_connected || rig_fail "no handshake"
# The monitor's first looks come right after the bring-up.
sleep 5

ticks() {  # own|children: clock ticks so far
  local stat fields
  stat="$(<"/proc/$RIG_HELPER_PID/stat")"
  read -r -a fields <<<"${stat##*) }"
  # After the command: field 3 is the state; utime, stime, cutime, cstime
  # are fields 14 to 17.
  if [[ $1 == own ]]; then echo $((fields[11] + fields[12])); else echo $((fields[13] + fields[14])); fi
}

calls="$RIG_SANDBOX_STATE/standins/calls.log"
own_before="$(ticks own)"
children_before="$(ticks children)"
: >"$calls"
sleep "$seconds"
own_after="$(ticks own)"
children_after="$(ticks children)"
cp "$calls" "$RIG_DIR/idle-calls.log"

hz="$(getconf CLK_TCK)"
share() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.3f %%", 100 * t / hz / s }'; }
printf 'helper idle with a tunnel up%s, over %d s\n' "${up_options[*]:+ (${up_options[*]})}" "$seconds"
printf '  own CPU (utime+stime):            %s of one core (%d ticks)\n' \
  "$(share $((own_after - own_before)))" $((own_after - own_before))
printf '  its tool runs (cutime+cstime):    %s of one core (%d ticks)\n' \
  "$(share $((children_after - children_before)))" $((children_after - children_before))
awk -v s="$seconds" '
  { n++; split($0, argv, "\""); tool = argv[2]; option = argv[4]; runs[tool " " option]++ }
  END {
    printf "  tool runs a minute:               %.1f\n", n * 60 / s
    for (run in runs) printf "    %-40s %.1f\n", run, runs[run] * 60 / s
  }' "$RIG_DIR/idle-calls.log"
