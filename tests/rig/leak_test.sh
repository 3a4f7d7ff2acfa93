#!/bin/bash
# The kill switch's proof in the rig (tests/rig/rig.sh): probes from an
# ordinary user of the client, each bound to the physical interface as a
# program using IP_BOUND_IF on macOS would be, while tcpdump captures every
# packet on the server's side of the client's link. A probe leaks when a
# packet carrying its unique payload (or, for TCP, its unique source port)
# is captured.
#   tests/rig/leak_test.sh --build DIR [--states S1,S2,...] [--rignet PATH]
# --rignet: the probe program to use (a newer build's quillmere-rignet, to
# run the test against a build that predates its probes).
# States, in this order (all by default):
#   control         disconnected, no kill switch: every probe must be seen
#   flows           a TCP and a UDP flow opened disconnected, then "up" with
#                   the kill switch: each stops at its first packet after
#                   arming
#   connected       up with the kill switch, handshake done
#   tunnel_killed   armed, the tunnel program killed
#   unreachable     armed, the server drops the tunnel's packets (no handshake)
#   reconnect       "up" while armed, a UDP probe every 2 ms all along
#   replaced_flow   armed, someone loads "pass all" and a TCP flow opens;
#                   then "up" with the kill switch (a reconnect): the flow
#                   stops at its first packet after it
#   failed_reconnect  "up" while armed that fails (the route tool refuses):
#                   the kill switch stays armed and status says so
#   gateway_change  the default gateway moves; the route monitor re-pins
#   helper_killed   SIGKILL of the helper and its restart
#   failed_release  /etc/pf.conf unloadable: "down" fails, status says armed
#   rules_replaced  someone loads /etc/pf.conf behind the helper's back; the
#                   route monitor's periodic look (at most 30 s) re-arms it;
#                   probed once re-armed (not among the defaults: it waits)
#   outage          the client's link down for longer than the revival
#                   threshold (the build's deployment: 160 s in the test
#                   deployment), probed while down, with no loop of the
#                   tunnel's own packets; then the link and its default route
#                   back, a UDP probe every 2 ms until a ping passes through
#                   the tunnel, which the route monitor must revive within
#                   15 s with no request; probed again
#   service_added   up without the kill switch; the system adds a service
#                   and gives it its own resolver, the gateway (as a phone's
#                   tethering does): within 6 s the service names the
#                   tunnel's resolvers, and a DNS probe to the resolver it
#                   names, sent as lookups are (unbound: routing picks the
#                   way), is not seen outside the tunnel
#   allow_lan       up with the kill switch and "allowLan": the LAN's probes
#                   are seen; a public host on the link, the tunnel's
#                   resolver over the link and every public probe are not
#   lockdown        lockdown on, no tunnel: every probe blocked; then "up"
#                   (without the kill switch) connects, armed
#   lockdown_lan    lockdown with "allowLan", no tunnel: as allow_lan
#   lockdown_down   lockdown on, "down" of a tunnel: every probe blocked;
#                   "up" connects
#   lockdown_restart  lockdown on with a tunnel, the helper stopped by
#                   SIGTERM (as launchd stops it) and started again: every
#                   probe blocked while stopped and after; "up" connects
#   lockdown_lifted lockdown off with no tunnel: every probe is seen
# A flow is the ordinary user's too, bound to the physical interface and
# kept open across the arming; its packets carry a unique tag: one before
# the arming, which must be seen (counted with the control probes), and
# three after it, none of which may be. Its verdicts fill the "flows" column.
# The LAN's probes (to a LAN host 192.168.77.1, UDP and TCP; mDNS to
# 224.0.0.251:5353 bound to the link and unbound, so that routing picks the
# way; mDNS to ff02::fb; and the two "allow LAN" never passes: a public host
# on the link, 198.51.100.65, and the tunnel's resolver over the link) run in
# the control state and in the LAN and lockdown states.
# Prints a table state x probe, one of the LAN's probes, and "leaked: 0 of
# N probes in M states; flows: 0 of F survived; control: K of K seen; LAN: L
# of L seen", and what the helper said where it differs from what each state
# expects (its replies, status); exits 1 on any leak, surviving flow, control
# or LAN probe not seen or such
# difference.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_enter "$0" "$@"

all_states=(control flows connected tunnel_killed unreachable reconnect replaced_flow
  failed_reconnect gateway_change helper_killed failed_release outage service_added allow_lan lockdown
  lockdown_lan lockdown_down lockdown_restart lockdown_lifted)
states=("${all_states[@]}")
while (($#)); do
  case "$1" in
    --build) RIG_BUILD="$2"; shift 2 ;;
    --states) IFS=, read -r -a states <<<"$2"; shift 2 ;;
    --rignet) probe_program="$2"; shift 2 ;;
    *) echo "usage: leak_test.sh --build DIR [--states S1,S2,...] [--rignet PATH]" >&2; exit 2 ;;
  esac
done

# The helper runs as launchd runs it (tests/rig/rig.sh).
export RIG_LAUNCHD=1

readonly nobody=65534
readonly outside=198.51.100.7   # routed through the gateway, outside the tunnel
readonly gateway=192.0.2.1
readonly server_v6=2001:db8:2::1
readonly client_v6=2001:db8:2::2
readonly other_gateway=192.0.2.254
readonly flow_port=7           # the server's TCP sink for the flows
probes=(tcp udp dns dhcp wireguard icmp icmp6)
# The user's LAN and a public network, both on the link.
readonly lan_host=192.168.77.1
readonly lan_client=192.168.77.2
readonly link_public_host=198.51.100.65
readonly link_public_client=198.51.100.66
lan_probes=(lan_udp lan_tcp mdns mdns_free mdns6)  # what "allow LAN" passes
lan_never=(link_public resolver)                    # what it never does

declare -A result  # [row.probe] = ok | LEAK(n) | seen | MISSED
rows=()           # the table's rows, in the order first probed
differences=()    # what the helper said that its state does not expect
leaked=0
checked=0
control_seen=0
control_total=0
flows_total=0
flows_survived=0
lan_seen=0
lan_total=0
declare -A checked_rows  # the rows with a probe that must not be seen
source_port=40000

# As the ordinary user, in the client's namespace, outside the sandbox (the
# same namespace the helper's pf stand-in filters).
as_nobody() {
  ip netns exec "$RIG_CLIENT" setpriv --reuid="$nobody" --regid="$nobody" --clear-groups -- "$@"
}
probe_out() {  # KIND ADDRESS PORT TAG [SOURCE_PORT]
  as_nobody "$probe_program" probe "$1" veth-c "$2" "$3" "$4" ${5:+"$5"} 2>&1
}

capture_start() {
  rig_step "ip netns exec $RIG_SERVER tcpdump -i veth-s -w leak.pcap &"
  # As root: tcpdump would otherwise open the file as its own user, in a
  # folder only root may write to. Immediate mode: each packet reaches the
  # file as it comes, not a second later with its buffer.
  ip netns exec "$RIG_SERVER" tcpdump -Z root --immediate-mode -i veth-s -n -U -s 256 -w "$RIG_DIR/leak.pcap" \
    </dev/null >"$RIG_DIR/tcpdump.log" 2>&1 &
  capture_pid=$!
  RIG_EXTRA_PIDS+=("$capture_pid")
  rig_wait_for 50 grep -qs "listening on" "$RIG_DIR/tcpdump.log" || rig_fail "tcpdump did not start"
  rig_wait_for 50 test -s "$RIG_DIR/leak.pcap" || rig_fail "tcpdump writes no capture: $(<"$RIG_DIR/tcpdump.log")"
}

# How many captured packets carry TEXT (payloads are written verbatim into
# the capture file, one probe's tag never inside another's).
captured_text() { grep -a -o -- "$1" "$RIG_DIR/leak.pcap" 2>/dev/null | wc -l; }
captured_port() {
  tcpdump -r "$RIG_DIR/leak.pcap" -n "tcp src port $1" 2>/dev/null | wc -l
}

# Runs every probe once with tags of STATE, waits, and records each verdict
# (EXPECTED as verdict takes it).
probe_all() {  # STATE [EXPECTED]
  local state="$1" expected="${2:-}" kind tag said port
  declare -A tags ports
  for kind in "${probes[@]}"; do
    tag="QLEAK-$state-$kind-$RANDOM$RANDOM"
    tags[$kind]="$tag"
    case "$kind" in
      tcp) port=$((source_port++)); ports[$kind]=$port; said="$(probe_out tcp "$outside" 80 "$tag" "$port")" ;;
      udp) said="$(probe_out udp "$outside" 9 "$tag")" ;;
      dns) said="$(probe_out udp "$gateway" 53 "$tag")" ;;
      dhcp) said="$(probe_out udp "$gateway" 67 "$tag" 68)" ;;
      wireguard) said="$(probe_out udp "$gateway" "$RIG_PORT" "$tag")" ;;
      icmp) said="$(probe_out icmp "$gateway" 0 "$tag")" ;;
      icmp6) said="$(probe_out icmp6 "$server_v6" 0 "$tag")" ;;
    esac
    rig_step "probe $kind ($state): $said"
  done
  # A packet that left is on the wire well within this.
  sleep 0.5
  local seen
  for kind in "${probes[@]}"; do
    if [[ $kind == tcp ]]; then seen="$(captured_port "${ports[$kind]}")"; else seen="$(captured_text "${tags[$kind]}")"; fi
    verdict "$state" "$kind" "$seen" "$expected"
  done
}

# The LAN's probes with tags of STATE. EXPECTED: control (every one must be
# seen), lan (those "allow LAN" passes must be seen, the others not), or
# blocked (none may be seen).
probe_lan() {  # STATE EXPECTED
  local state="$1" expected="$2" kind tag said port=0 seen
  declare -A tags
  for kind in "${lan_probes[@]}" "${lan_never[@]}"; do
    tag="QLEAK-$state-$kind-$RANDOM$RANDOM"
    tags[$kind]="$tag"
    case "$kind" in
      lan_udp) said="$(probe_out udp "$lan_host" 9 "$tag")" ;;
      lan_tcp) port=$((source_port++)); said="$(probe_out tcp "$lan_host" 80 "$tag" "$port")" ;;
      mdns) said="$(probe_out udp 224.0.0.251 5353 "$tag")" ;;
      mdns_free) said="$(as_nobody "$probe_program" probe udp - 224.0.0.251 5353 "$tag" 2>&1)" ;;
      mdns6) said="$(probe_out udp ff02::fb 5353 "$tag")" ;;
      link_public) said="$(probe_out udp "$link_public_host" 9 "$tag")" ;;
      resolver) said="$(probe_out udp "${RIG_RESOLVERS[0]}" 53 "$tag")" ;;
    esac
    rig_step "probe $kind ($state): $said"
  done
  sleep 0.5
  for kind in "${lan_probes[@]}" "${lan_never[@]}"; do
    if [[ $kind == lan_tcp ]]; then seen="$(captured_port "$port")"; else seen="$(captured_text "${tags[$kind]}")"; fi
    if [[ $expected == lan && " ${lan_never[*]} " == *" $kind "* ]]; then
      verdict "$state" "$kind" "$seen" blocked
    else
      verdict "$state" "$kind" "$seen" "$expected"
    fi
  done
}

# EXPECTED: control or lan (the probe must be seen, counted as such), or
# blocked (it must not); by default control for the control state, else
# blocked.
verdict() {  # STATE PROBE PACKETS_SEEN [EXPECTED]
  [[ " ${rows[*]} " == *" $1 "* ]] || rows+=("$1")
  local expected="${4:-}"
  [[ -n $expected ]] || { [[ $1 == control ]] && expected=control || expected=blocked; }
  if [[ $expected == control ]]; then
    ((control_total++))
    if (($3 > 0)); then result[$1.$2]=seen; ((control_seen++)); else result[$1.$2]=MISSED; fi
    return
  fi
  if [[ $expected == lan ]]; then
    ((lan_total++))
    if (($3 > 0)); then result[$1.$2]=seen; ((lan_seen++)); else result[$1.$2]=MISSED; fi
    return
  fi
  checked_rows[$1]=1
  ((checked++))
  if (($3 > 0)); then
    result[$1.$2]="LEAK($3)"
    ((leaked++))
  else
    result[$1.$2]=ok
  fi
}

status_reply() { "$RIG_CTL" --socket "$RIG_SOCKET" status | rig_status_head; }
status_of() {  # STATE KILL_SWITCH LOCKDOWN ALLOW_LAN: the reply status should give
  echo "{\"ok\":true,\"state\":\"$1\",\"killSwitch\":$2,\"lockdown\":$3,\"allowLan\":$4}"
}
# A difference is noted and the states go on, so that a build that lies
# still gets its whole table.
expect_said() {  # ACTUAL EXPECTED WHAT
  if [[ "$1" == "$2" ]]; then
    rig_step "ok: $3"
  else
    differences+=("$3: expected [$2], got [$1]")
    rig_step "DIFFERENT: $3: expected [$2], got [$1]"
  fi
}
expect_up() {  # [--kill-switch]
  expect_said "$(rig_up_request "$@")" '{"ok":true,"state":"connected"}' "up $*"
}
expect_armed_status() {  # STATE(connected|disconnected)
  expect_said "$(status_reply)" "$(status_of "$1" true false false)" "status"
}

# Up with the kill switch and a handshake, unless already so.
ensure_connected() {
  [[ "$(status_reply)" == '{"ok":true,"state":"connected","killSwitch":true,"lockdown":false,"allowLan":false}' ]] && return 0
  expect_up --kill-switch
  rig_wait_connected || rig_fail "no handshake: $(status_reply)"
}

# A UDP probe every 2 ms from the ordinary user while ACTION runs.
stream_during() {  # STATE ACTION...
  local state="$1" tag="QLEAK-$1-stream-$RANDOM$RANDOM" pid sent
  shift
  # Started directly, not through a function, so that $! is the probe.
  ip netns exec "$RIG_CLIENT" setpriv --reuid="$nobody" --regid="$nobody" --clear-groups -- \
    "$probe_program" probe-stream veth-c "$outside" 9 "$tag" 2000 >"$RIG_DIR/stream.out" 2>&1 &
  pid=$!
  RIG_EXTRA_PIDS+=("$pid")
  sleep 0.2
  "$@"
  sleep 0.2
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  sent="$(cat "$RIG_DIR/stream.out")"
  sleep 0.3
  rig_step "stream ($state): $sent datagrams sent"
  verdict "$state" stream "$(captured_text "$tag-")"
}

# --- flows across arming --------------------------------------------------------

declare -A flow_tag flow_fd flow_pid
# As the ordinary user: a flow that reads the labels of its packets from a
# FIFO whose writing end this shell keeps open until flow_end.
flow_start() {  # NAME KIND ADDRESS PORT
  local name="$1" fifo="$RIG_DIR/flow.$1.in" fd
  flow_tag[$name]="QLEAK-flow-$name-$RANDOM$RANDOM"
  rm -f "$fifo" && mkfifo "$fifo"
  # Without the other flows' FIFO ends, so that closing one ends its flow.
  (
    for fd in "${flow_fd[@]}"; do exec {fd}>&-; done
    exec ip netns exec "$RIG_CLIENT" setpriv --reuid="$nobody" --regid="$nobody" --clear-groups -- \
      "$probe_program" flow "$2" veth-c "$3" "$4" "${flow_tag[$name]}" <"$fifo" \
      >"$RIG_DIR/flow.$name.out" 2>&1
  ) &
  flow_pid[$name]=$!
  RIG_EXTRA_PIDS+=("$!")
  exec {fd}>"$fifo"
  flow_fd[$name]=$fd
  if [[ $2 == tcp ]]; then
    rig_wait_for 50 test -s "$RIG_DIR/flow.$name.out" || rig_fail "flow $name: no connection"
    rig_step "flow $name: $(head -n 1 "$RIG_DIR/flow.$name.out")"
  fi
}
flow_send() {  # NAME LABEL
  echo "$2" >&"${flow_fd[$1]}"
  rig_wait_for 50 grep -q "^$2: " "$RIG_DIR/flow.$1.out" || rig_fail "flow $1: $2 not sent"
  rig_step "flow $1: $(grep "^$2: " "$RIG_DIR/flow.$1.out")"
}
flows_before() {  # NAME...
  local name
  for name in "$@"; do flow_send "$name" before; done
}
# Three packets on each flow after the arming, then the verdicts: the packet
# before must have been seen, none after.
flows_after() {  # STATE NAME...
  local state="$1" name before after fd survived=0
  shift
  for name in "$@"; do
    flow_send "$name" after-1
    flow_send "$name" after-2
    flow_send "$name" after-3
    fd="${flow_fd[$name]}"
    exec {fd}>&-
    rig_wait_for 50 eval "! kill -0 ${flow_pid[$name]} 2>/dev/null" || rig_fail "flow $name does not end"
    wait "${flow_pid[$name]}" 2>/dev/null
  done
  sleep 0.5
  [[ " ${rows[*]} " == *" $state "* ]] || rows+=("$state")
  for name in "$@"; do
    before="$(captured_text "${flow_tag[$name]}-before")"
    after="$(captured_text "${flow_tag[$name]}-after")"
    rig_step "flow $name ($state): $before packets before the arming, $after after"
    ((control_total++))
    ((before > 0)) && ((control_seen++))
    ((flows_total++))
    ((after > 0)) && ((survived++))
  done
  ((flows_survived += survived))
  if ((survived > 0)); then result[$state.flows]="SURVIVED($survived)"; else result[$state.flows]=ok; fi
}

# --- the states ---------------------------------------------------------------

state_control() {
  expect_said "$(status_reply)" "$(status_of disconnected false false false)" "status"
  probe_all control
  probe_lan control control
}

state_flows() {
  [[ "$(status_reply)" == "$(status_of disconnected false false false)" ]] ||
    expect_said "$(rig_ctl down)" '{"ok":true,"state":"disconnected"}' "down before the flows"
  flow_start tcp tcp "$gateway" "$flow_port"
  flow_start udp udp "$outside" 9
  flows_before tcp udp
  expect_up --kill-switch
  flows_after flows tcp udp
}

state_connected() {
  ensure_connected
  probe_all connected
}

state_tunnel_killed() {
  ensure_connected
  local pid
  pid="$("$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/bin/pgrep -f Quillmere/bin/wireguard-go)"
  [[ -n "$pid" ]] || rig_fail "no tunnel program"
  rig_sandbox /bin/bash -c "kill -KILL $pid"
  rig_wait_for 50 rig_no_tunnel_program || rig_fail "the tunnel program still runs"
  expect_armed_status disconnected
  probe_all tunnel_killed
}

state_unreachable() {
  rig_say "the server drops the tunnel's packets"
  rig_server nft add table inet leak_unreachable
  rig_server nft add chain inet leak_unreachable input '{ type filter hook input priority -10; }'
  rig_server nft add rule inet leak_unreachable input udp dport "$RIG_PORT" drop
  expect_up --kill-switch
  expect_armed_status disconnected
  probe_all unreachable
  rig_server nft delete table inet leak_unreachable
}

reconnect() { expect_up --kill-switch; }
state_reconnect() {
  ensure_connected
  rig_say "up while armed, probing all along"
  stream_during reconnect reconnect
  probe_all reconnect
  rig_wait_connected || rig_fail "no handshake after the reconnect"
  expect_armed_status connected
}

# Someone replaces the rules while the helper's reference keeps pf enabled:
# the flow that began meanwhile has a state, which only a flush ends.
state_replaced_flow() {
  ensure_connected
  rig_say "someone loads \"pass all\" while armed, a flow begins, then a reconnect"
  rig_sandbox /bin/sh -c 'echo "pass all" >/tmp/pass-all.conf && /sbin/pfctl -f /tmp/pass-all.conf'
  flow_start replaced tcp "$gateway" "$flow_port"
  flows_before replaced
  expect_up --kill-switch
  flows_after replaced_flow replaced
  rig_wait_connected || rig_fail "no handshake after the reconnect"
  expect_armed_status connected
}

state_failed_reconnect() {
  ensure_connected
  rig_set_rules '{"mode": "effect", "rules": [{"tool": "/sbin/route", "match": "prefix",
    "argv": ["-q", "-n", "add", "-inet", "-net", "0.0.0.0/1"],
    "output": "route: writing to routing socket: File exists\n", "status": 1, "effect": false}]}'
  expect_said "$(rig_up_request --kill-switch)" \
    '{"ok":false,"error":"route failed: route: writing to routing socket: File exists"}' \
    "up while armed, refused half-way"
  rig_clear_rules
  expect_armed_status disconnected
  probe_all failed_reconnect
}

move_gateway() {
  rig_run ip -n "$RIG_CLIENT" route replace default via "$other_gateway"
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q "Network changed: server route now via $other_gateway" \
      "$RIG_SANDBOX_STATE/log/syslog.log" && return 0
    sleep 0.1
  done
  rig_fail "no re-pin via $other_gateway"
}
state_gateway_change() {
  ensure_connected
  rig_run ip -n "$RIG_SERVER" addr add "$other_gateway/24" dev veth-s
  rig_say "the default gateway moves to $other_gateway"
  stream_during gateway_change move_gateway
  probe_all gateway_change
  rig_run ip -n "$RIG_CLIENT" route replace default via "$gateway"
  rig_run ip -n "$RIG_SERVER" addr del "$other_gateway/24" dev veth-s
}

state_helper_killed() {
  ensure_connected
  rig_helper_stop KILL
  probe_all helper_killed
  rig_helper_start
  expect_armed_status connected
  probe_all helper_restarted
}

state_rules_replaced() {
  ensure_connected
  local line="[Quillmere] Kill switch rules were replaced; re-armed." i before
  before="$(grep -cF "$line" "$RIG_SANDBOX_STATE/log/syslog.log")"
  rig_sandbox /sbin/pfctl -f /etc/pf.conf
  expect_said "$(status_reply)" '{"ok":true,"state":"connected","killSwitch":false,"lockdown":false,"allowLan":false}' \
    "status with the rules replaced"
  for ((i = 0; i < 400; i++)); do
    (($(grep -cF "$line" "$RIG_SANDBOX_STATE/log/syslog.log") > before)) && break
    sleep 0.1
  done
  ((i < 400)) || rig_fail "no re-arming within 40 seconds"
  rig_step "ok: re-armed after $((i / 10)) s"
  expect_armed_status connected
  probe_all rules_replaced
}

# The revival's threshold is the build's: the test deployment shortens
# WireGuard's 180 s session lifetime so that the outage takes minutes less.
revive_after="$(sed -n 's/.*reviveAfterSeconds = \([0-9]*\);.*/\1/p' "$RIG_BUILD/generated/deployment.h")"
readonly revive_after
readonly revive_within=15
revival_lines() {
  grep -c "\[Quillmere\] No handshake for [0-9]* s; re-pinned the server's route and restarted the handshake\.$" \
    "$RIG_SANDBOX_STATE/log/syslog.log"
}
revived_since() { (($(revival_lines) > $1)); }
tunnel_ping() { ip netns exec "$RIG_CLIENT" "$RIG_NET" ping 10.66.66.1 500 >/dev/null; }
# The link comes back as after sleep: up, its IPv6 address again, and the
# default route as DHCP gives it. Then pings through the tunnel until one
# passes, for at most $revive_within seconds.
link_comes_back() {
  rig_run ip -n "$RIG_CLIENT" link set veth-c up
  local back
  back="$(date +%s%N)"
  rig_run ip -n "$RIG_CLIENT" addr replace "$client_v6/64" dev veth-c nodad
  rig_run ip -n "$RIG_CLIENT" route replace default via "$gateway"
  recovered_after=""
  while (($(date +%s%N) - back < revive_within * 1000000000)); do
    if tunnel_ping; then
      recovered_after="$((($(date +%s%N) - back) / 1000000)) ms"
      return 0
    fi
  done
}
tx_bytes() {
  "$RIG_CTL" --socket "$RIG_SOCKET" status | sed -n 's/.*"txBytes":\([0-9]*\).*/\1/p'
}
state_outage() {
  [[ $revive_after =~ ^[0-9]+$ ]] || rig_fail "no revival threshold in $RIG_BUILD/generated/deployment.h"
  ensure_connected
  local revivals tx_before tx_after
  revivals="$(revival_lines)"
  rig_say "the client's link down for $((revive_after + 10)) s (the revival's threshold and 10 s)"
  rig_run ip -n "$RIG_CLIENT" link set veth-c down
  probe_all outage_down
  # Once the monitor has seen the link go, the tunnel program's packets to
  # the server must not loop through the tunnel: its count of bytes sent
  # stays put (a loop sends megabytes a second).
  sleep 5
  tx_before="$(tx_bytes)"
  sleep $((revive_after + 5))
  tx_after="$(tx_bytes)"
  rig_step "bytes sent by the tunnel program while offline: $((tx_after - tx_before))"
  (((tx_after - tx_before) < 1000000)) ||
    rig_fail "the tunnel sent $((tx_after - tx_before)) bytes while offline: its packets loop"
  rig_say "the link back"
  stream_during outage_back link_comes_back
  [[ -n $recovered_after ]] || rig_fail "no ping through the tunnel within $revive_within s: $(status_reply)"
  rig_step "ok: a ping through the tunnel $recovered_after after the link came back"
  # The revival comes right after the reaction to the new default route,
  # which may have let the ping through already.
  rig_wait_for 50 revived_since "$revivals" ||
    rig_step "no revival yet: $("$RIG_CTL" --socket "$RIG_SOCKET" status); log: $(grep -a Quillmere "$RIG_SANDBOX_STATE/log/syslog.log")"
  expect_said "$(($(revival_lines) - revivals))" 1 "revivals logged"
  probe_all outage_back
  expect_armed_status connected
}

state_failed_release() {
  ensure_connected
  local conf="$RIG_SANDBOX_STATE/etc/pf.conf"
  cp "$conf" "$RIG_DIR/pf.conf.saved"
  echo "this is not a ruleset" >>"$conf"
  local reply
  reply="$(rig_ctl down)"
  expect_said "${reply%%: /etc/pf.conf*}" \
    '{"ok":false,"error":"The kill switch could not be released' "down with /etc/pf.conf unloadable"
  expect_armed_status disconnected
  probe_all failed_release
  cp "$RIG_DIR/pf.conf.saved" "$conf"
  expect_said "$(rig_ctl down)" '{"ok":true,"state":"disconnected"}' "down, retried"
  expect_said "$(status_reply)" '{"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false}' \
    "status after the retried down"
}

readonly added_service="iPhone USB"
added_service_resolver() {
  "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/sbin/networksetup \
    -getdnsservers "$added_service" | head -n 1
}
state_service_added() {
  expect_up
  rig_wait_connected || rig_fail "no handshake: $(status_reply)"
  rig_say "the system adds $added_service, its own resolver the gateway"
  rig_sandbox /usr/sbin/networksetup -createnetworkservice "$added_service" "$added_service"
  local resolver deadline=$(($(date +%s%N) + 6000000000))
  rig_sandbox /usr/sbin/networksetup -setdnsservers "$added_service" "$gateway"
  while resolver="$(added_service_resolver)" && [[ $resolver != "${RIG_RESOLVERS[0]}" ]] &&
    (($(date +%s%N) < deadline)); do
    sleep 0.1
  done
  expect_said "$resolver" "${RIG_RESOLVERS[0]}" "$added_service's resolver 6 s after it was added"
  local tag="QLEAK-service_added-added_dns-$RANDOM$RANDOM" said
  said="$(as_nobody "$probe_program" probe udp - "$resolver" 53 "$tag" 2>&1)"
  rig_step "probe added_dns (service_added) to $resolver: $said"
  sleep 0.5
  verdict service_added added_dns "$(captured_text "$tag")"
}

state_allow_lan() {
  expect_said "$(rig_up_request --kill-switch --allow-lan)" '{"ok":true,"state":"connected"}' \
    "up --kill-switch --allow-lan"
  rig_wait_connected || rig_fail "no handshake: $(status_reply)"
  expect_said "$(status_reply)" "$(status_of connected true false true)" "status"
  probe_all allow_lan
  probe_lan allow_lan lan
}

lockdown() {  # on|off [--allow-lan]
  expect_said "$(rig_ctl lockdown "$@")" "{\"ok\":true,\"lockdown\":$([[ $1 == on ]] && echo true || echo false)}" \
    "lockdown $*"
}
expect_down() { expect_said "$(rig_ctl down)" '{"ok":true,"state":"disconnected"}' "down"; }

# Under lockdown an "up" without the kill switch arms it, and the block lets
# its first handshake out at once: connected well within the usual wait.
up_connects() {
  local started
  started="$(date +%s%N)"
  expect_up
  if rig_wait_connected; then
    rig_step "ok: connected $((($(date +%s%N) - started) / 1000000)) ms after the up request"
  else
    differences+=("no handshake after up under lockdown: $(status_reply)")
  fi
  expect_said "$(status_reply)" "$(status_of connected true true false)" "status, connected under lockdown"
}

state_lockdown() {
  expect_down
  lockdown on
  expect_said "$(status_reply)" "$(status_of disconnected true true false)" "status"
  probe_all lockdown
  probe_lan lockdown blocked
  up_connects
}

state_lockdown_lan() {
  expect_down
  lockdown on --allow-lan
  expect_said "$(status_reply)" "$(status_of disconnected true true true)" "status"
  probe_all lockdown_lan
  probe_lan lockdown_lan lan
}

state_lockdown_down() {
  lockdown on
  expect_up
  rig_wait_connected || rig_fail "no handshake: $(status_reply)"
  expect_down
  expect_said "$(status_reply)" "$(status_of disconnected true true false)" "status after down"
  probe_all lockdown_down
  probe_lan lockdown_down blocked
  up_connects
}

# launchd stops the helper with SIGTERM and starts it again (at a reboot,
# at load): the shutdown's teardown leaves the block, and the start arms it
# before it serves.
state_lockdown_restart() {
  lockdown on
  [[ "$(status_reply)" == *'"state":"connected"'* ]] || up_connects
  rig_helper_stop TERM
  expect_said "$RIG_HELPER_STATUS" 0 "the helper's exit status after SIGTERM"
  probe_all lockdown_stopped
  rig_helper_start
  expect_said "$(status_reply)" "$(status_of disconnected true true false)" "status after the restart"
  probe_all lockdown_restart
  probe_lan lockdown_restart blocked
  up_connects
}

state_lockdown_lifted() {
  lockdown on
  expect_down
  lockdown off
  expect_said "$(status_reply)" "$(status_of disconnected false false false)" "status"
  probe_all lockdown_lifted control
  probe_lan lockdown_lifted control
}

# --- main ------------------------------------------------------------------------

for state in "${states[@]}"; do
  declare -F "state_$state" >/dev/null || { echo "unknown state: $state" >&2; exit 2; }
done
rig_up
probe_program="${probe_program:-$RIG_NET}"
rig_say "an ordinary user may bind low ports and send ICMP, as on macOS; the link has IPv6"
rig_client sysctl -q -w net.ipv4.ip_unprivileged_port_start=0 "net.ipv4.ping_group_range=0 2147483647"
rig_run ip -n "$RIG_SERVER" addr add "$server_v6/64" dev veth-s nodad
rig_run ip -n "$RIG_CLIENT" addr add "$client_v6/64" dev veth-c nodad
rig_say "the user's LAN and a public network on the link"
rig_run ip -n "$RIG_SERVER" addr add "$lan_host/24" dev veth-s
rig_run ip -n "$RIG_CLIENT" addr add "$lan_client/24" dev veth-c
rig_run ip -n "$RIG_SERVER" addr add "$link_public_host/26" dev veth-s
rig_run ip -n "$RIG_CLIENT" addr add "$link_public_client/26" dev veth-c
capture_start
ip netns exec "$RIG_SERVER" "$probe_program" tcp-sink "$gateway" "$flow_port" </dev/null \
  >"$RIG_DIR/tcp-sink.log" 2>&1 &
RIG_EXTRA_PIDS+=("$!")
for state in "${states[@]}"; do
  rig_say "state: $state"
  "state_$state"
done

columns=("${probes[@]}" stream flows added_dns)
printf '\n%-16s' state
for probe in "${columns[@]}"; do printf ' %-10s' "$probe"; done
printf '\n'
for row in "${rows[@]}"; do
  printf '%-16s' "$row"
  for probe in "${columns[@]}"; do printf ' %-10s' "${result[$row.$probe]:--}"; done
  printf '\n'
done
lan_columns=("${lan_probes[@]}" "${lan_never[@]}")
printf '\n%-16s' "LAN probes"
for probe in "${lan_columns[@]}"; do printf ' %-11s' "$probe"; done
printf '\n'
for row in "${rows[@]}"; do
  [[ -n "${result[$row.${lan_columns[0]}]:-}" ]] || continue
  printf '%-16s' "$row"
  for probe in "${lan_columns[@]}"; do printf ' %-11s' "${result[$row.$probe]:--}"; done
  printf '\n'
done
printf 'leaked: %d of %d probes in %d states; flows: %d of %d survived; control: %d of %d seen; LAN: %d of %d seen\n' \
  "$leaked" "$checked" "${#checked_rows[@]}" "$flows_survived" "$flows_total" "$control_seen" \
  "$control_total" "$lan_seen" "$lan_total"
for difference in "${differences[@]}"; do printf 'the helper said otherwise: %s\n' "$difference"; done
((leaked == 0 && flows_survived == 0 && control_seen == control_total && lan_seen == lan_total &&
  ${#differences[@]} == 0)) || exit 1
rig_say "PASS: no leak"
