#!/usr/bin/env bash
# Continuous ping beside prometheus-smokeping-prober, both inside the network
# lab's prober namespace, in one run:
#
# 1. An outage: both ping the lab's far target every 100 ms; the target stops
#    answering for 3 s between two scrapes. Prints the echoes each counted as
#    lost (sent minus answered between the scrapes). Goal: equal within 2.
# 2. Cost: both ping N addresses (default 1000 and 10000) every second for
#    DURATION seconds (default 60). Prints the CPU time each used (user and
#    system, from /proc), the ratio, and the private memory per address.
#    Goal: reachmeter's CPU time at most half the prober's. The prober
#    starts its pingers one by one before it serves; PEER_START_LIMIT
#    (seconds, default 900) bounds the wait.
#
# The addresses of part 2 are a local route in the prober namespace, so the
# prober's own kernel answers them; nothing leaves the lab.
#
# Run by hand, as root, after building (the test command builds build-test):
#
#   bench/continuous_smokeping_bench.sh [DURATION [N ...]]
#
# The peer is not needed by anything else; install it for this benchmark
# only (and keep its own service stopped):
#   apt-get install prometheus-smokeping-prober
set -euo pipefail

duration=${1:-60}
shift || true
counts=("$@")
((${#counts[@]} > 0)) || counts=(1000 10000)
build=${BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-test}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

peer=$(command -v prometheus-smokeping-prober || true)
[[ -n "$peer" ]] || bench_die "prometheus-smokeping-prober is not installed"
for n in "${counts[@]}"; do ((n <= 16000)) || bench_die "at most 16000 addresses"; done

lab_up
port=9118
peer_port=9374
hz=$(getconf CLK_TCK)

# The service's settings with continuous ping every INTERVAL; targets follow.
continuous_settings() {
  service_settings "$port" | sed "s/^icmp: .*/icmp: {interval: $1, continuous: true}/"
}

# Starts the peer in the prober namespace on a configuration file and waits
# until it serves, at most PEER_START_LIMIT seconds (default 900); sets
# peer_pid. Returns 1 when it did not serve in time (and stops it).
start_peer() {
  local config=$1 limit=${PEER_START_LIMIT:-900}
  ip netns exec "$prober_ns" "$peer" --config.file="$config" --privileged \
    --web.listen-address="127.0.0.1:$peer_port" --log.level=warn \
    >"$bench_tmp/peer.out" 2>&1 </dev/null &
  peer_pid=$!
  bench_pids+=("$peer_pid")
  # It starts a pinger per address, one after another, before it serves:
  # 40 s for 1,000 addresses on an idle machine here, ten times that on a busy one.
  local until=$((SECONDS + limit))
  while ((SECONDS < until)); do
    in_prober curl -s --noproxy '*' -o /dev/null --max-time 1 "http://127.0.0.1:$peer_port/metrics" &&
      return 0
    kill -0 "$peer_pid" 2>/dev/null || bench_die "the peer did not start: $(cat "$bench_tmp/peer.out")"
    sleep 0.1
  done
  stop_service "$peer_pid"
  return 1
}

# Sum of a metric's samples (all series) in an exposition file.
metric_sum() {
  awk -v name="$1" '$0 !~ /^#/ { split($1, a, "{"); if (a[1] == name) s += $NF } END { printf "%d", s }' "$2"
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
private_kb() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$1/smaps_rollup"; }

# --- 1. an outage between two scrapes ----------------------------------------
config=$bench_tmp/outage.yaml
{
  continuous_settings 100ms
  echo "  - {name: far, host: \"$target\", type: ICMP}"
} >"$config"
printf 'targets:\n  - hosts: ["%s"]\n    interval: 100ms\n' "$target" >"$bench_tmp/peer-outage.yml"
start_service "$config" "$port"
start_peer "$bench_tmp/peer-outage.yml" || bench_die "the peer did not serve"
sleep 3
scrape "$port" "$bench_tmp/before.txt"
in_prober curl -sS --noproxy '*' -o "$bench_tmp/peer-before.txt" "http://127.0.0.1:$peer_port/metrics"
ip netns exec "$lab_name-t" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
sleep 3
ip netns exec "$lab_name-t" sysctl -qw net.ipv4.icmp_echo_ignore_all=0
sleep 4
scrape "$port" "$bench_tmp/after.txt"
in_prober curl -sS --noproxy '*' -o "$bench_tmp/peer-after.txt" "http://127.0.0.1:$peer_port/metrics"
stop_service "$service_pid"
stop_service "$peer_pid"

lost() { # sent, answered, before, after
  echo $(($(metric_sum "$1" "$4") - $(metric_sum "$1" "$3") - ($(metric_sum "$2" "$4") - $(metric_sum "$2" "$3"))))
}
ours_lost=$(lost ping_sent_total ping_answered_total "$bench_tmp/before.txt" "$bench_tmp/after.txt")
peer_lost=$(lost smokeping_requests_total smokeping_response_duration_seconds_count \
  "$bench_tmp/peer-before.txt" "$bench_tmp/peer-after.txt")
diff=$((ours_lost - peer_lost))
echo "== a 3 s outage of $target between two scrapes, one echo every 100 ms"
echo "reachmeter lost echoes:       $ours_lost"
echo "smokeping-prober lost echoes: $peer_lost"
echo "goal: equal within 2: $( ((diff >= -2 && diff <= 2)) && echo met || echo missed)"

# --- 2. CPU time and memory at one echo per address per second ----------------
in_prober ip route add local 10.211.0.0/18 dev lo
addrs_of() { # N addresses of the local route, one a line
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "10.211.%d.%d\n", int(i / 250), i % 250 + 1 }'
}

# CPU ticks of PID over the run, after a warm-up; sets used_s and mem_kb.
measure() {
  local pid=$1 t0 t1
  sleep 5
  t0=$(cpu_ticks "$pid")
  sleep "$duration"
  t1=$(cpu_ticks "$pid")
  used_s=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
  mem_kb=$(private_kb "$pid")
}

for n in "${counts[@]}"; do
  addrs_of "$n" >"$bench_tmp/addrs.txt"
  config=$bench_tmp/cost-$n.yaml
  {
    continuous_settings 1s
    awk '{ printf "  - {name: a%d, host: \"%s\", type: ICMP}\n", NR, $1 }' "$bench_tmp/addrs.txt"
  } >"$config"
  start_service "$config" "$port"
  measure "$service_pid"
  ours_s=$used_s ours_kb=$mem_kb
  scrape "$port" "$bench_tmp/cost.txt"
  ours_sent=$(metric_sum ping_sent_total "$bench_tmp/cost.txt")
  ours_answered=$(metric_sum ping_answered_total "$bench_tmp/cost.txt")
  stop_service "$service_pid"

  {
    echo "targets:"
    echo "  - interval: 1s"
    echo "    hosts:"
    sed 's/^/      - "/; s/$/"/' "$bench_tmp/addrs.txt"
  } >"$bench_tmp/peer-cost.yml"
  peer_started=1
  if start_peer "$bench_tmp/peer-cost.yml"; then
    measure "$peer_pid"
    peer_s=$used_s peer_kb=$mem_kb
    in_prober curl -sS --noproxy '*' -o "$bench_tmp/peer-cost.txt" "http://127.0.0.1:$peer_port/metrics"
    peer_sent=$(metric_sum smokeping_requests_total "$bench_tmp/peer-cost.txt")
    stop_service "$peer_pid"
  else
    peer_started=0
  fi

  echo "== $n addresses, one echo a second each, CPU over ${duration} s"
  echo "reachmeter:       ${ours_s} s CPU, $((ours_kb / 1024)) MB private ($(awk -v k="$ours_kb" -v n="$n" 'BEGIN { printf "%.0f", k * 1024 / n }') B an address); $ours_sent sent, $ours_answered answered"
  if ((peer_started == 0)); then
    echo "smokeping-prober: did not serve within ${PEER_START_LIMIT:-900} s of its start (still starting its pingers)"
    continue
  fi
  echo "smokeping-prober: ${peer_s} s CPU, $((peer_kb / 1024)) MB private ($(awk -v k="$peer_kb" -v n="$n" 'BEGIN { printf "%.0f", k * 1024 / n }') B an address); $peer_sent sent"
  echo "ratio CPU reachmeter/smokeping-prober: $(ratio "$ours_s" "$peer_s")"
  echo "goal: at most half: $(awk -v a="$ours_s" -v b="$peer_s" 'BEGIN { print (a <= b / 2 ? "met" : "missed") }')"
done
