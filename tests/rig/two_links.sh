# The rig (tests/rig/rig.sh) with a second link between the client and the
# server side, for following network changes:
#
#   client                                   server
#   veth-c  100.64.1.2/24 ------------------ veth-s  100.64.1.1/24
#   veth-c2 100.64.2.2/24 ------------------ veth-s2 100.64.2.1/24
#                                            lo      192.0.2.1/32 (WireGuard)
#
# The server's public address sits on the server's loopback, so it stays
# reachable over either link; the client's default route picks the link.
# Source it after rig.sh; call route_two_links after rig_up.

ROUTE_SERVER=192.0.2.1
ROUTE_FIRST_GATEWAY=100.64.1.1
ROUTE_SECOND_GATEWAY=100.64.2.1
ROUTE_GATEWAY_FILE="$RIG_STATE_DIR/gateway"

# Moves the server's address off the first link and adds the second one.
route_two_links() {
  rig_say "two links: the server's address on its loopback, a gateway on each link"
  rig_run ip -n "$RIG_SERVER" addr del 192.0.2.1/24 dev veth-s
  rig_run ip -n "$RIG_SERVER" addr add "$ROUTE_SERVER/32" dev lo
  rig_run ip -n "$RIG_SERVER" addr add "$ROUTE_FIRST_GATEWAY/24" dev veth-s
  rig_run ip -n "$RIG_CLIENT" addr del 192.0.2.2/24 dev veth-c
  rig_run ip -n "$RIG_CLIENT" addr add 100.64.1.2/24 dev veth-c
  rig_run ip -n "$RIG_CLIENT" link add veth-c2 type veth peer name veth-s2 netns "$RIG_SERVER"
  rig_run ip -n "$RIG_SERVER" addr add "$ROUTE_SECOND_GATEWAY/24" dev veth-s2
  rig_run ip -n "$RIG_CLIENT" addr add 100.64.2.2/24 dev veth-c2
  rig_run ip -n "$RIG_SERVER" link set veth-s2 up
  rig_run ip -n "$RIG_CLIENT" link set veth-c2 up
  rig_run ip -n "$RIG_CLIENT" route add default via "$ROUTE_FIRST_GATEWAY"
  rig_wait_for 100 route_link_ready veth-c2 || rig_fail "veth-c2 has no carrier"
}
route_link_ready() { ! ip -n "$RIG_CLIENT" -o link show dev "$1" | grep -q NO-CARRIER; }

# The gateway of the client's host route to the server, or nothing.
route_server_gateway() {
  ip -n "$RIG_CLIENT" -4 route show "$ROUTE_SERVER/32" | sed -n 's/.* via \([0-9.]*\) .*/\1/p'
}
route_server_via() { [[ "$(route_server_gateway)" == "$1" ]]; }
route_gateway_file() { cat "$RIG_ROOT$ROUTE_GATEWAY_FILE" 2>/dev/null; }
route_gateway_file_is() { [[ "$(route_gateway_file)" == "$1" ]]; }

# Routing listeners of the monitor (netlink route sockets subscribed to the
# link, IPv4 address and IPv4 route groups) in the client's namespace.
route_monitors() {
  awk '$2 == 0 && $4 == "00000051"' "/proc/$RIG_INIT_PID/net/netlink" | wc -l
}
route_monitors_are() { [[ "$(route_monitors)" == "$1" ]]; }

