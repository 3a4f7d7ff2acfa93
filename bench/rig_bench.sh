#!/bin/bash
# The helper against wg-quick, side by side in one rig (tests/rig/rig.sh):
# the same namespaces, server, keys and userspace wireguard-go.
#   bench/rig_bench.sh [--build DIR] [--runs N]      (N >= 10, default 10)
# Per side: the time from sending "up" to its reply and to the first
# handshake the client's wireguard-go reports, and from sending "down" to its
# reply; medians over N runs, the ratio helper/wg-quick, and the programs each
# runs for one up and one down (successful execve calls under strace -f,
# counted alike). wg-quick needs a writable /proc/sys, so it runs in the
# client namespace outside the sandbox; it gets no DNS line (there is no
# resolvconf here), the helper sets DNS; neither arms a kill switch.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tests/rig/rig.sh"
rig_enter "$0" "$@"

runs=10
while (($#)); do
  case "$1" in
    --build) RIG_BUILD="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: bench/rig_bench.sh [--build DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
((runs >= 10)) || { echo "at least 10 runs" >&2; exit 2; }

rig_up 2>/dev/null || exit 1

now_ms() { echo $(($(date +%s%N) / 1000)); }  # microseconds

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

server_public="$(wg pubkey <"$RIG_SOURCE/deployment/development-server.key")"
conf="$RIG_DIR/wgq0.conf"
cat >"$conf" <<EOF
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
chmod 600 "$conf"
wgquick() {
  ip netns exec "$RIG_CLIENT" /usr/bin/env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    /usr/bin/wg-quick "$@" "$conf" >/dev/null 2>&1
}

helper_up() { "$RIG_CTL" --socket "$RIG_SOCKET" up --key "$RIG_CLIENT_KEY" --address "$RIG_ADDRESS" >/dev/null; }
helper_down() { "$RIG_CTL" --socket "$RIG_SOCKET" down >/dev/null; }
helper_uapi() { echo "$RIG_ROOT/var/run/wireguard/$(rig_recorded_interface).sock"; }
wgquick_up() { wgquick up; }
wgquick_down() { wgquick down; }
wgquick_uapi() { echo /run/wireguard/wgq0.sock; }

# One run: prints "UP_REPLY HANDSHAKE DOWN_REPLY" in microseconds.
measure() {  # SIDE
  local side="$1" t0 t1 t2 t3 t4
  t0="$(now_ms)"
  "${side}_up" || { echo "$side up failed" >&2; return 1; }
  t1="$(now_ms)"
  "$RIG_NET" wait-handshake "$("${side}_uapi")" || { echo "$side: no handshake" >&2; return 1; }
  t2="$(now_ms)"
  sleep 0.2
  t3="$(now_ms)"
  "${side}_down" || { echo "$side down failed" >&2; return 1; }
  t4="$(now_ms)"
  echo "$((t1 - t0)) $((t2 - t0)) $((t4 - t3))"
  # The next run starts from a clean namespace: the old tunnel program is gone.
  rig_wait_for 50 no_tunnel_left
}
no_tunnel_left() { ! ip -n "$RIG_CLIENT" -o link show | grep -Eq 'utun|wgq0'; }

# Programs run for one up and one down: successful execve calls.
count_programs() {  # SIDE
  local side="$1" trace="$RIG_DIR/trace.$1"
  if [[ "$side" == helper ]]; then
    strace -f -qq -e trace=execve -e signal=none -p "$RIG_HELPER_PID" -o "$trace" &
    local tracer=$!
    sleep 0.5
    helper_up && "$RIG_NET" wait-handshake "$(helper_uapi)" && helper_down
    sleep 0.5
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null
  else
    strace -f -qq -e trace=execve -e signal=none -o "$trace.up" \
      ip netns exec "$RIG_CLIENT" /usr/bin/env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
      /usr/bin/wg-quick up "$conf" >/dev/null 2>&1
    "$RIG_NET" wait-handshake "$(wgquick_uapi)"
    strace -f -qq -e trace=execve -e signal=none -o "$trace.down" \
      ip netns exec "$RIG_CLIENT" /usr/bin/wg-quick down "$conf" >/dev/null 2>&1
    cat "$trace.up" "$trace.down" >"$trace"
  fi
  rig_wait_for 50 no_tunnel_left
  grep -c 'execve(.*= 0$' "$trace"
}

declare -A results
for side in helper wgquick; do
  : >"$RIG_DIR/$side.times"
  for ((i = 0; i < runs; i++)); do
    measure "$side" >>"$RIG_DIR/$side.times" || exit 1
  done
  results[$side.up]="$(cut -d' ' -f1 "$RIG_DIR/$side.times" | median)"
  results[$side.handshake]="$(cut -d' ' -f2 "$RIG_DIR/$side.times" | median)"
  results[$side.down]="$(cut -d' ' -f3 "$RIG_DIR/$side.times" | median)"
  results[$side.programs]="$(count_programs "$side")"
done

ms() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
printf '\nmedians over %d runs (ms)      helper   wg-quick   helper/wg-quick\n' "$runs"
for what in up handshake down; do
  label="$what"
  [[ "$what" == up ]] && label='"up" to its reply'
  [[ "$what" == handshake ]] && label='"up" to first handshake'
  [[ "$what" == down ]] && label='"down" to its reply'
  printf '%-30s %8s %10s %17s\n' "$label" "$(ms "${results[helper.$what]}")" \
    "$(ms "${results[wgquick.$what]}")" "$(ratio "${results[helper.$what]}" "${results[wgquick.$what]}")"
done
printf '%-30s %8s %10s %17s\n' "programs run (up + down)" "${results[helper.programs]}" \
  "${results[wgquick.programs]}" "$(ratio "${results[helper.programs]}" "${results[wgquick.programs]}")"
