#!/usr/bin/env bash
# /probe under a burst of service-discovery scrapes, beside
# prometheus-blackbox-exporter's /probe: N lab addresses that answer echo
# requests (default 1,000), one request each, P at once (default 100, as
# `xargs -P`), to the binary's `icmp` module and then to the exporter's `icmp`
# module, both in the lab's prober namespace. Prints, for each, the wall time
# of the whole burst, the CPU seconds it cost the server, its peak thread
# count and how many probes succeeded, then the binary's figures over the
# exporter's.
#
# Run by hand, as root, after building (cmake --build build):
#
#   bench/probe_bench.sh [N [P [BUILD_DIR]]]
#
# The exporter is needed by nothing else; install it for this benchmark only:
#   apt-get install prometheus-blackbox-exporter
set -euo pipefail

n=${1:-1000}
parallel=${2:-100}
build=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
rm_port=19118
bb_port=19115
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

blackbox=$(command -v prometheus-blackbox-exporter) ||
  bench_die "prometheus-blackbox-exporter is not installed (apt-get install prometheus-blackbox-exporter)"
((n >= 1 && n <= 1016)) || bench_die "N must be 1 to 1016"

lab_up
bash "$lab_sh" ratelimit "$lab_name" off >/dev/null
answering_addrs "$n" >"$bench_tmp/targets"

{
  service_settings "$rm_port"
  cat <<CONFIG
modules:
  icmp: {allow: [10.210.0.0/22]}
CONFIG
} >"$bench_tmp/reachmeter.yaml"
cat >"$bench_tmp/blackbox.yml" <<CONFIG
modules:
  icmp:
    prober: icmp
    timeout: 5s
CONFIG

start_service "$bench_tmp/reachmeter.yaml" "$rm_port"
rm_pid=$service_pid
ip netns exec "$prober_ns" "$blackbox" --config.file="$bench_tmp/blackbox.yml" \
  --web.listen-address="127.0.0.1:$bb_port" >"$bench_tmp/bb.out" 2>&1 </dev/null &
bb_pid=$!
bench_pids+=("$bb_pid")
for i in $(seq 1 100); do
  in_prober curl -s --noproxy '*' -o /dev/null --max-time 1 "http://127.0.0.1:$bb_port/metrics" &&
    break
  ((i < 100)) || bench_die "the exporter did not serve: $(cat "$bench_tmp/bb.out")"
  sleep 0.1
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One burst against PORT (server PID); sets wall, cpu, peak, ok.
burst() {
  local port=$1 pid=$2 c0 c1 stop
  stop="$bench_tmp/stop-$port"
  rm -f "$stop"
  sample_threads "$pid" "$stop" >"$bench_tmp/peak-$port" &
  local sampler=$!
  c0=$(cpu_ticks "$pid")
  timed in_prober xargs -P "$parallel" -I{} curl -s --noproxy '*' --max-time 30 \
    -H 'X-Prometheus-Scrape-Timeout-Seconds: 10' \
    "http://127.0.0.1:$port/probe?module=icmp&target={}" <"$bench_tmp/targets"
  c1=$(cpu_ticks "$pid")
  touch "$stop"
  wait "$sampler"
  wall=$elapsed
  cpu=$(awk -v t=$((c1 - c0)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  peak=$(cat "$bench_tmp/peak-$port")
  ok=$(grep -c '^probe_success 1' <<<"$out" || true)
}

burst "$rm_port" "$rm_pid"
rm_wall=$wall rm_cpu=$cpu rm_peak=$peak rm_ok=$ok
burst "$bb_port" "$bb_pid"
bb_wall=$wall bb_cpu=$cpu bb_peak=$peak bb_ok=$ok

printf '%-30s %10s %10s %8s %10s\n' "" "wall s" "CPU s" "threads" "succeeded"
printf '%-30s %10s %10s %8s %10s\n' "reachmeter /probe" "$rm_wall" "$rm_cpu" "$rm_peak" "$rm_ok/$n"
printf '%-30s %10s %10s %8s %10s\n' "blackbox-exporter /probe" "$bb_wall" "$bb_cpu" "$bb_peak" \
  "$bb_ok/$n"
echo "reachmeter / blackbox-exporter: wall $(ratio "$rm_wall" "$bb_wall"), CPU $(ratio "$rm_cpu" "$bb_cpu"), threads $(ratio "$rm_peak" "$bb_peak")"
