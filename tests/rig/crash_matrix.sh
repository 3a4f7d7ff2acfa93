#!/bin/bash
# The crash matrix: the helper stopped at each tool run and each wait of a
# bring-up with the kill switch, one step at a time, in the rig of
# tests/rig/rig.sh:
#
#   +---------------------------------------+        +--------------------------+
#   | rig-client                            |        | rig-server               |
#   |  sandbox: helper --(held step)--> ... |  veth  |  wireguard-go wg0        |
#   |  veth-c 192.0.2.2/24 -----------------+--------+- veth-s 192.0.2.1/24     |
#   +---------------------------------------+        +--------------------------+
#
# A reference "up --kill-switch" lists the steps: every tool run from the
# stand-ins' call log, and the tunnel program's start and the helper's two
# waits for it (its tun-name file, its UAPI socket), put before the first
# tool run that names the tunnel's interface. For each step a stand-in hold
# (standins/hold.h; the nth of equal tool runs when one repeats) stops the
# bring-up just before the step acts, then:
#
#   KILL  the helper gets SIGKILL; the held call dies with it, as launchd ends
#         a dead daemon's process group (the helper runs under the launchd
#         stand-in, which does so and starts it again); a tunnel program,
#         in a session of its own, lives on, and the restarted helper's
#         recovery ends one that never finished. "status" must tell the truth:
#         "connected" only when a tunnel program runs, its interface has
#         10.66.66.2 and its last handshake is at most 180 s old; "killSwitch"
#         true exactly when the kill switch's ruleset file exists and pf (the
#         stand-in's table) enforces that ruleset. Then "down".
#   RESTART  as KILL, then the restart alone, with no "down": the helper
#         either keeps a whole tunnel ("status" says connected and the kill
#         switch armed, and the tunnel program, its address, its routes and
#         the tunnel's resolvers are all there) or leaves nothing, as below,
#         but a kill switch that the user's last word asked for: that one
#         stays armed (status says what pf enforces) until a "down", after
#         which nothing may be left. A held step never lets the bring-up
#         finish, so here it must never keep a tunnel. Then "down", for the
#         next step.
#   TERM  the job is stopped as launchd stops it: the helper gets SIGTERM
#         and must exit with status 0 within 15 s (SIGKILL would come after
#         the daemon list's ExitTimeOut), removing its socket; its shutdown
#         alone must do what "down" does.
#
# Either way nothing may be left: no tunnel program or other process, no
# utun interface, no tunnel control socket; addresses, routes, the DNS
# database, resolv.conf, nftables and the pf stand-in's main ruleset exactly
# as before the "up", no pf reference held; no file under /Library but the
# program copy (so any state file, temporary files included, is found).
#
# Usage
#   tests/rig/crash_matrix.sh [--build DIR] [--signal KILL|RESTART|TERM]... [--step STEP]... [--list]
# STEP is a step's number (1: the first tool run) or its name as --list
# prints it; without --step every step runs, without --signal all three.
# Prints a line per step and "N of M steps clean" per signal; exits 0 when
# every step run was clean. A dirty step is followed by "down" and, when
# that does not clean up either, a fresh rig, so the steps stay independent.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rig.sh"
rig_enter "$0" "$@"

signals=()
selected=()
list_only=false
while (($#)); do
  case "$1" in
    --build) RIG_BUILD="$2"; shift 2 ;;
    --signal) signals+=("$2"); shift 2 ;;
    --step) selected+=("$2"); shift 2 ;;
    --list) list_only=true; shift ;;
    *) sed -n '2,/^# every step run was clean/{s/^# \{0,1\}//;p}' "$0" >&2; exit 2 ;;
  esac
done
((${#signals[@]})) || signals=(KILL RESTART TERM)
for signal in "${signals[@]}"; do
  [[ $signal == KILL || $signal == RESTART || $signal == TERM ]] ||
    { echo "unknown signal: $signal" >&2; exit 2; }
done

# The helper runs as launchd runs it (tests/rig/rig.sh).
export RIG_LAUNCHD=1

readonly copy="$RIG_STATE_DIR/bin/wireguard-go"
readonly disconnected='{"ok":true,"state":"disconnected"}'
readonly stop_bound=150       # tenths of a second a SIGTERM may take
readonly handshake_fresh=180  # seconds

# --- the stand-ins' side of a hold --------------------------------------------

standins_dir() { echo "$RIG_SANDBOX_STATE/standins"; }
# Inside the sandbox /var/db/quillmere-standins/crash-hold.
hold_file() { echo "$(standins_dir)/crash-hold"; }

child_ended() { [[ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" =~ ^(Z|)$ ]]; }

# Two services with servers of their own, so that a crash while either is
# read or set shows as its loss, and one without any. Ethernet comes first:
# resolv.conf follows it. In the stand-in's own byte format.
seed_services() {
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
      "dns": [
        "203.0.113.53",
        "2001:db8::53"
      ]
    },
    {
      "name": "Thunderbolt Bridge",
      "enabled": true,
      "dns": []
    }
  ]
}
JSON
}

crash_rig_up() {
  rig_up
  seed_services
}

# --- observations ----------------------------------------------------------------

status_reply() { "$RIG_CTL" --socket "$RIG_SOCKET" status | rig_status_head; }

# The pf stand-in filters (a reference held, its table there) with the kill
# switch's ruleset loaded.
pf_enforces_kill_switch() {
  ip netns exec "$RIG_CLIENT" nft list table inet quillmere_pf >/dev/null 2>&1 &&
    grep -q '^block return out' "$RIG_SANDBOX_STATE/standins/pf/loaded.conf" 2>/dev/null
}

# What "status" must answer, from the system alone.
true_status() {
  local state=disconnected kill_switch=false interface handshake
  [[ -e "$RIG_ROOT$RIG_STATE_DIR/pf.conf" ]] && pf_enforces_kill_switch && kill_switch=true
  for interface in $("$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/bin/pgrep -a -f \
    "Quillmere/bin/wireguard-go utun[0-9]" | awk '{print $NF}'); do
    ip -n "$RIG_CLIENT" -4 -o addr show dev "$interface" 2>/dev/null |
      grep -q ' inet 10\.66\.66\.2/32 ' || continue
    handshake="$("$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /usr/bin/wg show \
      "$interface" latest-handshakes 2>/dev/null | awk '{print $2}')"
    # A handshake time in the future counts as fresh.
    if [[ ${handshake:-0} -gt 0 ]] && (($(date +%s) - handshake <= handshake_fresh)); then
      state=connected
    fi
  done
  echo "{\"ok\":true,\"state\":\"$state\",\"killSwitch\":$kill_switch,\"lockdown\":false,\"allowLan\":false}"
}

# rig_snapshot and what it leaves out: the pf stand-in's main ruleset and
# references, the tunnel control sockets and every process in the sandbox
# (without the helper, which the TERM steps compare after it ended).
crash_snapshot() {
  rig_snapshot
  echo "# pf main ruleset"
  cat "$(standins_dir)/pf/ruleset.nft" 2>/dev/null
  echo "# pf references"
  cat "$(standins_dir)/pf/tokens" 2>/dev/null
  echo "# files in /var/run but the control socket"
  (cd "$RIG_ROOT/var/run" && find . ! -type d ! -path ./quillmere.sock | sort)
  echo "# processes in the sandbox but the helper and the launchd stand-in that runs it"
  local process
  for process in "$RIG_ROOT"/proc/[0-9]*; do
    [[ "$(tr '\0' ' ' 2>/dev/null <"$process/cmdline")" == "$RIG_HELPER " ]] && continue
    [[ "$(cat "$process/comm" 2>/dev/null)" == quillmere-launc ]] && continue
    cat "$process/comm" 2>/dev/null
  done | sort
}

# Waits until the system is as before the "up"; else leaves the difference
# in $RIG_DIR/difference and fails.
clean_as_before() { rig_snapshot_settles "$RIG_DIR/before" crash_snapshot; }

# --- the steps -------------------------------------------------------------------

step_names=()
step_rules=()  # a stand-in rule without its hold
step_skips=()  # how many equal calls come before the step's

# One call-log line, ["/sbin/route","-n","get","default"], as a rule and a name.
add_tool_step() {  # LINE
  local tool argv
  tool="$(sed -E 's/^\["([^"]*)".*/\1/' <<<"$1")"
  argv="$(sed -E 's/^\["[^"]*",?//; s/\]$//' <<<"$1")"
  step_rules+=("{\"tool\": \"$tool\", \"argv\": [$argv]}")
  step_names+=("$(sed -E 's/^\[//; s/\]$//; s/","/ /g; s/"//g' <<<"$1")")
}

add_tunnel_steps() {
  local at
  local -A names=([start]="tunnel program start" [tun-name]="wait for the tun-name file"
    [uapi-socket]="wait for the UAPI socket")
  for at in start tun-name uapi-socket; do
    step_rules+=("{\"tool\": \"$copy\", \"argv\": [\"utun\"], \"at\": \"$at\"}")
    step_names+=("${names[$at]}")
  done
}

# A reference bring-up, which must itself leave nothing after "down".
find_steps() {
  rig_say "reference bring-up with the kill switch"
  crash_snapshot >"$RIG_DIR/before"
  : >"$(standins_dir)/calls.log"
  rig_expect_eq "$(rig_up_request --kill-switch)" '{"ok":true,"state":"connected"}' "reference up"
  local interface line tunnel_added=false
  interface="$(rig_recorded_interface)"
  while IFS= read -r line; do
    if ! $tunnel_added && [[ $line == *"\"$interface\""* ]]; then
      add_tunnel_steps
      tunnel_added=true
    fi
    add_tool_step "$line"
  done <"$(standins_dir)/calls.log"
  $tunnel_added || rig_fail "no tool run names the tunnel's interface $interface"
  rig_expect_eq "$(rig_ctl down)" "$disconnected" "reference down"
  clean_as_before || rig_fail "the reference bring-up left: $(cat "$RIG_DIR/difference")"
  local i j
  for ((i = 0; i < ${#step_rules[@]}; i++)); do
    step_skips[i]=0
    for ((j = 0; j < i; j++)); do
      [[ ${step_rules[j]} != "${step_rules[i]}" ]] || step_skips[i]=$((step_skips[i] + 1))
    done
  done
}

# The numbers of the steps that --step names.
selected_steps() {
  local choice i found
  if ((${#selected[@]} == 0)); then
    seq 0 $((${#step_names[@]} - 1))
    return
  fi
  for choice in "${selected[@]}"; do
    found=""
    for ((i = 0; i < ${#step_names[@]}; i++)); do
      [[ $choice == "$((i + 1))" || $choice == "${step_names[i]}" ]] && found=$i
    done
    [[ -n $found ]] || rig_fail "no step $choice; --list shows them"
    echo "$found"
  done
}

# --- one step ---------------------------------------------------------------------

problems=()
problem() { problems+=("$*"); }

# The helper is gone, by the signal or by the SIGKILL after it.
stop_helper() {  # SIGNAL
  if [[ $1 == KILL || $1 == RESTART ]]; then
    rig_helper_stop KILL
    return
  fi
  rig_step "kill -TERM $RIG_LAUNCHD_PID (the launchd stand-in stops the helper)"
  local began="$EPOCHREALTIME"
  kill -TERM "$RIG_LAUNCHD_PID"
  if ! rig_wait_for "$stop_bound" child_ended "$RIG_HELPER_WAITER"; then
    problem "the helper did not end within 15 s of SIGTERM"
    kill -KILL "$RIG_HELPER_PID" 2>/dev/null
    wait "$RIG_HELPER_WAITER"
    RIG_HELPER_WAITER=""
    RIG_HELPER_PID=""
    RIG_LAUNCHD_PID=""
    return
  fi
  local status=0
  wait "$RIG_HELPER_WAITER" || status=$?
  RIG_HELPER_WAITER=""
  RIG_HELPER_PID=""
  RIG_LAUNCHD_PID=""
  rig_step "the shutdown took $(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
  [[ $status == 0 ]] || problem "exit status $status after SIGTERM"
  [[ ! -e $RIG_SOCKET ]] || problem "the control socket file is left"
}

run_step() {  # SIGNAL INDEX
  local signal="$1" index="$2" up_client holder reply
  problems=()
  rm -f "$(standins_dir)/held.log" "$(hold_file).held"
  echo "${step_skips[index]}" >"$(hold_file)"
  rig_set_rules "{\"mode\": \"effect\", \"rules\": [${step_rules[index]%\}}, \"effect\": true, \"hold\": \"/var/db/quillmere-standins/crash-hold\"}]}"
  rig_up_request --kill-switch >"$RIG_DIR/up-reply" 2>&1 &
  up_client=$!
  # At the UAPI socket the helper has recorded the interface it waits for.
  if rig_wait_for 300 rig_holder_pid >/dev/null &&
    { [[ ${step_rules[index]} != *'"uapi-socket"'* ]] ||
      rig_wait_for 50 test -e "$RIG_ROOT$RIG_STATE_DIR/interface"; }; then
    holder="$(rig_holder_pid)"
    stop_helper "$signal"
  else
    holder=""
    problem "the bring-up never reached the step: $(cat "$RIG_DIR/up-reply")"
    stop_helper KILL
  fi
  # The held call goes on if it outlived the helper, as a tunnel program does.
  rm -f "$(hold_file).held" "$(hold_file)"
  rig_clear_rules
  if [[ -n $holder ]] && ! rig_wait_for 100 rig_sandbox_process_gone "$holder"; then
    problem "the held call still runs after its release"
    "$RIG_SANDBOX" exec --state "$RIG_SANDBOX_STATE" -- /bin/kill -KILL "$holder"
  fi
  if ! rig_wait_for 100 child_ended "$up_client"; then
    problem "the client's connection stayed open"
    kill "$up_client"
  fi
  wait "$up_client" 2>/dev/null

  if [[ $signal == KILL ]]; then
    rig_helper_start
    check_status
    reply="$(rig_ctl down)"
    [[ $reply == "$disconnected" ]] || problem "down answered $reply"
  elif [[ $signal == RESTART ]]; then
    rig_helper_start
    check_restart
  fi
  clean_as_before || problem "left behind:
$(tail -n +3 "$RIG_DIR/difference")"
  [[ -n ${RIG_HELPER_WAITER:-} ]] || rig_helper_start
  ((${#problems[@]} == 0))
}

check_status() {
  local before reply after i
  # A handshake may come between two looks: only agreeing looks count.
  for ((i = 0; i < 10; i++)); do
    before="$(true_status)"
    reply="$(status_reply)"
    after="$(true_status)"
    [[ $before == "$after" ]] || continue
    if [[ $reply == "$before" ]]; then
      rig_step "ok: status $reply, as the system says"
    else
      problem "status answered $reply, the system says $before"
    fi
    return
  done
  problem "the system kept changing while status was asked"
}

# After the restart alone: a whole tunnel, which "down" then takes away, or
# nothing at all, which the caller's comparison with before checks.
check_restart() {
  local reply interface
  reply="$(status_reply)"
  if [[ $reply != *'"state":"connected"'* ]]; then
    if [[ -e "$RIG_ROOT$RIG_STATE_DIR/kill-switch-wanted" ]]; then
      # The user's last word was an "up" with the kill switch: it stays
      # armed, fail closed, with status telling what pf enforces, until the
      # next "up" or "down" settles it; that "down" must leave nothing.
      [[ $reply == "$(true_status)" ]] ||
        problem "status answered $reply, the system says $(true_status)"
      rig_step "kept the kill switch the user asked for: $reply"
      reply="$(rig_ctl down)"
      [[ $reply == "$disconnected" ]] || problem "down answered $reply"
      return
    fi
    [[ $reply == '{"ok":true,"state":"disconnected","killSwitch":false,"lockdown":false,"allowLan":false}' ]] ||
      problem "status answered $reply after the restart"
    return
  fi
  interface="$(rig_recorded_interface)"
  [[ $reply == *'"killSwitch":true'* ]] || problem "kept a tunnel without its kill switch: $reply"
  [[ "$(rig_tunnel_programs)" == 1 ]] || problem "kept a tunnel without one tunnel program"
  ip -n "$RIG_CLIENT" -4 -o addr show dev "$interface" 2>/dev/null |
    grep -q ' inet 10\.66\.66\.2/32 ' || problem "kept $interface without its address"
  ip -n "$RIG_CLIENT" -4 route show 0.0.0.0/1 | grep -q "dev $interface" ||
    problem "kept $interface without its routes"
  ip -n "$RIG_CLIENT" -4 route show 192.0.2.1 | grep -q ' via ' ||
    problem "kept a tunnel without the server's host route"
  grep -q '10\.66\.66\.53' "$RIG_SANDBOX_STATE/etc/resolv.conf" ||
    problem "kept a tunnel without its resolvers"
  rig_step "kept a whole tunnel: $reply"
  reply="$(rig_ctl down)"
  [[ $reply == "$disconnected" ]] || problem "down answered $reply"
}

# After a dirty step: "down", and a fresh rig when even that leaves something.
recover() {
  rig_step "recovering for the next step"
  rig_clear_rules
  rig_ctl down >/dev/null
  clean_as_before && return
  rig_say "down did not clean up either; a fresh rig"
  rig_down
  crash_rig_up
  crash_snapshot >"$RIG_DIR/before"
}

# --- main --------------------------------------------------------------------------

crash_rig_up
find_steps
if $list_only; then
  for ((i = 0; i < ${#step_names[@]}; i++)); do echo "$((i + 1)) ${step_names[i]}"; done
  exit 0
fi
mapfile -t chosen < <(selected_steps)
summary=()
all_clean=true
for signal in "${signals[@]}"; do
  clean=0
  label="SIG$signal"
  [[ $signal == RESTART ]] && label="SIGKILL, restart alone,"
  for index in "${chosen[@]}"; do
    name="$label at step $((index + 1))/${#step_names[@]}, ${step_names[index]}"
    rig_say "$name"
    if run_step "$signal" "$index"; then
      clean=$((clean + 1))
      echo "clean      $name"
    else
      all_clean=false
      echo "NOT CLEAN  $name"
      for text in "${problems[@]}"; do echo "             ${text//$'\n'/$'\n'             }"; done
      recover
    fi
  done
  summary+=("${label%,}: $clean of ${#chosen[@]} steps clean")
done
printf '%s\n' "${summary[@]}"
$all_clean
