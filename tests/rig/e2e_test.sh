#!/bin/bash
# End-to-end cases over the rig (tests/rig/rig.sh): a real handshake with a
# WireGuard server, real routes, DNS, nftables and processes, each checked on
# the system and not only in the helper's reply.
#   tests/rig/e2e_test.sh --build DIR CASE
# CASE: connect | kill_switch | replace | down | failures | signals | launchd_crash
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_enter "$0" "$@"

rig_take_build_option "$@"
set -- "${RIG_ARGS[@]}"
case_name="${1:?usage: e2e_test.sh --build DIR CASE}"

readonly connected='{"ok":true,"state":"connected"}'
readonly disconnected='{"ok":true,"state":"disconnected"}'
readonly copy="$RIG_STATE_DIR/bin/wireguard-go"

status_reply() { "$RIG_CTL" --socket "$RIG_SOCKET" status | rig_status_head; }

expect_connected_status() {  # KILLSWITCH
  rig_wait_connected || rig_fail "no handshake: $(status_reply)"
  rig_expect_eq "$(status_reply)" "{\"ok\":true,\"state\":\"connected\",\"killSwitch\":$1,\"lockdown\":false,\"allowLan\":false}" \
    "status after the handshake"
}

expect_up() {  # quillmerectl up arguments
  local reply status=0
  reply="$(rig_up_request "$@")" || status=$?
  # 124: the reply never ended, so something still held the connection open.
  [[ $status != 124 ]] || rig_fail "the connection stayed open after the reply"
  rig_expect_eq "$reply" "$connected" "up $*"
}

expect_up_fails() {  # ERROR
  local reply
  reply="$(rig_up_request)"
  rig_expect_eq "$reply" "{\"ok\":false,\"error\":\"$1\"}" "up refused"
}

ping_from_sandbox() {  # ADDRESS
  "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- "$RIG_NET" ping "$1"
}

tcp_from_sandbox() {  # ADDRESS PORT
  "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- "$RIG_NET" tcp "$1" "$2"
}

# The network settings of a tunnel on INTERFACE with the DNS set RESOLVERS.
expect_tunnel_configuration() {  # INTERFACE RESOLVER1 RESOLVER2
  local interface="$1"
  rig_expect_match "$(ip -n "$RIG_CLIENT" -4 addr show dev "$interface")" \
    "inet 10\.66\.66\.2/32" "IPv4 address on $interface"
  rig_expect_match "$(ip -n "$RIG_CLIENT" -6 addr show dev "$interface")" \
    "inet6 fd42:42:42::2/128" "IPv6 address on $interface"
  rig_expect_match "$(ip -n "$RIG_CLIENT" link show dev "$interface")" "mtu 1420 .*state UNKNOWN|mtu 1420" \
    "MTU 1420 on $interface"
  local routes
  routes="$(ip -n "$RIG_CLIENT" -4 route show)"
  rig_expect_match "$routes" "^0\.0\.0\.0/1 dev $interface" "route 0.0.0.0/1"
  rig_expect_match "$routes" "^128\.0\.0\.0/1 dev $interface" "route 128.0.0.0/1"
  rig_expect_match "$routes" "^192\.0\.2\.1 via 192\.0\.2\.1 dev veth-c" "server route via the gateway"
  routes="$(ip -n "$RIG_CLIENT" -6 route show)"
  rig_expect_match "$routes" "^::/1 dev $interface" "route ::/1"
  rig_expect_match "$routes" "^8000::/1 dev $interface" "route 8000::/1"
  rig_expect_eq "$(tr -d ' \n' <"$RIG_SANDBOX_STATE/standins/networksetup.json")" \
    "{\"services\":[{\"name\":\"Ethernet\",\"enabled\":true,\"dns\":[\"$2\",\"$3\"]},{\"name\":\"Wi-Fi\",\"enabled\":true,\"dns\":[\"$2\",\"$3\"]}]}" \
    "DNS database"
  rig_expect_eq "$(cat "$RIG_SANDBOX_STATE/etc/resolv.conf")" "nameserver $2
nameserver $3" "resolv.conf"
  rig_expect_eq "$(rig_recorded_interface)" "$interface" "interface file"
  rig_expect_eq "$(stat -c '%a %u' "$RIG_ROOT$RIG_STATE_DIR/interface")" "600 0" "interface file mode"
}

# Flips one byte of the provisioned copy at OFFSET (negative: from the end).
flip_byte() {  # OFFSET
  local file="$RIG_ROOT$copy" size offset byte
  size="$(stat -c %s "$file")"
  offset="$1"
  ((offset < 0)) && offset=$((size + offset))
  byte="$(od -An -tu1 -j "$offset" -N1 "$file" | tr -d ' ')"
  rig_step "flip byte $offset of $copy"
  printf "\\$(printf '%03o' $(((byte ^ 1) & 255)))" |
    dd of="$file" bs=1 seek="$offset" count=1 conv=notrunc status=none
  rig_expect_eq "$(stat -c %s "$file")" "$size" "the copy keeps its size"
}

# ---------------------------------------------------------------------------

case_connect() {
  rig_snapshot >"$RIG_DIR/before"
  rig_say "up with a fresh key and the filtered DNS set"
  expect_up --dns filtered
  expect_connected_status false
  rig_expect_eq "$(rig_tunnel_programs)" 1 "one tunnel program"
  local interface
  interface="$(rig_recorded_interface)"
  ping_from_sandbox 10.66.66.1 >/dev/null || rig_fail "no ping reply through the tunnel"
  rig_step "ok: ping 10.66.66.1 through the tunnel"
  rig_say "status tells the tunnel's health after the traffic"
  # Compact JSON, members in this order: a handshake at most 10 s old and
  # bytes both ways.
  local figures
  figures='"interface":"'"$interface"'","endpoint":"192\.0\.2\.1:'"$RIG_PORT"'","gateway":"192\.0\.2\.1"'
  figures+=',"handshakeAge":([0-9]|10),"rxBytes":[1-9][0-9]*,"txBytes":[1-9][0-9]*,"dns":"filtered"'
  figures+=',"since":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"'
  rig_expect_match "$("$RIG_CTL" --socket "$RIG_SOCKET" status)" \
    '^\{"ok":true,"state":"connected","killSwitch":false,"lockdown":false,"allowLan":false,'"$figures"',"lastError":null\}$' \
    "status with the tunnel's figures"
  expect_tunnel_configuration "$interface" 10.66.66.55 10.66.66.56
  # "+" is a base64 digit and a regular-expression operator.
  rig_expect_match "$(ip netns exec "$RIG_SERVER" wg show wg0 latest-handshakes)" \
    "^${RIG_CLIENT_PUBLIC//+/\\+}	[1-9]" "the server saw the handshake"
}

case_kill_switch() {
  rig_say "without the kill switch the server namespace answers outside the tunnel"
  ping_from_sandbox 192.0.2.1 >/dev/null || rig_fail "no ping reply from 192.0.2.1 before up"
  rig_expect_eq "$(tcp_from_sandbox 192.0.2.1 22)" refused "TCP to 192.0.2.1 before up"
  rig_say "up with the kill switch"
  expect_up --kill-switch
  expect_connected_status true
  ping_from_sandbox 10.66.66.1 >/dev/null || rig_fail "no ping reply through the tunnel"
  rig_step "ok: ping 10.66.66.1 through the tunnel"
  if ping_from_sandbox 192.0.2.1 >/dev/null; then rig_fail "ping 192.0.2.1 outside the tunnel passed"; fi
  rig_step "ok: ping 192.0.2.1 outside the tunnel dropped"
  # Refused on the spot by the kill switch, so programs fail at once
  # (tests/rig/leak_test.sh proves that nothing reaches the wire).
  rig_expect_eq "$(tcp_from_sandbox 192.0.2.1 22)" refused "TCP to 192.0.2.1 outside the tunnel"
  rig_expect_match "$(ip netns exec "$RIG_CLIENT" nft list ruleset)" "drop" "nftables ruleset loaded"
  rig_say "DNS through the tunnel"
  rig_expect_eq "$("$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- "$RIG_NET" dns-query quillmere.test)" \
    10.66.66.1 "answer from the resolver"
  rig_expect_eq "$(cat "$RIG_DIR/dns.log")" "query quillmere.test from 10.66.66.2 on wg0 to 10.66.66.53" \
    "the resolver saw the query from the tunnel address on its tunnel interface"
}

case_replace() {
  expect_up
  expect_connected_status false
  local first_interface first_pid
  first_interface="$(rig_recorded_interface)"
  first_pid="$("$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/bin/pgrep -f Quillmere/bin/wireguard-go)"
  rig_say "a second up while up"
  expect_up --dns family
  local second_interface
  second_interface="$(rig_recorded_interface)"
  rig_wait_for 50 rig_tunnel_programs_is 1 || rig_fail "tunnel programs: $(rig_tunnel_programs)"
  rig_step "ok: exactly one tunnel program"
  local second_pid
  second_pid="$("$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/bin/pgrep -f Quillmere/bin/wireguard-go)"
  [[ "$second_pid" != "$first_pid" ]] || rig_fail "the first tunnel program still runs"
  if [[ "$second_interface" != "$first_interface" ]]; then
    rig_wait_for 50 interface_gone "$first_interface" || rig_fail "$first_interface is still there"
    rig_step "ok: the old interface $first_interface is gone"
  fi
  expect_connected_status false
  expect_tunnel_configuration "$second_interface" 10.66.66.57 10.66.66.58
}
no_tunnel_interface() { ! ip -n "$RIG_CLIENT" -o link show | grep -q ' utun[0-9]'; }
rig_tunnel_programs_is() { [[ "$(rig_tunnel_programs)" == "$1" ]]; }
interface_gone() { ! ip -n "$RIG_CLIENT" link show dev "$1" >/dev/null 2>&1; }

case_down() {
  rig_snapshot >"$RIG_DIR/before"
  expect_up --kill-switch --dns family
  expect_connected_status true
  rig_say "down"
  rig_expect_eq "$(rig_ctl down)" "$disconnected" "down"
  rig_expect_eq "$(status_reply)" '{"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false}' "status after down"
  rig_expect_snapshot "$RIG_DIR/before" "after down"
  rig_step "ok: routes, addresses, nftables, DNS, state files and processes as before up"
  [[ -x "$RIG_ROOT$copy" ]] || rig_fail "the provisioned copy is gone"
  rig_expect_eq "$(stat -c '%a %u %g' "$RIG_ROOT$copy")" "700 0 0" "the provisioned copy stays"
}

case_failures() {
  rig_say "a copy of the bundle's size but other content is replaced by a checked fresh copy"
  local bundled="$RIG_BUILD/Quillmere.app/Contents/Resources/helper/bin/wireguard-go"
  expect_up
  expect_connected_status false
  # The program's body, then its signature block (64 signature bytes and a
  # 16-byte trailer end it).
  for offset in 4096 -40; do
    flip_byte "$offset"
    expect_up
    cmp -s "$RIG_ROOT$copy" "$bundled" || rig_fail "the changed copy (byte $offset) was kept"
    rig_step "ok: the changed copy (byte $offset) was replaced by the bundle's program"
  done

  rig_say "checks refuse the tunnel program while a tunnel is up, changing nothing"
  local refused="Refusing to run: $copy"
  rig_snapshot >"$RIG_DIR/up"
  rig_run chmod 0775 "$RIG_ROOT$copy"
  expect_up_fails "$refused is writable by non-root users"
  rig_expect_snapshot "$RIG_DIR/up" "group-writable copy"
  rm -f "$RIG_ROOT$copy"
  expect_connected_status false

  rig_say "a refused half route rolls the configuration back"
  rig_expect_eq "$(rig_ctl down)" "$disconnected" "down"
  # The tunnel program ends after the reply, and its interface with it; the
  # reference is the system once it has.
  rig_wait_for 50 no_tunnel_interface || rig_fail "a tunnel interface is left after down"
  rig_snapshot >"$RIG_DIR/before"
  cat >"$RIG_SANDBOX_STATE/standins/rules.json" <<'JSON'
{"mode": "effect", "rules": [{"tool": "/sbin/route", "match": "prefix",
  "argv": ["-q", "-n", "add", "-inet", "-net", "0.0.0.0/1"],
  "output": "route: writing to routing socket: File exists\n", "status": 1, "effect": false}]}
JSON
  expect_up_fails "route failed: route: writing to routing socket: File exists"
  rig_expect_snapshot "$RIG_DIR/before" "rollback"
  echo '{"mode": "effect", "rules": []}' >"$RIG_SANDBOX_STATE/standins/rules.json"

  rig_say "a bundle without the tunnel program"
  local fake="$RIG_DIR/bundle-without-tunnel"
  mkdir -p "$fake/tests" "$fake/standins"
  cp -a "$RIG_BUILD/Quillmere.app" "$fake/"
  rm "$fake/Quillmere.app/Contents/Resources/helper/bin/wireguard-go"
  cp "$RIG_BUILD/tests/quillmere-logcatcher" "$fake/tests/"
  cp "$RIG_BUILD/standins/quillmere-standin" "$fake/standins/"
  cp "$RIG_CTL" "$fake/quillmerectl"
  local inside
  # shellcheck disable=SC2016
  inside='"$0" </dev/null >/dev/null 2>&1 & helper=$!
    for i in $(seq 100); do [[ -S /var/run/quillmere.sock ]] && break; sleep 0.1; done
    "$1" up --key "$2" --address "$3"
    echo "library: $(ls -A /Library)"
    kill -TERM $helper; wait $helper; echo "exit: $?"'
  local out
  out="$(rig_run "$RIG_SANDBOX" run --build "$fake" --standins effect -- /bin/bash -c "$inside" \
    "$RIG_HELPER" "$fake/quillmerectl" "$RIG_CLIENT_KEY" "$RIG_ADDRESS")"
  rig_expect_eq "$out" '{"ok":false,"error":"The bundled tunnel component is missing. Reinstall Quillmere."}
library: 
exit: 0' "missing tunnel program, nothing written"
}

case_signals() {
  rig_snapshot >"$RIG_DIR/before"
  expect_up --kill-switch
  expect_connected_status true
  rig_say "SIGTERM while up"
  rig_helper_stop TERM
  rig_expect_eq "$RIG_HELPER_STATUS" 0 "exit status after SIGTERM"
  [[ ! -e "$RIG_SOCKET" ]] || rig_fail "the control socket file is left"
  rig_expect_snapshot "$RIG_DIR/before" "after SIGTERM"
  rig_step "ok: nothing left after SIGTERM"

  rig_helper_start
  expect_up --kill-switch
  expect_connected_status true
  rig_snapshot >"$RIG_DIR/up"
  rig_say "kill -9 while up with the kill switch, then a restart"
  rig_helper_stop KILL
  rig_expect_eq "$RIG_HELPER_STATUS" 137 "exit status after SIGKILL"
  rig_helper_start
  expect_connected_status true
  rig_expect_snapshot "$RIG_DIR/up" "after the restart"
  if ping_from_sandbox 192.0.2.1 >/dev/null; then rig_fail "the kill switch was released"; fi
  rig_step "ok: the kill switch still drops 192.0.2.1"
  rig_expect_eq "$(rig_ctl down)" "$disconnected" "down after the restart"
  rig_expect_snapshot "$RIG_DIR/before" "down after the restart"
  rig_step "ok: down restored everything"
}

# A crash as a Mac sees it: the helper runs under the launchd stand-in,
# which on the helper's death sends SIGTERM to its process group and starts
# it again. The tunnel program, in a session of its own, lives on and
# carries traffic, and the restarted helper keeps the tunnel, with no "down".
case_launchd_crash() {
  expect_up --kill-switch
  expect_connected_status true
  rig_snapshot >"$RIG_DIR/up"
  local program
  program="$(cat "$RIG_ROOT$RIG_STATE_DIR/tunnel.pid")"
  rig_say "kill -9 of the helper under launchd, with the tunnel up"
  rig_helper_stop KILL
  sleep 5
  rig_sandbox_process_gone "$program" && rig_fail "the tunnel program went with the helper"
  rig_step "ok: the tunnel program $program still runs 5 s later"
  ping_from_sandbox 10.66.66.1 >/dev/null || rig_fail "no ping reply through the tunnel"
  rig_step "ok: ping 10.66.66.1 through the tunnel"
  rig_helper_start
  expect_connected_status true
  rig_expect_eq "$(cat "$RIG_ROOT$RIG_STATE_DIR/tunnel.pid")" "$program" "the program kept"
  rig_expect_snapshot "$RIG_DIR/up" "after the restart"
  rig_step "ok: the restarted helper kept the tunnel"
  rig_expect_eq "$(rig_ctl down)" "$disconnected" "down after the restart"
}

declare -F "case_$case_name" >/dev/null || { echo "unknown case: $case_name" >&2; exit 2; }
[[ $case_name == launchd_crash ]] && export RIG_LAUNCHD=1
rig_up
"case_$case_name"
rig_say "PASS: $case_name"
