#!/bin/bash
# The helper against wg-quick, side by side in one rig (tests/rig/rig.sh):
# the same namespaces, server, keys and userspace wireguard-go.
#   bench/rig_bench.sh [--build DIR] [--runs N] [--kill-switch]   (N >= 10, default 10)
# Per side: the time from sending "up" to its reply and to the first
# handshake the client's wireguard-go reports, and from sending "down" to its
# reply; medians over N runs (the two sides alternate), the ratio
# helper/wg-quick, and the programs each runs for one up and one down.
#
# Programs are counted alike for both: successful execve calls under
# strace -f, made by the side's own descendants (the helper's children, the
# stand-ins' own runs of ip and nft included; wg-quick's children), not by
# the process that received the request (the running helper, the wg-quick
# script itself) nor by the client that sent it.
#
# wg-quick needs a writable /proc/sys (sysctl src_valid_mark for 0.0.0.0/0),
# so it runs in the client namespace outside the sandbox, with
# WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go (this kernel has no
# WireGuard module, so wg-quick falls back to it). Its configuration matches
# the helper's tunnel: the same key, addresses, MTU, peer, preshared key,
# endpoint and keepalive, AllowedIPs 0.0.0.0/0, ::/0 (wg-quick's policy
# routing). It gets no DNS line (resolvconf is not installed; the helper sets
# DNS through its stand-in). With --kill-switch a third side runs in the same
# runs: the helper with "up" arming its kill switch (pf through the
# stand-in), its "down" releasing it, beside the helper's plain "up" and
# wg-quick's (which has none); and the pfctl runs per arming: those of one
# "up" with the kill switch less those of a plain "up", from the stand-ins'
# call log, with the arming's calls listed.
#
# The helper's own time, without a tracer: the helper runs with its
# run-timing log (QUILLMERE_RUN_TIMING_LOG, base/run_timing.h), and for each
# timed "up" and "down" bench/own_time.awk takes the union of the intervals
# in which its tool runs had a child (spawn to reap) from the request's wall
# time (its bytes read to its reply written); medians, and their share of
# the request's median. Also the helper's resident memory (VmRSS) idle with
# no tunnel, before the first request and after the last timed "down".
#
# The helper's requests come from the app as on a Mac: the build's signed
# quillmerectl, run inside the sandbox as its administrator (uid 501), so
# that the helper's client check counts. The helper's CPU per up+down
# cycle: utime+stime from /proc/<helper>/stat (which keeps the time of its
# threads that have ended, never its children's) across each timed run of
# a helper side, summed, over the runs.
#
# Every wait is bounded: requests and wg-quick runs by timeout(1), handshake
# waits by rignet (10 s), the strace runs by timeout(1) and polls.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/rig/rig.sh"
rig_enter "$0" "$@"

runs=10
sides=(helper wgquick)
while (($#)); do
  case "$1" in
    --build) RIG_BUILD="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --kill-switch) sides=(helper helper_ks wgquick); shift ;;
    *) echo "usage: bench/rig_bench.sh [--build DIR] [--runs N] [--kill-switch]" >&2; exit 2 ;;
  esac
done
((runs >= 10)) || { echo "at least 10 runs" >&2; exit 2; }

timing_log=/tmp/quillmere-run-timing.log  # inside the sandbox's private /tmp
RIG_HELPER_ENV="QUILLMERE_RUN_TIMING_LOG=$timing_log"
rig_up 2>"/tmp/quillmere-rig-bench-up.$$.log" || {
  cat "/tmp/quillmere-rig-bench-up.$$.log" >&2
  exit 1
}
rm -f "/tmp/quillmere-rig-bench-up.$$.log"

bench_fail() { rig_fail "$*"; }
progress() { printf '[bench] %s\n' "$*" >&2; }

now_us() { echo "${EPOCHREALTIME/./}"; }  # no fork, so no timer overhead

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

server_public="$(wg pubkey <"$RIG_SOURCE/deployment/development-server.key")"
conf="$RIG_DIR/wgq0.conf"
(umask 077 && cat >"$conf") <<EOF
[Interface]
PrivateKey = $RIG_CLIENT_KEY
Address = 10.66.66.2/32, fd42:42:42::2/128
MTU = 1420

[Peer]
PublicKey = $server_public
PresharedKey = $(<"$RIG_DIR/psk")
Endpoint = 192.0.2.1:$RIG_PORT
AllowedIPs = 0.0.0.0/0, ::/0
PersistentKeepalive = 25
EOF
wgquick_log="$RIG_DIR/wg-quick.log"

# Each side's requests; every one bounded. The helper's come from the app
# as on a Mac: the build's signed quillmerectl, run inside the sandbox as
# its administrator (uid 501, in admin), so that the helper checks the
# client's code for each request.
as_app() {
  timeout 30 nsenter -t "$RIG_INIT_PID" -m -p -n -i -u -r -- \
    /usr/bin/setpriv --reuid=501 --regid=20 --groups=20,80 -- \
    "$RIG_CTL" --socket /var/run/quillmere.sock "$@" >>"$RIG_DIR/replies.log"
}
helper_request_up() {  # [--kill-switch]
  as_app up --key "$RIG_CLIENT_KEY" --address "$RIG_ADDRESS" "$@"
}
helper_up() { helper_request_up; }
helper_down() { as_app down; }
helper_uapi() { echo "$RIG_ROOT/var/run/wireguard/$(rig_recorded_interface).sock"; }
# The same helper, its "up" arming the kill switch.
helper_ks_up() { helper_request_up --kill-switch; }
helper_ks_down() { helper_down; }
helper_ks_uapi() { helper_uapi; }
# wireguard-go daemonizes by default (the environment does not carry
# WG_PROCESS_FOREGROUND), so wg-quick returns once the interface is set up.
wgquick() {
  timeout 30 ip netns exec "$RIG_CLIENT" /usr/bin/env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    /usr/bin/wg-quick "$@" "$conf" </dev/null >>"$wgquick_log" 2>&1
}
wgquick_up() { wgquick up; }
wgquick_down() { wgquick down; }
wgquick_uapi() { echo /run/wireguard/wgq0.sock; }

wait_handshake() { timeout 15 "$RIG_NET" wait-handshake "$1"; }

# A userspace tunnel's interface lives as long as its wireguard-go.
no_tunnel_left() { ! ip -n "$RIG_CLIENT" -o link show | grep -Eq 'utun|wgq0'; }

# One run: prints "UP_REPLY HANDSHAKE DOWN_REPLY" in microseconds.
measure() {  # SIDE
  local side="$1" t0 t1 t2 t3 t4
  rig_wait_for 50 no_tunnel_left || { echo "$side: a tunnel is left from before" >&2; return 1; }
  t0="$(now_us)"
  "${side}_up" || { echo "$side: up failed" >&2; return 1; }
  t1="$(now_us)"
  wait_handshake "$("${side}_uapi")" || { echo "$side: no handshake" >&2; return 1; }
  t2="$(now_us)"
  sleep 0.2
  t3="$(now_us)"
  "${side}_down" || { echo "$side: down failed" >&2; return 1; }
  t4="$(now_us)"
  echo "$((t1 - t0)) $((t2 - t0)) $((t4 - t3))"
}

# The program of each successful execve call in an strace -f log, one a
# line, from the plain form and from the one split around another thread's
# output ("execve("PATH", ... <unfinished ...>", then "<... execve resumed>"
# on the same PID, which alone does not name the program).
executed_programs() {  # TRACE
  awk 'function path() { match($0, /execve\("[^"]*"/); return substr($0, RSTART + 8, RLENGTH - 9) }
       /execve\(".*<unfinished \.\.\.>$/ { pending[$1] = path(); next }
       /<\.\.\. execve resumed>/ { if (/ = 0$/ && ($1 in pending)) print pending[$1]; delete pending[$1]; next }
       /execve\(.*\) = 0$/ { print path() }' "$1"
}

# The helper's programs for one up and one down: strace attached to the
# running helper, so only its descendants' execve calls are seen. The
# stand-ins' calls of the "up" alone are kept in calls.up.SIDE.
trace_helper_side() {  # SIDE TRACE
  local side="$1" trace="$2" tracer status=0 calls="$RIG_SANDBOX_STATE/standins/calls.log"
  strace -f -qq -e trace=execve -e signal=none -s 200 -o "$trace" -p "$RIG_HELPER_PID" \
    </dev/null >/dev/null 2>&1 &
  tracer=$!
  traced() { awk '/^TracerPid:/ {exit !($2 != 0)}' "/proc/$RIG_HELPER_PID/status"; }
  rig_wait_for 50 traced || status=1
  : >"$calls"
  ((status == 0)) && { "${side}_up" && cp "$calls" "$RIG_DIR/calls.up.$side" &&
    wait_handshake "$(helper_uapi)" && helper_down || status=1; }
  # The tunnel program (a traced grandchild) is gone before the tracer stops.
  rig_wait_for 50 no_tunnel_left || status=1
  kill -INT "$tracer" 2>/dev/null
  rig_wait_for 50 eval '! kill -0 '"$tracer"' 2>/dev/null' || kill -KILL "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  return "$status"
}
trace_helper() { trace_helper_side helper "$1"; }
trace_helper_ks() { trace_helper_side helper_ks "$1"; }

# wg-quick's programs for one up and one down. Its wireguard-go daemonizes,
# and strace -f follows it until it ends at "down", so up, the handshake wait
# and down run under one strace; the wrapper shell, the two wg-quick scripts
# themselves and rignet are left out of the count.
trace_wgquick() {  # TRACE
  local trace="$1"
  timeout 60 ip netns exec "$RIG_CLIENT" strace -f -qq -e trace=execve -e signal=none -s 200 \
    -o "$trace.all" -E WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    /bin/bash -c '/usr/bin/wg-quick up "$1" && timeout 15 "$2" wait-handshake "$3"
                  status=$?; /usr/bin/wg-quick down "$1" && exit "$status"' \
    bash "$conf" "$RIG_NET" "$(wgquick_uapi)" </dev/null >>"$wgquick_log" 2>&1 || return 1
  grep -Ev 'execve\("(/bin/bash|/usr/bin/wg-quick|/usr/bin/timeout|'"$RIG_NET"')"' \
    "$trace.all" >"$trace"
}

count_programs() {  # SIDE
  local side="$1" trace="$RIG_DIR/trace.$1"
  "trace_$side" "$trace" || { echo "$side: the traced run failed" >&2; return 1; }
  rig_wait_for 50 no_tunnel_left || { echo "$side: a tunnel is left" >&2; return 1; }
  executed_programs "$trace" | sort | uniq -c | sort -rn >"$RIG_DIR/programs.$side"
  executed_programs "$trace" | wc -l
}

resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$RIG_HELPER_PID/status"; }
idle_before="$(resident_kib)"

# The helper's own CPU time, user and system, in clock ticks: what its
# threads used, those that have ended included (its children's is not).
helper_ticks() {
  awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$RIG_HELPER_PID/stat"
}

declare -A results cpu_ticks
for side in "${sides[@]}"; do : >"$RIG_DIR/$side.times"; cpu_ticks[$side]=0; done
for ((i = 1; i <= runs; i++)); do
  for side in "${sides[@]}"; do
    before_ticks="$(helper_ticks)"
    line="$(measure "$side")" || bench_fail "run $i of $side"
    cpu_ticks[$side]=$((cpu_ticks[$side] + $(helper_ticks) - before_ticks))
    echo "$line" >>"$RIG_DIR/$side.times"
    progress "run $i/$runs $side (us): $line"
  done
done
idle_after="$(resident_kib)"
# The timed requests come before the traced ones: per run an "up" and a
# "down", then, with --kill-switch, an "up" with it and a "down".
own_time=""
per_run=2
[[ " ${sides[*]} " == *" helper_ks "* ]] && per_run=4
if [[ -s "$RIG_ROOT$timing_log" ]]; then
  awk -f "$RIG_SOURCE/bench/own_time.awk" "$RIG_ROOT$timing_log" "$RIG_ROOT$timing_log" |
    head -n $((per_run * runs)) >"$RIG_DIR/own.times"
  (($(wc -l <"$RIG_DIR/own.times") == per_run * runs)) || bench_fail "the run-timing log misses requests"
  own_time=yes
  # Kept: `awk -v runs=1 -f bench/own_time.awk LOG LOG` lists each request's runs.
  cp "$RIG_ROOT$timing_log" /tmp/quillmere-rig-bench-timing.log
  # The median of FIELD over the requests at position AT (1-based) of each run.
  column_median() {  # AT FIELD
    awk -v at="$1" -v per="$per_run" -v field="$2" '(NR - 1) % per == at - 1 {print $field}' \
      "$RIG_DIR/own.times" | median
  }
  own_rows=('"up"' '"down"')
  ((per_run == 4)) && own_rows+=('"up" with kill switch' '"down" (kill switch)')
fi

for side in "${sides[@]}"; do
  results[$side.up]="$(cut -d' ' -f1 "$RIG_DIR/$side.times" | median)"
  results[$side.handshake]="$(cut -d' ' -f2 "$RIG_DIR/$side.times" | median)"
  results[$side.down]="$(cut -d' ' -f3 "$RIG_DIR/$side.times" | median)"
  results[$side.programs]="$(count_programs "$side")" || bench_fail "counting $side's programs"
  progress "$side ran ${results[$side.programs]} programs"
done

ms() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# Columns: each side, then each helper side over wg-quick.
declare -A heading=([helper]=helper [helper_ks]="helper+ks" [wgquick]=wg-quick)
row() {  # LABEL VALUE_OF_SIDE...
  local label="$1" side
  shift
  printf '%-30s' "$label"
  for side in "${sides[@]}"; do printf ' %10s' "$("$@" "$side")"; done
  for side in "${sides[@]}"; do
    [[ $side == wgquick ]] || printf ' %18s' "$(ratio "$(raw "${what}" "$side")" "$(raw "$what" wgquick)")"
  done
  printf '\n'
}
raw() { echo "${results[$2.$1]}"; }
shown() { if [[ $what == programs ]]; then raw "$what" "$1"; else ms "$(raw "$what" "$1")"; fi; }
printf '\nmedians over %d runs (ms)    ' "$runs"
for side in "${sides[@]}"; do printf ' %10s' "${heading[$side]}"; done
for side in "${sides[@]}"; do [[ $side == wgquick ]] || printf ' %18s' "${heading[$side]}/wg-quick"; done
printf '\n'
for what in up handshake down programs; do
  case "$what" in
    up) label='"up" to its reply' ;;
    handshake) label='"up" to first handshake' ;;
    down) label='"down" to its reply' ;;
    programs) label="programs run (up + down)" ;;
  esac
  row "$label" shown
done
if [[ -s "$RIG_DIR/calls.up.helper_ks" ]]; then
  pfctl_runs() { grep -c '^\["/sbin/pfctl"' "$RIG_DIR/calls.up.$1"; }
  printf '\npfctl runs per arming: %d (an "up" with the kill switch ran %d, a plain "up" %d);\n' \
    "$(($(pfctl_runs helper_ks) - $(pfctl_runs helper)))" "$(pfctl_runs helper_ks)" "$(pfctl_runs helper)"
  printf 'those of the "up" with the kill switch, from the stand-ins'"'"' call log:\n'
  grep '^\["/sbin/pfctl"' "$RIG_DIR/calls.up.helper_ks" | sed 's/^/  /'
fi
percent() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f %%", 100 * a / b}'; }
if [[ -n "$own_time" ]]; then
  printf '\nhelper inside (medians, ms)  request   own time   share   tool runs\n'
  for ((at = 1; at <= per_run; at++)); do
    wall="$(column_median "$at" 1)" own="$(column_median "$at" 3)"
    printf '%-27s %8s %10s %7s %11s\n' "${own_rows[at - 1]}" "$(ms "$wall")" "$(ms "$own")" \
      "$(percent "$own" "$wall")" "$(column_median "$at" 4)"
  done
  printf '(own time: from its bytes read to its reply written, less the union of its tool runs;\n'
  printf ' the log: /tmp/quillmere-rig-bench-timing.log)\n'
else
  printf '\nno run-timing log: this helper does not write one\n'
fi
clock_ticks="$(getconf CLK_TCK)"
for side in "${sides[@]}"; do
  [[ $side == wgquick ]] && continue
  printf '\nhelper CPU per up+down cycle (%s): %s ms (utime+stime of the helper over %d cycles)' \
    "${heading[$side]}" "$(awk -v t="${cpu_ticks[$side]}" -v hz="$clock_ticks" -v n="$runs" \
      'BEGIN {printf "%.1f", 1000 * t / hz / n}')" "$runs"
done
printf '\n'
printf '\nhelper VmRSS, idle with no tunnel: %s KiB before the first request, %s KiB after the last\n' \
  "$idle_before" "$idle_after"
for side in "${sides[@]}"; do
  printf '\n%s programs (count, path):\n' "$side"
  sed 's/^/  /' "$RIG_DIR/programs.$side"
done
# On a Mac the helper's tools are the real ones; here the stand-ins behind
# those paths run ip and nft themselves.
own="$(awk '$2 ~ /^\/(sbin\/(ifconfig|route|pfctl)|usr\/sbin\/networksetup|bin\/launchctl)$/ ||
            $0 ~ /Quillmere\/bin\/wireguard-go$/ {n += $1} END {print n + 0}' "$RIG_DIR/programs.helper")"
printf '\nhelper: %s of its %s are its own tool runs (tool paths and the tunnel program)\n' \
  "$own" "${results[helper.programs]}"
