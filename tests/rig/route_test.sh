#!/bin/bash
# The route monitor over the rig with two links between the client and the
# server side (tests/rig/two_links.sh), as a laptop that moves between
# networks.
#   tests/rig/route_test.sh --build DIR CASE
# CASE: gateway_change | gateway_change_restart | flapping | offline (then a refused re-pin)
#       | retry (a refused re-pin pinned by the 30-second retry alone)
#       | repin_interrupted (SIGKILL, then SIGTERM, half-way through a re-pin)
#       | change_during_up (the default route moved, then the pinned route
#         deleted, while an "up" waits after its pin)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
source "$(dirname "${BASH_SOURCE[0]}")/two_links.sh"
rig_enter "$0" "$@"

rig_take_build_option "$@"
set -- "${RIG_ARGS[@]}"
case_name="${1:?usage: route_test.sh --build DIR CASE}"

route_repins() { grep -c 'Network changed: server route now via' "$RIG_SANDBOX_STATE/log/syslog.log"; }

# Packets the server's WireGuard interface has received from the tunnel;
# keepalives and handshakes never reach it, only the tunnel's IP packets.
route_tunnel_packets() {
  ip -n "$RIG_SERVER" -s -j link show dev wg0 |
    sed -n 's/.*"rx":{[^}]*"packets":\([0-9]*\).*/\1/p'
}

route_ping_through_tunnel() {
  local before
  before="$(route_tunnel_packets)"
  ip netns exec "$RIG_CLIENT" "$RIG_NET" ping 10.66.66.1 >/dev/null || return 1
  (("$(route_tunnel_packets)" > before))
}

route_expect_up() {  # quillmerectl up arguments
  rig_expect_eq "$(rig_up_request "$@")" '{"ok":true,"state":"connected"}' "up $*"
  rig_wait_connected || rig_fail "no handshake"
  rig_expect_eq "$(route_server_gateway)" "$ROUTE_FIRST_GATEWAY" "server route via the first gateway"
  rig_expect_eq "$(route_gateway_file)" "$ROUTE_FIRST_GATEWAY" "gateway file"
  rig_expect_eq "$(stat -c '%a %u' "$RIG_ROOT$ROUTE_GATEWAY_FILE")" "600 0" "gateway file mode"
  rig_wait_for 50 route_monitors_are 1 || rig_fail "monitors: $(route_monitors)"
  rig_step "ok: one route monitor"
}

# A log line that ends with the re-pin's exact text.
route_repin_logged() {  # GATEWAY WAS
  awk -v text="[Quillmere] Network changed: server route now via $1 (was $2)." \
    'substr($0, length($0) - length(text) + 1) == text { found = 1 } END { exit !found }' \
    "$RIG_SANDBOX_STATE/log/syslog.log"
}

# A re-pin from WAS to GATEWAY, within TRIES tenths of a second: the server's
# host route, then the gateway file and last the log line, which the monitor
# writes after the route is in place.
route_expect_repinned() {  # GATEWAY WAS TRIES
  rig_wait_for "$3" route_server_via "$1" ||
    rig_fail "server route: [$(route_server_gateway)], not via $1, after $(($3 / 10)) seconds"
  rig_step "ok: server route via $1"
  rig_wait_for 50 route_repin_logged "$1" "$2" || rig_fail "no re-pin via $1 (was $2) in the log"
  rig_step "ok: the re-pin is logged"
  rig_expect_eq "$(route_gateway_file)" "$1" "gateway file"
}

# The first link goes away and the default route moves to the second.
route_expect_followed() {
  rig_say "first link down, default route through the second"
  rig_run ip -n "$RIG_CLIENT" link set veth-c down
  rig_run ip -n "$RIG_CLIENT" route add default via "$ROUTE_SECOND_GATEWAY"
  route_expect_repinned "$ROUTE_SECOND_GATEWAY" "$ROUTE_FIRST_GATEWAY" 50
  rig_wait_for 25 route_ping_through_tunnel || rig_fail "no ping through the tunnel"
  rig_step "ok: ping 10.66.66.1 through the tunnel"
  rig_expect_match "$(ip netns exec "$RIG_SERVER" wg show wg0 endpoints)" \
    "^${RIG_CLIENT_PUBLIC//+/\\+}	100\.64\.2\.2:" "the server sees the new endpoint"
  rig_expect_match "$("$RIG_CTL" --socket "$RIG_SOCKET" status)" '"state":"connected"' "status"
}

# The route tool refuses to add the server's host route, as when the new
# gateway is not reachable yet; the stand-in's rules file, read at each call.
route_refuse_pinning() {
  rig_set_rules '{"mode": "effect", "rules": [{"tool": "/sbin/route", "match": "prefix",
  "argv": ["-q", "-n", "add", "-inet", "-host"],
  "output": "route: writing to routing socket: Network is unreachable\n", "status": 1, "effect": false}]}'
}
# The route tool waits before it adds the server's host route, until the
# hold file is removed or its caller dies.
route_hold_pinning() {
  rm -f "$RIG_SANDBOX_STATE/standins/held.log"
  echo 0 >"$RIG_SANDBOX_STATE/standins/repin-hold"
  rig_set_rules '{"mode": "effect", "rules": [{"tool": "/sbin/route", "match": "prefix",
  "argv": ["-q", "-n", "add", "-inet", "-host"], "effect": true,
  "hold": "/var/db/quillmere-standins/repin-hold"}]}'
}
route_release_pinning() {
  rm -f "$RIG_SANDBOX_STATE/standins/repin-hold" "$RIG_SANDBOX_STATE/standins/repin-hold.held"
  rig_clear_rules
}
route_refusal_logged() {
  grep -q "Network changed: could not pin the server route via $ROUTE_SECOND_GATEWAY: route failed: route: writing to routing socket: Network is unreachable$" \
    "$RIG_SANDBOX_STATE/log/syslog.log"
}
route_pin_attempts() { grep -c '"add","-inet","-host"' "$RIG_SANDBOX_STATE/standins/calls.log"; }

route_expect_down() {
  rig_expect_eq "$(rig_ctl down)" '{"ok":true,"state":"disconnected"}' "down"
  rig_expect_eq "$(route_server_gateway)" "" "no server route"
  [[ ! -e "$RIG_ROOT$ROUTE_GATEWAY_FILE" ]] || rig_fail "the gateway file is left"
  rig_wait_for 50 route_monitors_are 0 || rig_fail "monitors after down: $(route_monitors)"
  rig_step "ok: no route monitor"
}

# ---------------------------------------------------------------------------

case_gateway_change() {
  rig_expect_eq "$(route_monitors)" 0 "no route monitor before up"
  route_expect_up --kill-switch
  route_expect_followed
  route_expect_down
}

case_gateway_change_restart() {
  route_expect_up --kill-switch
  rig_say "kill -9, then a restart, before the network changes"
  rig_helper_stop KILL
  rig_expect_eq "$RIG_HELPER_STATUS" 137 "exit status after SIGKILL"
  rig_expect_eq "$(route_monitors)" 0 "no route monitor without a helper"
  rig_helper_start
  rig_wait_for 50 route_monitors_are 1 || rig_fail "monitors after the restart: $(route_monitors)"
  rig_step "ok: the restarted helper follows the network"
  route_expect_followed
  route_expect_down
}

case_flapping() {
  route_expect_up
  rig_say "20 default-route changes within 2 seconds, the second gateway last"
  local i gateway
  for ((i = 1; i <= 20; i++)); do
    gateway="$ROUTE_FIRST_GATEWAY"
    ((i % 2 == 0)) && gateway="$ROUTE_SECOND_GATEWAY"
    ip -n "$RIG_CLIENT" route replace default via "$gateway"
    sleep 0.09
  done
  rig_wait_for 50 route_server_via "$ROUTE_SECOND_GATEWAY" ||
    rig_fail "server route: [$(route_server_gateway)]"
  rig_step "ok: the last gateway won"
  # A late reaction would come within one quiet period of the last message.
  sleep 1.5
  rig_expect_eq "$(route_server_gateway)" "$ROUTE_SECOND_GATEWAY" "server route after the burst"
  local repins
  repins="$(route_repins)"
  ((repins >= 1 && repins <= 3)) || rig_fail "re-pins: $repins"
  rig_step "ok: $repins re-pin(s)"
  rig_expect_eq "$(route_gateway_file)" "$ROUTE_SECOND_GATEWAY" "gateway file"
  rig_say "the tunnel program ends without a teardown"
  # shellcheck disable=SC2016
  rig_sandbox /bin/bash -c 'kill -KILL $(/usr/bin/pgrep -f Quillmere/bin/wireguard-go)'
  rig_wait_for 50 route_monitors_are 0 || rig_fail "monitors without a tunnel: $(route_monitors)"
  rig_step "ok: the monitor ended with the tunnel"
}

case_offline() {
  route_expect_up
  local routes calls
  routes="$(ip -n "$RIG_CLIENT" -4 route show | grep -v '^default')"
  rig_say "offline: no default route"
  : >"$RIG_SANDBOX_STATE/standins/calls.log"
  rig_run ip -n "$RIG_CLIENT" route del default
  route_looked() { grep -q '"get","default"' "$RIG_SANDBOX_STATE/standins/calls.log"; }
  rig_wait_for 50 route_looked || rig_fail "the monitor did not look at the network"
  # Whatever the reaction does comes right after its look.
  sleep 0.5
  rig_expect_eq "$(ip -n "$RIG_CLIENT" -4 route show)" "$routes" "routes as they were"
  calls="$(cat "$RIG_SANDBOX_STATE/standins/calls.log")"
  if grep -q '"add"\|"delete"' <<<"$calls"; then rig_fail "route changes while offline: $calls"; fi
  if grep -q 'failed' "$RIG_SANDBOX_STATE/log/syslog.log"; then
    rig_fail "a tool error reached the log: $(cat "$RIG_SANDBOX_STATE/log/syslog.log")"
  fi
  rig_step "ok: nothing changed, nothing logged"
  rig_say "a default route comes back, but the route tool refuses the server's route"
  route_refuse_pinning
  rig_run ip -n "$RIG_CLIENT" route add default via "$ROUTE_SECOND_GATEWAY"
  rig_wait_for 50 route_refusal_logged || rig_fail "no refusal in the log"
  rig_step "ok: the refusal is logged"
  rig_expect_eq "$(route_server_gateway)" "" "no server route"
  rig_expect_eq "$(route_gateway_file)" "$ROUTE_FIRST_GATEWAY" "gateway file as it was"
  rig_say "the next routing message tries again"
  rig_clear_rules
  rig_run ip -n "$RIG_CLIENT" route del default
  rig_run ip -n "$RIG_CLIENT" route add default via "$ROUTE_SECOND_GATEWAY"
  route_expect_repinned "$ROUTE_SECOND_GATEWAY" "$ROUTE_FIRST_GATEWAY" 50
}

# No routing message follows a refused re-pin once the route tool relents:
# only the retry every 30 seconds pins the route, and nothing retries in
# between.
case_retry() {
  route_expect_up
  rig_say "the default route moves to the second gateway; the route tool refuses the server's route"
  route_refuse_pinning
  : >"$RIG_SANDBOX_STATE/standins/calls.log"
  rig_run ip -n "$RIG_CLIENT" route replace default via "$ROUTE_SECOND_GATEWAY"
  rig_wait_for 50 route_refusal_logged || rig_fail "no refusal in the log"
  rig_step "ok: the refusal is logged"
  # The re-pin's own deletion is a routing message; its reaction, within one
  # quiet period, is refused too.
  sleep 3
  local attempts
  attempts="$(route_pin_attempts)"
  ((attempts >= 1 && attempts <= 2)) || rig_fail "refused pin attempts: $attempts"
  rig_step "ok: $attempts refused attempt(s)"
  rig_say "the route tool relents, with no routing message"
  rig_clear_rules
  sleep 2
  rig_expect_eq "$(route_server_gateway)" "" "no server route before the retry"
  rig_expect_eq "$(route_pin_attempts)" "$attempts" "no pin attempt before the retry"
  rig_say "the retry, 30 seconds after the last refusal"
  route_expect_repinned "$ROUTE_SECOND_GATEWAY" "$ROUTE_FIRST_GATEWAY" 350
  rig_expect_eq "$(route_pin_attempts)" "$((attempts + 1))" "pin attempts after the retry"
  route_expect_down
}

# The helper stopped half-way through a re-pin: the server's old host route
# is deleted and the route tool waits to add the new one. After SIGKILL the
# held call dies with the helper and the restarted helper pins the route;
# after SIGTERM the shutdown removes what "down" removes, the gateway file
# too.
case_repin_interrupted() {
  local signal holder
  for signal in KILL TERM; do
    route_expect_up
    rig_say "the default route moves to the second gateway; the re-pin waits at the route tool"
    route_hold_pinning
    rig_run ip -n "$RIG_CLIENT" route replace default via "$ROUTE_SECOND_GATEWAY"
    rig_wait_for 50 rig_holder_pid >/dev/null || rig_fail "the re-pin never reached the route tool"
    holder="$(rig_holder_pid)"
    rig_expect_eq "$(route_server_gateway)" "" "the old server route deleted"
    rig_say "SIG$signal to the helper"
    rig_helper_stop "$signal"
    route_release_pinning
    rig_wait_for 100 rig_sandbox_process_gone "$holder" || rig_fail "the held route call outlived the helper"
    if [[ $signal == KILL ]]; then
      rig_expect_eq "$RIG_HELPER_STATUS" 137 "exit status after SIGKILL"
      rig_expect_eq "$(route_server_gateway)" "" "no server route without a helper"
      rig_expect_eq "$(route_gateway_file)" "$ROUTE_FIRST_GATEWAY" "gateway file as it was"
      rig_helper_start
      route_expect_repinned "$ROUTE_SECOND_GATEWAY" "$ROUTE_FIRST_GATEWAY" 50
      route_expect_down
      rig_run ip -n "$RIG_CLIENT" route replace default via "$ROUTE_FIRST_GATEWAY"
    else
      rig_expect_eq "$RIG_HELPER_STATUS" 0 "exit status after SIGTERM"
      rig_expect_eq "$(route_server_gateway)" "" "no server route"
      [[ ! -e "$RIG_ROOT$ROUTE_GATEWAY_FILE" ]] || rig_fail "the gateway file is left"
      rig_wait_for 50 rig_no_tunnel_program || rig_fail "the tunnel program is left"
      rig_expect_eq "$(route_monitors)" 0 "no route monitor"
      rig_step "ok: the shutdown left nothing of the tunnel"
    fi
  done
}

# A change while an "up" waits after it pinned the server's route, at its
# first half-space route: the default route moves to the second gateway, or
# (second run) the pinned route is deleted. The monitor's listener is open
# from before the bring-up read the gateway, and the monitor compares once
# as it starts: the server's route is pinned through the gateway of the
# moment within 5 seconds of the release.
case_change_during_up() {
  local change expected up
  for change in moved deleted; do
    rig_say "an up waits after its pin; then the $change route"
    rm -f "$RIG_SANDBOX_STATE/standins/held.log"
    echo 0 >"$RIG_SANDBOX_STATE/standins/up-hold"
    rig_set_rules '{"mode": "effect", "rules": [{"tool": "/sbin/route", "match": "prefix",
    "argv": ["-q", "-n", "add", "-inet", "-net"], "effect": true,
    "hold": "/var/db/quillmere-standins/up-hold"}]}'
    rig_up_request >"$RIG_SANDBOX_STATE/up-reply" &
    up=$!
    rig_wait_for 100 rig_holder_pid >/dev/null || rig_fail "the up never reached its half-space routes"
    rig_expect_eq "$(route_server_gateway)" "$ROUTE_FIRST_GATEWAY" "pinned via the first gateway"
    if [[ $change == moved ]]; then
      rig_run ip -n "$RIG_CLIENT" route replace default via "$ROUTE_SECOND_GATEWAY"
      expected="$ROUTE_SECOND_GATEWAY"
    else
      rig_run ip -n "$RIG_CLIENT" route del "$ROUTE_SERVER/32"
      expected="$ROUTE_FIRST_GATEWAY"
    fi
    rig_say "released"
    rm -f "$RIG_SANDBOX_STATE/standins/up-hold.held"
    rig_clear_rules
    wait "$up" || rig_fail "the up request failed"
    rig_expect_eq "$(cat "$RIG_SANDBOX_STATE/up-reply")" '{"ok":true,"state":"connected"}' "up"
    rig_wait_for 50 route_server_via "$expected" ||
      rig_fail "server route: [$(route_server_gateway)], not via $expected, 5 seconds after the up"
    rig_step "ok: server route via $expected"
    rig_wait_for 50 route_gateway_file_is "$expected" || rig_fail "gateway file: $(route_gateway_file)"
    rig_step "ok: gateway file"
    route_expect_down
    rig_run ip -n "$RIG_CLIENT" route replace default via "$ROUTE_FIRST_GATEWAY"
  done
}

declare -F "case_$case_name" >/dev/null || { echo "unknown case: $case_name" >&2; exit 2; }
rig_up
route_two_links
"case_$case_name"
rig_say "PASS: $case_name"
