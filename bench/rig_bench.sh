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
# DNS through its stand-in). With --kill-switch the helper's "up" arms its
# kill switch (pf through the stand-in) and its "down" releases it; wg-quick
# has none, so its side is unchanged.
#
# The helper's own time, without a tracer: the helper runs with its
# run-timing log (QUILLMERE_RUN_TIMING_LOG, base/run_timing.h), and for each
# timed "up" and "down" bench/own_time.awk takes the union of the intervals
# in which its tool runs had a child (spawn to reap) from the request's wall
# time (its bytes read to its reply written); medians, and their share of
# the request's median. Also the helper's resident memory (VmRSS) idle with
# no tunnel, before the first request and after the last timed "down".
#
# Every wait is bounded: requests and wg-quick runs by timeout(1), handshake
# waits by rignet (10 s), the strace runs by timeout(1) and polls.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/rig/rig.sh"
rig_enter "$0" "$@"

runs=10
kill_switch=()
while (($#)); do
  case "$1" in
    --build) RIG_BUILD="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --kill-switch) kill_switch=(--kill-switch); shift ;;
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

# Each side's requests; every one bounded.
helper_up() {
  timeout 30 "$RIG_CTL" --socket "$RIG_SOCKET" up --key "$RIG_CLIENT_KEY" \
    --address "$RIG_ADDRESS" "${kill_switch[@]}" >>"$RIG_DIR/replies.log"
}
helper_down() { timeout 30 "$RIG_CTL" --socket "$RIG_SOCKET" down >>"$RIG_DIR/replies.log"; }
helper_uapi() { echo "$RIG_ROOT/var/run/wireguard/$(rig_recorded_interface).sock"; }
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

# Successful execve calls in an strace -f log, counting both the plain form
# and the one split around another thread's output ("<... execve resumed>").
successful_execs() {  # TRACE
  grep -E 'execve\(.*\) = 0$|<\.\.\. execve resumed>.* = 0$' "$1"
}

# The helper's programs for one up and one down: strace attached to the
# running helper, so only its descendants' execve calls are seen.
trace_helper() {  # TRACE
  local trace="$1" tracer status=0
  strace -f -qq -e trace=execve -e signal=none -s 200 -o "$trace" -p "$RIG_HELPER_PID" \
    </dev/null >/dev/null 2>&1 &
  tracer=$!
  traced() { awk '/^TracerPid:/ {exit !($2 != 0)}' "/proc/$RIG_HELPER_PID/status"; }
  rig_wait_for 50 traced || status=1
  ((status == 0)) && { helper_up && wait_handshake "$(helper_uapi)" && helper_down || status=1; }
  # The tunnel program (a traced grandchild) is gone before the tracer stops.
  rig_wait_for 50 no_tunnel_left || status=1
  kill -INT "$tracer" 2>/dev/null
  rig_wait_for 50 eval '! kill -0 '"$tracer"' 2>/dev/null' || kill -KILL "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  return "$status"
}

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
  successful_execs "$trace" | sed -E 's/.*execve\("([^"]*)".*/\1/' | sort | uniq -c |
    sort -rn >"$RIG_DIR/programs.$side"
  successful_execs "$trace" | wc -l
}

resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$RIG_HELPER_PID/status"; }
idle_before="$(resident_kib)"

declare -A results
sides=(helper wgquick)
for side in "${sides[@]}"; do : >"$RIG_DIR/$side.times"; done
for ((i = 1; i <= runs; i++)); do
  for side in "${sides[@]}"; do
    line="$(measure "$side")" || bench_fail "run $i of $side"
    echo "$line" >>"$RIG_DIR/$side.times"
    progress "run $i/$runs $side (us): $line"
  done
done
idle_after="$(resident_kib)"
# The timed requests alternate "up" and "down", and come before the traced ones.
own_time=""
if [[ -s "$RIG_ROOT$timing_log" ]]; then
  awk -f "$RIG_SOURCE/bench/own_time.awk" "$RIG_ROOT$timing_log" "$RIG_ROOT$timing_log" | head -n $((2 * runs)) \
    >"$RIG_DIR/own.times"
  (($(wc -l <"$RIG_DIR/own.times") == 2 * runs)) || bench_fail "the run-timing log misses requests"
  own_time=yes
  # Kept: `awk -v runs=1 -f bench/own_time.awk LOG LOG` lists each request's runs.
  cp "$RIG_ROOT$timing_log" /tmp/quillmere-rig-bench-timing.log
  column_median() { awk -v first="$1" -v field="$2" 'NR % 2 == first {print $field}' "$RIG_DIR/own.times" | median; }
  own_up="$(column_median 1 3)" wall_up="$(column_median 1 1)" runs_up="$(column_median 1 4)"
  own_down="$(column_median 0 3)" wall_down="$(column_median 0 1)" runs_down="$(column_median 0 4)"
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
printf '\nmedians over %d runs (ms)      helper   wg-quick   helper/wg-quick\n' "$runs"
for what in up handshake down; do
  case "$what" in
    up) label='"up" to its reply' ;;
    handshake) label='"up" to first handshake' ;;
    down) label='"down" to its reply' ;;
  esac
  printf '%-30s %8s %10s %17s\n' "$label" "$(ms "${results[helper.$what]}")" \
    "$(ms "${results[wgquick.$what]}")" "$(ratio "${results[helper.$what]}" "${results[wgquick.$what]}")"
done
printf '%-30s %8s %10s %17s\n' "programs run (up + down)" "${results[helper.programs]}" \
  "${results[wgquick.programs]}" "$(ratio "${results[helper.programs]}" "${results[wgquick.programs]}")"
percent() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f %%", 100 * a / b}'; }
if [[ -n "$own_time" ]]; then
  printf '\nhelper inside (medians, ms)  request   own time   share   tool runs\n'
  printf '%-27s %8s %10s %7s %11s\n' '"up"' "$(ms "$wall_up")" "$(ms "$own_up")" \
    "$(percent "$own_up" "$wall_up")" "$runs_up"
  printf '%-27s %8s %10s %7s %11s\n' '"down"' "$(ms "$wall_down")" "$(ms "$own_down")" \
    "$(percent "$own_down" "$wall_down")" "$runs_down"
  printf '(own time: from its bytes read to its reply written, less the union of its tool runs;\n'
  printf ' the log: /tmp/quillmere-rig-bench-timing.log)\n'
else
  printf '\nno run-timing log: this helper does not write one\n'
fi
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
