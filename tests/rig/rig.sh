#!/bin/bash
# The Quillmere end-to-end rig: a real WireGuard server and the production
# helper, each in a network namespace of its own, joined by a veth pair.
#
#   +---------------------------------------+        +--------------------------------------+
#   | $RIG_CLIENT                           |        | $RIG_SERVER                          |
#   |  bubblewrap sandbox (effect stand-ins)|        |  /usr/bin/wireguard-go wg0           |
#   |   helper -> wireguard-go utunN        |        |   10.66.66.1/24  fd42:42:42::1/64    |
#   |   10.66.66.2/32  fd42:42:42::2/128    |        |   10.66.66.53..58: rignet dns-serve  |
#   |                                       |  veth  |   listen port 63685                  |
#   |  veth-c 192.0.2.2/24 -----------------+--------+- veth-s 192.0.2.1/24                 |
#   |  default via 192.0.2.1                |        |                                      |
#   |  224.0.0.0/4 dev veth-c (multicast)   |        |                                      |
#   +---------------------------------------+        +--------------------------------------+
#
# Everything runs in a private mount namespace with a tmpfs on /run, so the
# namespace files and wireguard-go's sockets never reach the host's /run.
# Every step prints itself; every exit path cleans up; every process the rig
# starts is ended by its PID.
#
# Usage
#   tests/rig/rig.sh [--build DIR] shell      rig up, a shell in the client sandbox
#                                             with quillmerectl on PATH, rig down
#   tests/rig/rig.sh [--build DIR] run CMD..  rig up, CMD on the host side with the
#                                             rig's variables exported, rig down
# As a library: `source tests/rig/rig.sh; rig_enter "$0" "$@"` re-executes the
# caller in the private mount namespace; then rig_up, the rig_* checks, and
# rig_down (also run by the EXIT trap).
#
# The client's sandbox root is $RIG_ROOT (/proc/INIT/root): the control socket
# is $RIG_ROOT/var/run/quillmere.sock and the state directory
# "$RIG_ROOT/Library/Application Support/Quillmere".

RIG_SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
RIG_SANDBOX="$RIG_SOURCE/scripts/sandbox"
RIG_CLIENT=rig-client
RIG_SERVER=rig-server
RIG_PORT=63685
RIG_RESOLVERS=(10.66.66.53 10.66.66.54 10.66.66.55 10.66.66.56 10.66.66.57 10.66.66.58)
RIG_ADDRESS="10.66.66.2/32,fd42:42:42::2/128"
RIG_HELPER=/Applications/Quillmere.app/Contents/MacOS/helper
RIG_STATE_DIR="/Library/Application Support/Quillmere"
RIG_BUILD="${RIG_BUILD:-$RIG_SOURCE/build}"

# --- printing -----------------------------------------------------------------

rig_say() { printf '\033[1;32m[+]\033[0m %s\n' "$*" >&2; }
rig_step() { printf '\033[2m[rig] %s\033[0m\n' "$*" >&2; }
rig_fail() {
  printf '\033[1;31m[FAIL]\033[0m %s\n' "$*" >&2
  rig_dump_logs
  exit 1
}

# Runs a command, printing it first.
rig_run() {
  rig_step "$*"
  "$@"
}
rig_server() { rig_run ip netns exec "$RIG_SERVER" "$@"; }
rig_client() { rig_run ip netns exec "$RIG_CLIENT" "$@"; }
# Inside the client's sandbox.
rig_sandbox() { rig_run "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- "$@"; }

rig_dump_logs() {
  local log
  for log in helper.log server-wg.log dns.log; do
    [[ -s "$RIG_DIR/$log" ]] || continue
    echo "--- $log" >&2
    tail -n 30 "$RIG_DIR/$log" >&2
  done
  if [[ -n "${RIG_SANDBOX_STATE:-}" && -s "$RIG_SANDBOX_STATE/standins/calls.log" ]]; then
    echo "--- stand-in calls" >&2
    tail -n 40 "$RIG_SANDBOX_STATE/standins/calls.log" >&2
  fi
}

# --- the private mount namespace ------------------------------------------------

# Re-executes SCRIPT ARGS in a private mount namespace with its own /run;
# returns once already inside.
rig_enter() {
  local script="$1"
  shift
  if [[ "${QUILLMERE_RIG_INSIDE:-}" != "$$" ]]; then
    [[ $EUID -eq 0 ]] || { echo "the rig needs root" >&2; exit 2; }
    exec unshare --mount --propagation private -- /bin/bash -c \
      'export QUILLMERE_RIG_INSIDE=$$; mount -t tmpfs rig-run /run && exec /bin/bash "$0" "$@"' \
      "$script" "$@"
  fi
}

# The scripts' common prologue: a leading --build DIR sets RIG_BUILD; the
# other arguments are left in RIG_ARGS (set -- "${RIG_ARGS[@]}").
rig_take_build_option() {
  while (($#)); do
    case "$1" in
      --build) RIG_BUILD="$2"; shift 2 ;;
      *) break ;;
    esac
  done
  RIG_ARGS=("$@")
}

# A case script's arguments, "--build DIR CASE": sets RIG_BUILD and
# RIG_CASE; without a case, prints the usage and exits.
rig_case_arguments() {  # SCRIPT_NAME ARGUMENT...
  local script="$1"
  shift
  rig_take_build_option "$@"
  RIG_CASE="${RIG_ARGS[0]:?usage: $script --build DIR CASE}"
}

# --- bring-up and teardown ------------------------------------------------------

rig_wait_for() {  # TRIES COMMAND...: polls every 0.1 s
  local tries="$1" i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

rig_up() {
  [[ -x "$RIG_BUILD/Quillmere.app/Contents/MacOS/helper" ]] || rig_fail "no helper in $RIG_BUILD"
  [[ -x "$RIG_BUILD/tests/rig/quillmerectl" ]] || rig_fail "no quillmerectl in $RIG_BUILD"
  RIG_BUILD="$(cd "$RIG_BUILD" && pwd)"
  RIG_CTL="$RIG_BUILD/tests/rig/quillmerectl"
  RIG_NET="$RIG_BUILD/tests/rig/quillmere-rignet"
  RIG_DIR="$(mktemp -d /tmp/quillmere-rig.XXXXXX)"
  export RIG_BUILD RIG_CTL RIG_NET RIG_DIR
  trap rig_down EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT

  rig_say "network namespaces $RIG_SERVER and $RIG_CLIENT, joined by a veth pair"
  rig_run ip netns add "$RIG_SERVER"
  rig_run ip netns add "$RIG_CLIENT"
  rig_run ip -n "$RIG_SERVER" link set lo up
  rig_run ip -n "$RIG_CLIENT" link set lo up
  rig_run ip -n "$RIG_CLIENT" link add veth-c type veth peer name veth-s netns "$RIG_SERVER"
  rig_run ip -n "$RIG_SERVER" addr add 192.0.2.1/24 dev veth-s
  rig_run ip -n "$RIG_CLIENT" addr add 192.0.2.2/24 dev veth-c
  rig_run ip -n "$RIG_SERVER" link set veth-s up
  rig_run ip -n "$RIG_CLIENT" link set veth-c up
  rig_run ip -n "$RIG_CLIENT" route add default via 192.0.2.1
  # Multicast stays on the link, as on a Mac, whose routing table holds
  # 224.0.0/4 on the primary interface (netstat -rn): more specific than
  # the tunnel's half routes, so mDNS and SSDP never go into the tunnel.
  rig_run ip -n "$RIG_CLIENT" route add 224.0.0.0/4 dev veth-c
  # The snapshots compare the client's links and addresses, so the kernel
  # must be done bringing the veth up: carrier, and the IPv6 link-local
  # address past duplicate-address detection.
  local settle
  for ((settle = 0; settle < 100; settle++)); do
    if ! ip -n "$RIG_CLIENT" -o link show dev veth-c | grep -q NO-CARRIER &&
      ip -n "$RIG_CLIENT" -6 -o addr show dev veth-c scope link | grep -q fe80 &&
      ! ip -n "$RIG_CLIENT" -6 -o addr show dev veth-c | grep -q tentative; then
      break
    fi
    sleep 0.1
  done

  rig_say "WireGuard server: Debian's wireguard-go with the development deployment's keys"
  local psk
  psk="$(sed -n 's/.*"presharedKey": *"\([^"]*\)".*/\1/p' "$RIG_SOURCE/deployment/development.json")"
  (umask 077 && echo "$psk" >"$RIG_DIR/psk" && wg genkey >"$RIG_DIR/client.key")
  RIG_CLIENT_KEY="$(<"$RIG_DIR/client.key")"
  RIG_CLIENT_PUBLIC="$(wg pubkey <"$RIG_DIR/client.key")"
  export RIG_CLIENT_KEY RIG_CLIENT_PUBLIC
  rig_step "ip netns exec $RIG_SERVER env WG_PROCESS_FOREGROUND=1 wireguard-go wg0 &"
  # Foreground: with 0 wireguard-go forks and re-executes itself for ever.
  ip netns exec "$RIG_SERVER" /usr/bin/env WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go wg0 \
    </dev/null >>"$RIG_DIR/server-wg.log" 2>&1 &
  RIG_SERVER_WG_PID=$!
  rig_wait_for 50 test -S /run/wireguard/wg0.sock || rig_fail "the server's wireguard-go did not start"
  rig_server wg set wg0 private-key "$RIG_SOURCE/deployment/development-server.key" \
    listen-port "$RIG_PORT" peer "$RIG_CLIENT_PUBLIC" preshared-key "$RIG_DIR/psk" \
    allowed-ips 10.66.66.2/32,fd42:42:42::2/128
  rig_run ip -n "$RIG_SERVER" addr add 10.66.66.1/24 dev wg0
  rig_run ip -n "$RIG_SERVER" addr add fd42:42:42::1/64 dev wg0
  local resolver
  for resolver in "${RIG_RESOLVERS[@]}"; do
    rig_run ip -n "$RIG_SERVER" addr add "$resolver/32" dev wg0
  done
  rig_run ip -n "$RIG_SERVER" link set wg0 up

  rig_say "DNS responder on the tunnel side at ${RIG_RESOLVERS[*]}"
  : >"$RIG_DIR/dns.log"
  rig_step "ip netns exec $RIG_SERVER rignet dns-serve dns.log ${RIG_RESOLVERS[*]} &"
  ip netns exec "$RIG_SERVER" "$RIG_NET" dns-serve "$RIG_DIR/dns.log" "${RIG_RESOLVERS[@]}" \
    </dev/null >"$RIG_DIR/dns.out" 2>&1 &
  RIG_DNS_PID=$!
  rig_wait_for 50 grep -q listening "$RIG_DIR/dns.out" || rig_fail "the DNS responder did not start"

  rig_sandbox_start
  rig_helper_start
}

# The client's sandbox, with effect-mode stand-ins and two network services
# whose DNS the helper overrides.
rig_sandbox_start() {
  rig_say "client sandbox in $RIG_CLIENT with effect-mode stand-ins"
  local line
  line="$(rig_run "$RIG_SANDBOX" start --build "$RIG_BUILD" --netns "$RIG_CLIENT" --standins effect)" ||
    rig_fail "the sandbox did not start"
  RIG_INIT_PID="${line%% *}"
  RIG_SANDBOX_STATE="${line#* }"
  RIG_ROOT="/proc/$RIG_INIT_PID/root"
  RIG_SOCKET="$RIG_ROOT/var/run/quillmere.sock"
  export RIG_INIT_PID RIG_SANDBOX_STATE RIG_ROOT RIG_SOCKET
  rig_seed_services <<'JSON'
{
  "services": [
    {
      "name": "Ethernet",
      "enabled": true,
      "dns": [
        "198.51.100.53"
      ]
    },
    {
      "name": "Wi-Fi",
      "enabled": true,
      "dns": []
    }
  ]
}
JSON
}

# Replaces the network services of the networksetup stand-in with the JSON
# on standard input (the stand-in's own byte format).
rig_seed_services() {
  cat >"$RIG_SANDBOX_STATE/standins/networksetup.json"
}

rig_sandbox_stop() {
  [[ -n "${RIG_SANDBOX_STATE:-}" ]] || return 0
  rig_run "$RIG_SANDBOX" stop --state "$RIG_SANDBOX_STATE" || true
  RIG_SANDBOX_STATE=""
}

# A listening socket bound at the control socket's path, seen from the
# sandbox's network namespace (a crashed helper's file does not count).
rig_socket_listening() {
  awk '$NF == "/var/run/quillmere.sock" && $4 == "00010000" { found = 1 } END { exit !found }' \
    "/proc/$RIG_INIT_PID/net/unix" 2>/dev/null
}

# Starts the production helper in the sandbox; RIG_HELPER_PID is its PID
# as the host sees it, RIG_HELPER_WAITER the nsenter that reports its status.
# RIG_HELPER_ENV (NAME=VALUE words, none by default) is added to its
# environment, for the benchmarks' opt-in records.
#
# With RIG_LAUNCHD=1 the helper runs as launchd runs it on a Mac, under the
# launchd stand-in (standins/launchd), with the daemon list's ExitTimeOut:
# it leads a process group, and after it dies its group gets SIGTERM and it
# starts again at once (the rig does not wait out launchd's throttle). Then
# RIG_HELPER_WAITER reports the stand-in's status, which is the helper's
# when the job is stopped; a SIGKILL of the helper leaves the stand-in
# running, and the next rig_helper_start waits for the helper it started.
rig_helper_start() {
  local launch=("$RIG_HELPER")
  [[ -n "${RIG_HELPER_ENV:-}" ]] && launch=(/usr/bin/env $RIG_HELPER_ENV "$RIG_HELPER")
  if [[ -n "${RIG_LAUNCHD:-}" ]]; then
    rig_launchd_start "${launch[@]}"
    return
  fi
  rig_say "production helper in the sandbox"
  rig_step "scripts/sandbox exec -- ${launch[*]} &"
  "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- "${launch[@]}" </dev/null \
    >>"$RIG_DIR/helper.log" 2>&1 &
  RIG_HELPER_WAITER=$!
  rig_wait_for 100 rig_socket_listening || rig_fail "the helper did not listen on its socket"
  RIG_HELPER_PID="$(cat "/proc/$RIG_HELPER_WAITER/task/$RIG_HELPER_WAITER/children")"
  RIG_HELPER_PID="${RIG_HELPER_PID// /}"
  [[ -n "$RIG_HELPER_PID" ]] || rig_fail "cannot find the helper's PID"
  export RIG_HELPER_PID
}

# The daemon list's ExitTimeOut, in seconds.
rig_exit_timeout() {
  sed -n '/<key>ExitTimeOut<\/key>/{n;s/.*<integer>\([0-9]*\)<\/integer>.*/\1/p}' \
    "$RIG_SOURCE/register/fixtures/com.quillmere.daemon.plist"
}

# The child of PID that runs a program whose path ends in SUFFIX (not a
# zombie), as the host sees it.
rig_child_running() {  # PID SUFFIX
  local pid
  for pid in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == *"$2" ]] && echo "$pid" && return 0
  done
  return 1
}
# The helper the launchd stand-in runs now.
rig_launchd_job() { rig_child_running "$RIG_LAUNCHD_PID" /Contents/MacOS/helper; }
rig_launchd_job_listening() { rig_launchd_job >/dev/null && rig_socket_listening; }

rig_launchd_start() {  # PROGRAM [ARGUMENT...]
  if [[ -z "${RIG_HELPER_WAITER:-}" ]]; then
    local launchd=("$RIG_BUILD/standins/quillmere-launchd" --exit-timeout "$(rig_exit_timeout)"
      --throttle-interval 0 -- "$@")
    rig_say "production helper in the sandbox, under the launchd stand-in"
    rig_step "scripts/sandbox exec -- ${launchd[*]} &"
    "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- "${launchd[@]}" </dev/null \
      >>"$RIG_DIR/helper.log" 2>&1 &
    RIG_HELPER_WAITER=$!
    rig_wait_for 50 rig_child_running "$RIG_HELPER_WAITER" /quillmere-launchd >/dev/null ||
      rig_fail "the launchd stand-in did not start"
    RIG_LAUNCHD_PID="$(rig_child_running "$RIG_HELPER_WAITER" /quillmere-launchd)"
    export RIG_LAUNCHD_PID
  else
    rig_say "the helper that launchd started again"
  fi
  rig_wait_for 100 rig_launchd_job_listening || rig_fail "the helper did not listen on its socket"
  RIG_HELPER_PID="$(rig_launchd_job)"
  export RIG_HELPER_PID
}

# Signals the helper and sets RIG_HELPER_STATUS to its exit status (128+N
# for signal N). Not in a subshell: only this shell can wait for it. Under
# the launchd stand-in, SIGKILL kills the helper alone (launchd starts it
# again) and any other signal stops the job through the stand-in.
rig_helper_stop() {  # SIGNAL
  [[ -n "${RIG_HELPER_WAITER:-}" ]] || return 0
  if [[ -n "${RIG_LAUNCHD:-}" && $1 == KILL && -n "${RIG_HELPER_PID:-}" ]]; then
    rig_step "kill -KILL $RIG_HELPER_PID (helper, under launchd)"
    kill -KILL "$RIG_HELPER_PID" 2>/dev/null || true
    rig_wait_for 100 test ! -e "/proc/$RIG_HELPER_PID" || rig_fail "the launchd stand-in did not reap the helper"
    RIG_HELPER_PID=""
    RIG_HELPER_STATUS=137
    return
  fi
  local target="${RIG_HELPER_PID:-}"
  [[ -n "${RIG_LAUNCHD:-}" ]] && target="${RIG_LAUNCHD_PID:-}"
  rig_step "kill -$1 $target (helper${RIG_LAUNCHD:+, through the launchd stand-in})"
  kill "-$1" "$target" 2>/dev/null || true
  local status=0
  wait "$RIG_HELPER_WAITER" || status=$?
  RIG_HELPER_WAITER=""
  RIG_HELPER_PID=""
  RIG_LAUNCHD_PID=""
  RIG_HELPER_STATUS="$status"
}

rig_down() {
  trap - EXIT TERM INT
  set +e
  [[ -n "${RIG_DIR:-}" ]] || return 0
  rig_say "rig down"
  [[ -n "${RIG_HELPER_WAITER:-}" ]] && rig_helper_stop TERM
  rig_sandbox_stop
  local pid
  for pid in "${RIG_DNS_PID:-}" "${RIG_SERVER_WG_PID:-}" "${RIG_EXTRA_PIDS[@]}"; do
    [[ -n "$pid" ]] || continue
    rig_step "kill $pid"
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns pids "$RIG_CLIENT" 2>/dev/null | grep -q . && rig_step "left in $RIG_CLIENT: $(ip netns pids "$RIG_CLIENT")"
  rig_run ip netns del "$RIG_CLIENT" 2>/dev/null
  rig_run ip netns del "$RIG_SERVER" 2>/dev/null
  rm -rf -- "$RIG_DIR"
  RIG_DIR=""
}
RIG_EXTRA_PIDS=()

# --- requests ----------------------------------------------------------------------

# quillmerectl against the helper's socket, from the host. Prints the reply;
# a helper that keeps the connection open (or a child that inherited it)
# makes this time out.
rig_ctl() {
  rig_step "quillmerectl $*"
  timeout 60 "$RIG_CTL" --socket "$RIG_SOCKET" "$@"
}

rig_up_request() {  # [--kill-switch] [--dns NAME]
  rig_ctl up --key "$RIG_CLIENT_KEY" --address "$RIG_ADDRESS" "$@"
}

# --- observations ----------------------------------------------------------------------

# The status reply's first five members ("ok", "state", "killSwitch",
# "lockdown", "allowLan"),
# without the tunnel's figures and the last error that follow them.
rig_status_head() {
  sed -E 's/^(\{"ok":true,"state":"[a-z]+","killSwitch":(true|false),"lockdown":(true|false),"allowLan":(true|false)),.*$/\1}/'
}

# Polls status until it reports a completed handshake.
rig_wait_connected() {
  local i reply
  for ((i = 0; i < 40; i++)); do
    reply="$("$RIG_CTL" --socket "$RIG_SOCKET" status)"
    [[ "$reply" == *'"state":"connected"'* ]] && return 0
    sleep 0.25
  done
  return 1
}

# The stand-ins' rules (standins/rules.h), read at each call, so replaced
# whole.
rig_set_rules() {  # JSON
  printf '%s\n' "$1" >"$RIG_SANDBOX_STATE/standins/rules.json.new"
  mv "$RIG_SANDBOX_STATE/standins/rules.json.new" "$RIG_SANDBOX_STATE/standins/rules.json"
}
rig_clear_rules() { rig_set_rules '{"mode": "effect", "rules": []}'; }

# The PID, as the sandbox sees it, of the stand-in call that waits at a hold
# (standins/hold.h), once it waits.
rig_holder_pid() {
  local line
  line="$(head -n 1 "$RIG_SANDBOX_STATE/standins/held.log" 2>/dev/null)"
  [[ $line =~ ^\[([0-9]+), ]] && echo "${BASH_REMATCH[1]}"
}
# A process of the sandbox (bubblewrap's init reaps them), or one of ours.
rig_sandbox_process_gone() { [[ ! -e "$RIG_ROOT/proc/$1" ]]; }

rig_recorded_interface() { cat "$RIG_ROOT$RIG_STATE_DIR/interface" 2>/dev/null; }

# Number of tunnel programs running in the sandbox.
rig_tunnel_programs() {
  "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/bin/pgrep -c -f "Quillmere/bin/wireguard-go"
}
rig_no_tunnel_program() { [[ "$(rig_tunnel_programs)" == 0 ]]; }

# Everything the helper may change, in a comparable form: interfaces,
# addresses and routes of the client namespace, its nftables ruleset, the DNS
# database and resolv.conf, the files of the state directory (the provisioned
# copy stays for good, so it is left out, and so is the record of the last
# failure, which a refused request leaves by design), the tunnel programs.
rig_snapshot() {
  echo "# links"
  ip -n "$RIG_CLIENT" -o link show | sed 's/^[0-9]*: //; s/ state [A-Z]*//; s/ qlen [0-9]*//' |
    awk '{print $1, $2}'
  echo "# addresses"
  ip -n "$RIG_CLIENT" -o addr show | awk '{print $2, $3, $4}'
  echo "# routes"
  ip -n "$RIG_CLIENT" -4 route show
  ip -n "$RIG_CLIENT" -6 route show
  echo "# nftables"
  ip netns exec "$RIG_CLIENT" nft list ruleset
  echo "# networksetup"
  cat "$RIG_SANDBOX_STATE/standins/networksetup.json"
  echo "# resolv.conf"
  cat "$RIG_SANDBOX_STATE/etc/resolv.conf"
  echo "# state files but the provisioned copy and its folders, and the last error"
  (cd "$RIG_ROOT/Library" 2>/dev/null && find . | sort |
    grep -Ev '^\.(/Application Support(/Quillmere(/bin(/wireguard-go)?)?)?)?$' |
    grep -vx './Application Support/Quillmere/last-error')
  echo "# tunnel programs"
  rig_tunnel_programs
}

# Waits until SNAPSHOT (a function, rig_snapshot unless given) prints FILE
# (the tunnel program ends after the reply, and its interface with it); else
# leaves the difference in $RIG_DIR/difference and fails. A snapshot takes
# a while on a busy machine, so the wait ends after 50 tries or 10 seconds.
rig_snapshot_settles() {  # FILE [SNAPSHOT]
  local i snapshot="${2:-rig_snapshot}" deadline=$((SECONDS + 10))
  for ((i = 0; i < 50 && SECONDS < deadline; i++)); do
    "$snapshot" >"$RIG_DIR/now" 2>&1
    cmp -s "$1" "$RIG_DIR/now" && return 0
    sleep 0.1
  done
  diff -u "$1" "$RIG_DIR/now" >"$RIG_DIR/difference"
  return 1
}

rig_expect_snapshot() {  # FILE WHAT
  rig_snapshot_settles "$1" && return 0
  cat "$RIG_DIR/difference" >&2
  rig_fail "$2: the system differs from before"
}

# --- assertions ---------------------------------------------------------------------

rig_expect_eq() {  # ACTUAL EXPECTED WHAT
  [[ "$1" == "$2" ]] || rig_fail "$3: expected [$2], got [$1]"
  rig_step "ok: $3"
}
rig_expect_match() {  # TEXT PATTERN WHAT (grep -E over lines)
  grep -Eq -- "$2" <<<"$1" || rig_fail "$3: no line matches [$2] in:
$1"
  rig_step "ok: $3"
}

# --- command line ----------------------------------------------------------------------

rig_main() {
  rig_take_build_option "$@"
  set -- "${RIG_ARGS[@]}"
  case "${1:-}" in
    shell)
      rig_up
      rig_say "a shell in the client sandbox; try: quillmerectl status"
      rig_say "up: quillmerectl up --key $RIG_CLIENT_KEY --address $RIG_ADDRESS --kill-switch"
      rig_say "probes: quillmere-rignet ping 10.66.66.1 | dns-query example.test | tcp 192.0.2.1 22"
      "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/bin/env \
        "PATH=$RIG_BUILD/tests/rig:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
        "PS1=quillmere-sandbox# " /bin/bash --norc -i || true
      ;;
    run)
      shift
      (($#)) || { echo "run needs a command" >&2; exit 2; }
      rig_up
      local status=0
      "$@" || status=$?
      exit "$status"
      ;;
    *)
      sed -n '2,/^# "\$RIG_ROOT/{s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}" >&2
      exit 2
      ;;
  esac
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -uo pipefail
  rig_enter "$0" "$@"
  rig_main "$@"
fi
