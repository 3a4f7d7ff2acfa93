#!/bin/bash
# "status" round trips through the production helper's real socket with a
# live tunnel: rig up (tests/rig/rig.sh), "up", a completed handshake, then
# B/bench/status_bench against the socket, then "down" and rig down.
#   bench/status_bench.sh [--build DIR] [--kill-switch] [benchmark flags]
# With --kill-switch, "up" arms the kill switch, so each "status" also asks
# pf whether it is in force.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/rig/rig.sh"
rig_enter "$0" "$@"

if [[ "${1:-}" == --build ]]; then
  RIG_BUILD="$2"
  shift 2
fi
kill_switch=()
if [[ "${1:-}" == --kill-switch ]]; then
  kill_switch=(--kill-switch)
  shift
fi
[[ -x "$RIG_BUILD/bench/status_bench" ]] || { echo "no $RIG_BUILD/bench/status_bench" >&2; exit 2; }

rig_up 2>"/tmp/quillmere-status-bench-up.$$.log" || {
  cat "/tmp/quillmere-status-bench-up.$$.log" >&2
  exit 1
}
rm -f "/tmp/quillmere-status-bench-up.$$.log"
rig_up_request "${kill_switch[@]}" >/dev/null || rig_fail '"up" failed'
rig_wait_connected || rig_fail "no handshake"
status=0
timeout 120 "$RIG_BUILD/bench/status_bench" --socket "$RIG_SOCKET" "$@" || status=$?
rig_ctl down >/dev/null || status=1
exit "$status"
