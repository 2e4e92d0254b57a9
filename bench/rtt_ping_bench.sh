#!/usr/bin/env bash
# The round trips the binary publishes (ping_rtt_seconds, mean and worst)
# beside iputils ping's on the same lab path (prober - r1 - r2 - r3 - target),
# both inside the network lab's prober namespace:
#
#   idle: one scrape of 8 ping targets on that path, after `ping -c 20 -i 0.2`
#         to the target on the idle path;
#   busy: one scrape of ANSWERING answering + SILENT silent targets (default
#         1000 + 200) on that path, with `ping -c 20 -i 0.2` to the target
#         running at the same time.
#
# Prints ours (the mean of the published means, the largest published worst)
# beside ping's avg and max, and the ratios. Ours are kernel time stamps at
# the interface; ping reads its send time in user space before the send, so
# on the lab's short path (a few microseconds of forwarding) ours read lower.
# The largest of a thousand worsts is an extreme value: the 99th percentile
# is printed beside it. Goals: mean within 1.2x of ping's;
# worst during the busy scrape within 2x of ping's max.
#
# Run by hand, as root, after building (cmake --build build):
#
#   bench/rtt_ping_bench.sh [ANSWERING [SILENT [BUILD_DIR]]]
set -euo pipefail

n_answering=${1:-1000}
n_silent=${2:-200}
build=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-test}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

command -v ping >/dev/null || bench_die "ping is not installed (iputils-ping)"
((n_answering <= 1016 && n_silent <= 254)) || bench_die "at most 1016 answering and 254 silent"

lab_up

# iputils ping's "min avg max" in milliseconds, from `ping -c 20 -i 0.2`.
iputils() {
  in_prober ping -c 20 -i 0.2 -n "$target" |
    sed -n 's|^rtt min/avg/max/mdev = \([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2 \3|p'
}

# "mean worst answered p99" in milliseconds over every published series of
# FILE: the mean of the means, the largest worst, how many addresses
# answered, and the 99th percentile of the worsts.
published() {
  awk '
    /^ping_rtt_seconds\{/ && /type="mean"/ { sum += $NF; n++ }
    /^ping_rtt_seconds\{/ && /type="worst"/ { w[++nw] = $NF; if ($NF > worst) worst = $NF }
    END {
      if (n == 0) { print "0 0 0 0"; exit }
      # insertion sort: a few thousand values at most
      for (i = 2; i <= nw; i++) { v = w[i]; for (j = i - 1; j > 0 && w[j] > v; j--) w[j + 1] = w[j]; w[j + 1] = v }
      p = int(nw * 0.99); if (p < 1) p = 1
      printf "%.4f %.4f %d %.4f\n", sum / n * 1e3, worst * 1e3, n, w[p] * 1e3
    }
  ' "$1"
}

report() {
  local label=$1 ours=$2 theirs=$3
  local our_mean our_worst answered our_p99 ping_min ping_avg ping_max
  read -r our_mean our_worst answered our_p99 <<<"$ours"
  read -r ping_min ping_avg ping_max <<<"$theirs"
  echo "== $label"
  echo "reachmeter (published, $answered addresses): mean ${our_mean} ms, worst ${our_worst} ms" \
    "(99th percentile of the addresses' worsts: ${our_p99} ms)"
  echo "iputils ping -c 20 -i 0.2:          min ${ping_min} ms, avg ${ping_avg} ms, max ${ping_max} ms"
  echo "ratio mean reachmeter/ping avg:   $(ratio "$our_mean" "$ping_avg")"
  echo "ratio worst reachmeter/ping max:  $(ratio "$our_worst" "$ping_max")"
}

# Idle: ping alone on the path, then one scrape of 8 targets on it.
port=9118
config=$bench_tmp/idle.yaml
{
  service_settings "$port"
  printf '  - {name: far, host: "%s", type: ICMP}\n' "$target"
  printf '  - {name: second, host: "%s", type: ICMP}\n' "$answering"
  answering_addrs 6 | awk '{ printf "  - {name: m%d, host: \"%s\", type: ICMP}\n", NR, $1 }'
} >"$config"
start_service "$config" "$port"
idle_ping=$(iputils)
scrape "$port" "$bench_tmp/idle.txt"
stop_service "$service_pid"
idle_ours=$(published "$bench_tmp/idle.txt")

# Busy: the big scrape, with ping on the same path at the same time.
port=9119
config=$bench_tmp/busy.yaml
{
  service_settings "$port"
  answering_addrs "$n_answering" | awk '{ printf "  - {name: a%d, host: \"%s\", type: ICMP}\n", NR, $1 }'
  silent_addrs "$n_silent" | awk '{ printf "  - {name: s%d, host: \"%s\", type: ICMP}\n", NR, $1 }'
} >"$config"
start_service "$config" "$port"
iputils >"$bench_tmp/busy_ping" &
ping_pid=$!
scrape "$port" "$bench_tmp/busy.txt"
busy_scrape=$scrape_seconds
wait "$ping_pid"
busy_ping=$(cat "$bench_tmp/busy_ping")
stop_service "$service_pid"
busy_ours=$(published "$bench_tmp/busy.txt")

report "idle: 8 ping targets on the path" "$idle_ours" "$idle_ping"
echo
report "busy: $n_answering answering + $n_silent silent targets (scrape ${busy_scrape} s)" \
  "$busy_ours" "$busy_ping"
echo
read -r idle_mean _ _ _ <<<"$idle_ours"
read -r _ idle_avg _ <<<"$idle_ping"
read -r _ busy_worst _ _ <<<"$busy_ours"
read -r _ _ busy_max <<<"$busy_ping"
echo "goal: idle mean within 1.2x of ping's: $(awk -v a="$idle_mean" -v b="$idle_avg" 'BEGIN { print (a <= 1.2 * b ? "met" : "missed") }')"
echo "goal: busy worst within 2x of ping's max: $(awk -v a="$busy_worst" -v b="$busy_max" 'BEGIN { print (a <= 2 * b ? "met" : "missed") }')"
