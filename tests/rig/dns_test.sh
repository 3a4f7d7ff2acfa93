#!/bin/bash
# The DNS override kept while the tunnel is up, over the rig
# (tests/rig/rig.sh): services that the system adds or enables, and
# programs that change a service's servers, met as a user would meet them,
# through the networksetup stand-in's service database.
#   tests/rig/dns_test.sh --build DIR CASE
# CASE: added (a service added and one enabled while up: both on the
#         tunnel's servers within 6 s; "down" gives every service its own)
#       | changed (another program sets a service's servers: back within 6 s)
#       | fight (another program sets them every second for a minute: at most
#         6 re-applications in that minute and one log line; back once it
#         stops)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_enter "$0" "$@"

rig_case_arguments dns_test.sh "$@"

readonly tunnel_servers="${RIG_RESOLVERS[0]} ${RIG_RESOLVERS[1]}"
readonly within=6  # seconds from a change to the tunnel's servers again
readonly hold_line="[Quillmere] DNS of Ethernet keeps being changed by another program; holding it every 30 s."

networksetup() {
  "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/sbin/networksetup "$@"
}
# A service's servers on one line, as the system reads them.
servers_of() { networksetup -getdnsservers "$1" | tr '\n' ' ' | sed 's/ $//'; }
on_tunnel_servers() { [[ "$(servers_of "$1")" == "$tunnel_servers" ]]; }

# Waits until SERVICE is on the tunnel's servers, at most $within seconds
# after STARTED (date +%s%N), and says how long it took.
expect_back() {  # SERVICE STARTED WHAT
  local deadline=$(($2 + within * 1000000000))
  while (($(date +%s%N) < deadline)); do
    if on_tunnel_servers "$1"; then
      rig_step "ok: $3: $1 on the tunnel's servers after $((($(date +%s%N) - $2) / 1000000)) ms"
      return 0
    fi
    sleep 0.1
  done
  rig_fail "$3: $1 has [$(servers_of "$1")], not the tunnel's servers, $within s later"
}

expect_up() {
  rig_expect_eq "$(rig_up_request)" '{"ok":true,"state":"connected"}' "up"
  rig_expect_eq "$(servers_of Ethernet)" "$tunnel_servers" "Ethernet on the tunnel's servers"
}

expect_down() {
  rig_expect_eq "$(rig_ctl down)" '{"ok":true,"state":"disconnected"}' "down"
  [[ ! -e "$RIG_ROOT$RIG_STATE_DIR/dns-backup.json" ]] || rig_fail "the DNS backup stays after down"
}

case_added() {
  rig_say "Wi-Fi with a server of its own, disabled before the up"
  networksetup -setdnsservers Wi-Fi 192.0.2.1
  networksetup -setnetworkserviceenabled Wi-Fi off
  expect_up
  rig_say "the system adds iPhone USB and the user enables Wi-Fi"
  local started
  started="$(date +%s%N)"
  networksetup -createnetworkservice "iPhone USB" "iPhone USB"
  networksetup -setnetworkserviceenabled Wi-Fi on
  expect_back "iPhone USB" "$started" "added"
  expect_back Wi-Fi "$started" "enabled"
  expect_down
  rig_expect_eq "$(servers_of Ethernet)" 198.51.100.53 "Ethernet's own server back"
  rig_expect_eq "$(servers_of Wi-Fi)" 192.0.2.1 "Wi-Fi's own server back"
  rig_expect_eq "$(servers_of "iPhone USB")" "There aren't any DNS Servers set on iPhone USB." \
    "iPhone USB without servers again"
  rig_expect_eq "$(cat "$RIG_SANDBOX_STATE/etc/resolv.conf")" "nameserver 198.51.100.53" "resolv.conf"
}

case_changed() {
  expect_up
  rig_say "another program sets Ethernet's servers"
  local started
  started="$(date +%s%N)"
  networksetup -setdnsservers Ethernet 9.9.9.9
  expect_back Ethernet "$started" "changed"
  expect_down
  rig_expect_eq "$(servers_of Ethernet)" 198.51.100.53 "Ethernet's own server back"
}

# The helper's re-applications on Ethernet in its call log: the looks (each
# begins with the listing, which nothing else here asks for) in which it set
# the tunnel's servers there, a write's second try counted with its first.
reapplications() {  # CALLS_LOG
  awk -v set="[\"/usr/sbin/networksetup\",\"-setdnsservers\",\"Ethernet\",\"${RIG_RESOLVERS[0]}\",\"${RIG_RESOLVERS[1]}\"]" '
    /"-listallnetworkservices"/ { look++ }
    index($0, set) == 1 && !(look in counted) { counted[look] = 1; n++ }
    END { print n + 0 }' "$1"
}
hold_lines() { grep -cF "$hold_line" "$RIG_SANDBOX_STATE/log/syslog.log"; }

# Another program that sets Ethernet's servers about every second.
fighter() {
  while :; do
    networksetup -setdnsservers Ethernet 9.9.9.9
    sleep 1
  done
}

case_fight() {
  expect_up
  rig_say "another program sets Ethernet's servers every second for a minute"
  : >"$RIG_SANDBOX_STATE/standins/calls.log"
  local started pid
  started="$(date +%s%N)"
  fighter >/dev/null 2>&1 &
  pid=$!
  RIG_EXTRA_PIDS+=("$pid")
  # The fight's first minute, less what the copy may take.
  sleep "$(((started + 59500000000 - $(date +%s%N)) / 1000000))e-3"
  cp "$RIG_SANDBOX_STATE/standins/calls.log" "$RIG_DIR/fight-calls.log"
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
  local count
  count="$(reapplications "$RIG_DIR/fight-calls.log")"
  rig_step "re-applications in the fight's first minute: $count"
  ((count >= 1 && count <= 6)) || rig_fail "$count re-applications in the fight's first minute"
  rig_expect_eq "$(hold_lines)" 1 "one log line for the fight"
  rig_say "the program stops: held, Ethernet is back at the hold's next re-application"
  local deadline=$((SECONDS + 40))
  until on_tunnel_servers Ethernet; do
    ((SECONDS < deadline)) || rig_fail "Ethernet not back 40 s after the fight: [$(servers_of Ethernet)]"
    sleep 0.5
  done
  rig_step "ok: Ethernet back"
  rig_expect_eq "$(hold_lines)" 1 "still one log line"
  expect_down
  rig_expect_eq "$(servers_of Ethernet)" 198.51.100.53 "Ethernet's own server back"
}

declare -F "case_$RIG_CASE" >/dev/null || { echo "unknown case: $RIG_CASE" >&2; exit 2; }
rig_up
"case_$RIG_CASE"
rig_say "PASS: $RIG_CASE"
