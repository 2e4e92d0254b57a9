#!/usr/bin/env bash
# The network lab: a routed path of network namespaces on this machine.
#
#   lab.sh up NAME            build the lab (prints the addresses below as key=value lines)
#   lab.sh down NAME          remove everything named NAME-* (safe to repeat)
#   lab.sh silence NAME NODE  make a router forward but never answer (NODE: r1, r2 or r3)
#   lab.sh ratelimit NAME on|off
#                             the routers' (r1, r2, r3, t) ICMP error rate limits: on (the
#                             kernel's defaults, as the lab comes up) or off (for tests that are
#                             about something else than routers that rate-limit)
#   lab.sh exec NAME NODE CMD...  run CMD in the namespace NAME-NODE
#
# Topology (each link its own /24, addresses only inside the namespaces):
#
#   NAME-p ---- NAME-r1 ---- NAME-r2 ---- NAME-r3 ---- NAME-t ---- NAME-ti (ignores echo)
#        10.200.1.0   10.200.2.0   10.200.3.0   10.200.4.0   |---- NAME-ts (slow echo)
#                                                            \---- NAME-ta (answers from
#                                                                   another address)
#
#   prober    10.200.1.1    the prober namespace NAME-p; run probes here
#   r1        10.200.1.2    first router (answers time exceeded from this address)
#   r2        10.200.2.2    second router
#   r3        10.200.3.2    third router; holds the blackhole subnet
#   target    10.200.4.2    the far target, four hops away, answers echo requests
#   answering 10.200.5.1    a second target address (on the target's loopback), answers
#   many      10.210.0.0/22 a local route on the target's loopback: every address of it
#                           answers echo requests, four hops away like the target
#   ignoring  10.200.6.2    in NAME-ti, icmp_echo_ignore_all=1: reachable, never answers echo
#   slow      10.200.7.2    in NAME-ts, kernel echo off; a user-space responder answers after
#                           SLOW_DELAY_MS (default 200) milliseconds
#   aliased   10.200.9.1    on NAME-ta's loopback, five hops away; kernel echo off, a user-space
#                           responder answers every echo request at once, but from
#   aliased_from 10.200.8.2 NAME-ta's link address, whatever address the request was for
#   blackhole 10.200.99.1   10.200.99.0/24 is a blackhole route in r3: nothing answers at all
#   loop      10.200.98.1   10.200.98.0/24 bounces between r1 and r2 until the TTL runs out,
#                           so every echo request ends in a time exceeded report
#
# IPv6 on the same path (p, r1, r2, r3, t; link N is fd00:20N::/64, the left end ::1, the
# right end ::2, forwarding on in the routers):
#   prober6 fd00:201::1, r1_6 fd00:201::2, r2_6 fd00:202::2, r3_6 fd00:203::2,
#   target6 fd00:204::2 (answers echo requests), blackhole6 fd00:299::1 (a blackhole route
#   in r3: nothing answers)
#
# The routers (r1, r2, r3 and t, which forwards to ti, ts and ta) keep the kernel's ICMP error
# rate limits: to one destination a burst of 6 time exceeded reports, then one per second
# (net.ipv4.icmp_ratelimit=1000), and 1000 per second in all (net.ipv4.icmp_msgs_per_sec).
# Echo replies are not limited. `lab.sh ratelimit NAME off` lifts the limits.
#
# Names in NAME-p (from /etc/netns/NAME-p/hosts, seen by `ip netns exec NAME-p ...`):
#   target.lab -> 10.200.4.2; pair.lab -> 10.200.4.2 and 10.200.5.1;
#   dual.lab -> 10.200.4.2 and fd00:204::2 (the target in both families); slow.lab -> 10.200.7.2;
#   quiet.lab -> 10.200.6.2; aliased.lab -> 10.200.9.1.
# /etc/netns/NAME-p/resolv.conf names only 127.0.0.1: nothing answers unless a test runs
# a name server inside the prober namespace.
#
# The responder binary comes from $SLOW_RESPONDER (default: build/tests/lab_slow_responder
# in the source tree); without it the lab comes up without the slow and aliased addresses
# (their keys are printed empty).
set -euo pipefail

STATE_ROOT=/run/reachmeter-lab
NODES=(p r1 r2 r3 t ti ts ta)
ROUTERS=(r1 r2 r3 t)

die() { echo "lab.sh: $*" >&2; exit 1; }

check_name() {
  [[ "$1" =~ ^[A-Za-z0-9_]{1,40}$ ]] || die "invalid lab name '$1' (letters, digits, _; at most 40)"
}

ns_exec() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Creates a veth pair between two namespaces; the ends are named inside them only.
link() {
  local a=$1 a_if=$2 a_addr=$3 b=$4 b_if=$5 b_addr=$6
  ip link add "$a_if" netns "$a" type veth peer name "$b_if" netns "$b"
  ip -n "$a" addr add "$a_addr" dev "$a_if"
  ip -n "$b" addr add "$b_addr" dev "$b_if"
  ip -n "$a" link set "$a_if" up
  ip -n "$b" link set "$b_if" up
}

# Routers keep the kernel's ICMP error rate limits, as real routers do.
router_sysctls() {
  local ns=$1
  ns_exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  ns_exec "$ns" sysctl -qw net.ipv6.conf.all.forwarding=1
  ns_exec "$ns" sysctl -qw net.ipv4.conf.all.send_redirects=0
  ns_exec "$ns" sysctl -qw net.ipv4.conf.default.send_redirects=0
}

# The kernel's defaults: per destination a burst of 6 ICMP errors, then one
# every icmp_ratelimit milliseconds; and icmp_msgs_per_sec for the whole node.
RATELIMIT_ON=(net.ipv4.icmp_ratelimit=1000 net.ipv4.icmp_msgs_per_sec=1000 net.ipv4.icmp_msgs_burst=50
  net.ipv6.icmp.ratelimit=1000)
RATELIMIT_OFF=(net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=100000
  net.ipv6.icmp.ratelimit=0)

ratelimit() {
  local name=$1 mode=$2 node setting
  local -a settings
  case "$mode" in
    on) settings=("${RATELIMIT_ON[@]}") ;;
    off) settings=("${RATELIMIT_OFF[@]}") ;;
    *) die "ratelimit takes on or off, not '$mode'" ;;
  esac
  for node in "${ROUTERS[@]}"; do
    [[ -e "/run/netns/$name-$node" ]] || die "no namespace $name-$node"
    for setting in "${settings[@]}"; do
      if [[ $setting == net.ipv4.icmp_ratelimit=* ]]; then
        ns_exec "$name-$node" sysctl -qw "$setting"
      else
        # Not every kernel has these per namespace.
        ns_exec "$name-$node" sysctl -qw "$setting" 2>/dev/null || true
      fi
    done
  done
}

down() {
  local name=$1 node ns pid file
  local state="$STATE_ROOT/$name"
  for file in "$state"/*.pid; do
    [[ -f "$file" ]] || continue
    pid=$(cat "$file")
    [[ "$pid" =~ ^[0-9]+$ ]] && kill "$pid" 2>/dev/null || true
  done
  for node in "${NODES[@]}"; do
    ns="$name-$node"
    if [[ -e "/run/netns/$ns" ]]; then
      # Only processes this lab started live in its namespaces.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$state"
}

# Starts the user-space echo responder in namespace $2 as job $1 (its files are
# $state/$1.*) with the arguments that follow, and waits until it is ready.
start_responder() {
  local job=$1 ns=$2 state=$3 responder=$4
  shift 4
  rm -f "$state/$job.ready"
  ip netns exec "$ns" "$responder" "$@" "$state/$job.ready" </dev/null >"$state/$job.log" 2>&1 &
  echo $! >"$state/$job.pid"
  local i
  for i in $(seq 1 100); do
    [[ -f "$state/$job.ready" ]] && return 0
    kill -0 "$(cat "$state/$job.pid")" 2>/dev/null || die "$job responder failed: $(cat "$state/$job.log")"
    sleep 0.05
  done
  die "$job responder did not start"
}

up() {
  local name=$1
  local state="$STATE_ROOT/$name"
  local p="$name-p" r1="$name-r1" r2="$name-r2" r3="$name-r3" t="$name-t" ti="$name-ti"
  local ts="$name-ts" ta="$name-ta"
  local node

  down "$name"
  # A lab that fails half-way is removed again.
  UP_NAME=$name
  UP_DONE=0
  trap 'if [[ $UP_DONE != 1 ]]; then down "$UP_NAME"; fi' EXIT
  mkdir -p "$state"

  for node in "${NODES[@]}"; do
    ip netns add "$name-$node"
    ip -n "$name-$node" link set lo up
  done

  link "$p" eth0 10.200.1.1/24 "$r1" eth0 10.200.1.2/24
  link "$r1" eth1 10.200.2.1/24 "$r2" eth0 10.200.2.2/24
  link "$r2" eth1 10.200.3.1/24 "$r3" eth0 10.200.3.2/24
  link "$r3" eth1 10.200.4.1/24 "$t" eth0 10.200.4.2/24
  link "$t" eth1 10.200.6.1/24 "$ti" eth0 10.200.6.2/24
  link "$t" eth2 10.200.7.1/24 "$ts" eth0 10.200.7.2/24
  link "$t" eth3 10.200.8.1/24 "$ta" eth0 10.200.8.2/24
  ip -n "$t" addr add 10.200.5.1/32 dev lo
  ip -n "$t" route add local 10.210.0.0/22 dev lo
  ip -n "$ta" addr add 10.200.9.1/32 dev lo

  for node in "${ROUTERS[@]}"; do router_sysctls "$name-$node"; done

  # IPv6 along the main path; nodad: the addresses are usable at once.
  ip -n "$p" addr add fd00:201::1/64 dev eth0 nodad
  ip -n "$r1" addr add fd00:201::2/64 dev eth0 nodad
  ip -n "$r1" addr add fd00:202::1/64 dev eth1 nodad
  ip -n "$r2" addr add fd00:202::2/64 dev eth0 nodad
  ip -n "$r2" addr add fd00:203::1/64 dev eth1 nodad
  ip -n "$r3" addr add fd00:203::2/64 dev eth0 nodad
  ip -n "$r3" addr add fd00:204::1/64 dev eth1 nodad
  ip -n "$t" addr add fd00:204::2/64 dev eth0 nodad
  ip -n "$p" -6 route add default via fd00:201::2
  ip -n "$r1" -6 route add default via fd00:202::2
  ip -n "$r2" -6 route add default via fd00:203::2
  ip -n "$r2" -6 route add fd00:201::/64 via fd00:202::1
  ip -n "$r3" -6 route add default via fd00:204::2
  ip -n "$r3" -6 route add fd00:201::/64 via fd00:203::1
  ip -n "$r3" -6 route add fd00:202::/64 via fd00:203::1
  ip -n "$r3" -6 route add blackhole fd00:299::/64
  ip -n "$t" -6 route add fd00:201::/64 via fd00:204::1
  ip -n "$t" -6 route add fd00:202::/64 via fd00:204::1
  ip -n "$t" -6 route add fd00:203::/64 via fd00:204::1
  # The first packets to a new IPv6 neighbour wait for neighbour discovery
  # (a second here); one echo end to end settles every link in both ways.
  ns_exec "$p" ping -6 -n -q -c 1 -W 3 fd00:204::2 >/dev/null 2>&1 || true

  # The routers' default routes lead to the target, so they reach the
  # target's subnets (10.200.5.1, 10.210.0.0/22, 10.200.9.1 behind it) too.
  ip -n "$p" route add default via 10.200.1.2
  ip -n "$r1" route add default via 10.200.2.2
  ip -n "$r2" route add default via 10.200.3.2
  ip -n "$r2" route add 10.200.1.0/24 via 10.200.2.1
  ip -n "$r2" route add 10.200.98.0/24 via 10.200.2.1
  ip -n "$r3" route add default via 10.200.4.2
  ip -n "$r3" route add 10.200.1.0/24 via 10.200.3.1
  ip -n "$r3" route add 10.200.2.0/24 via 10.200.3.1
  ip -n "$r3" route add blackhole 10.200.99.0/24
  ip -n "$t" route add 10.200.1.0/24 via 10.200.4.1
  ip -n "$t" route add 10.200.2.0/24 via 10.200.4.1
  ip -n "$t" route add 10.200.3.0/24 via 10.200.4.1
  ip -n "$t" route add 10.200.9.0/24 via 10.200.8.2
  ip -n "$ti" route add default via 10.200.6.1
  ip -n "$ts" route add default via 10.200.7.1
  ip -n "$ta" route add default via 10.200.8.1

  ns_exec "$ti" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
  ns_exec "$ts" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
  ns_exec "$ta" sysctl -qw net.ipv4.icmp_echo_ignore_all=1

  mkdir -p "/etc/netns/$p"
  cat >"/etc/netns/$p/hosts" <<HOSTS
127.0.0.1 localhost
::1 localhost
10.200.4.2 target.lab
10.200.4.2 pair.lab
10.200.5.1 pair.lab
10.200.4.2 dual.lab
fd00:204::2 dual.lab
10.200.7.2 slow.lab
10.200.6.2 quiet.lab
10.200.9.1 aliased.lab
HOSTS
  echo "nameserver 127.0.0.1" >"/etc/netns/$p/resolv.conf"

  local here responder slow_addr="" aliased_addr="" aliased_from=""
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  responder=${SLOW_RESPONDER:-$here/../../build/tests/lab_slow_responder}
  if [[ -x "$responder" ]]; then
    start_responder slow "$ts" "$state" "$responder" "${SLOW_DELAY_MS:-200}"
    slow_addr=10.200.7.2
    start_responder aliased "$ta" "$state" "$responder" --source 10.200.8.2 0
    aliased_addr=10.200.9.1
    aliased_from=10.200.8.2
  else
    echo "lab.sh: no responder at $responder; the slow and aliased addresses are left out" >&2
  fi
  UP_DONE=1

  cat <<ADDRS
prober_ns=$p
prober=10.200.1.1
r1=10.200.1.2
r2=10.200.2.2
r3=10.200.3.2
target=10.200.4.2
answering=10.200.5.1
many=10.210.0.0/22
ignoring=10.200.6.2
slow=$slow_addr
aliased=$aliased_addr
aliased_from=$aliased_from
blackhole=10.200.99.1
loop=10.200.98.1
prober6=fd00:201::1
r1_6=fd00:201::2
r2_6=fd00:202::2
r3_6=fd00:203::2
target6=fd00:204::2
blackhole6=fd00:299::1
hosts=/etc/netns/$p/hosts
resolv_conf=/etc/netns/$p/resolv.conf
ADDRS
}

silence() {
  local ns="$1-$2"
  [[ "$2" =~ ^r[123]$ ]] || die "only routers r1, r2, r3 can be silenced"
  [[ -e "/run/netns/$ns" ]] || die "no namespace $ns"
  # Locally generated packets (the router's own ICMP) go to a blackhole;
  # forwarded packets keep their routes.
  ip -n "$ns" rule add iif lo table 100
  ip -n "$ns" route add blackhole default table 100
}

[[ $(id -u) -eq 0 ]] || die "needs root"
cmd=${1:-}
name=${2:-}
[[ -n "$cmd" && -n "$name" ]] || die "usage: lab.sh up|down|silence|ratelimit|exec NAME [NODE|on|off [CMD...]]"
check_name "$name"
case "$cmd" in
  up) up "$name" ;;
  down) down "$name" ;;
  silence) silence "$name" "${3:-}" ;;
  ratelimit) ratelimit "$name" "${3:-}" ;;
  exec)
    node=${3:-}
    [[ " ${NODES[*]} " == *" $node "* ]] || die "unknown node '$node'"
    shift 3
    exec ip netns exec "$name-$node" "$@"
    ;;
  *) die "unknown command '$cmd'" ;;
esac
