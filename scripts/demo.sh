#!/bin/bash
# The main job: installs what is missing, builds, brings a real WireGuard
# tunnel up in the test rig (tests/rig/rig.sh) through the production helper,
# and shows it working; then takes everything down again.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/tests/rig/rig.sh"
if [[ -z "${QUILLMERE_RIG_INSIDE:-}" ]]; then
  "$root/scripts/install-deps.sh" || exit 1
  "$root/scripts/build.sh" "$root/build" || exit 1
  [[ -x "$root/build/tests/rig/quillmerectl" ]] ||
    { echo "demo: build/tests/rig/quillmerectl was not built" >&2; exit 1; }
fi
rig_enter "$0" "$@"
RIG_BUILD="$root/build"

# One transcript line per command, as a user would type it in the client
# namespace ("client$") or on the server ("server$").
show() {  # PROMPT DISPLAYED-COMMAND -- COMMAND...
  local prompt="$1" shown="$2"
  shift 3
  printf '\n\033[1m%s %s\033[0m\n' "$prompt" "$shown"
  "$@"
}
in_client() { "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- "$@"; }

rig_up
echo
echo "The rig is up: a WireGuard server at 192.0.2.1:$RIG_PORT in its own network namespace,"
echo "and the production helper in a sandbox in the client namespace (rig steps: see tests/rig/rig.sh)."

ctl="$RIG_CTL"
show client\$ "quillmerectl status" -- in_client "$ctl" status
show client\$ "quillmerectl up --key <fresh key> --address $RIG_ADDRESS --kill-switch" -- \
  in_client "$ctl" up --key "$RIG_CLIENT_KEY" --address "$RIG_ADDRESS" --kill-switch
rig_wait_connected || echo "(no handshake yet)"
show client\$ "quillmerectl status" -- in_client "$ctl" status
show server\$ "wg show wg0 latest-handshakes" -- ip netns exec "$RIG_SERVER" wg show wg0 latest-handshakes
show client\$ "ping 10.66.66.1    # through the tunnel" -- in_client "$RIG_NET" ping 10.66.66.1
show client\$ "dns-query quillmere.test    # resolv.conf now names the tunnel's resolvers" -- \
  in_client "$RIG_NET" dns-query quillmere.test
show server\$ "cat dns.log" -- cat "$RIG_DIR/dns.log"
show client\$ "ping 192.0.2.1     # outside the tunnel: the kill switch drops it" -- \
  in_client "$RIG_NET" ping 192.0.2.1
show client\$ "quillmerectl down" -- in_client "$ctl" down
show client\$ "quillmerectl status" -- in_client "$ctl" status
show client\$ "ping 192.0.2.1     # the kill switch is gone" -- in_client "$RIG_NET" ping 192.0.2.1
echo
rig_down 2>/dev/null
echo "Done: the rig is down."
