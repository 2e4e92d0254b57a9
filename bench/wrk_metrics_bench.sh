#!/usr/bin/env bash
# Requests a second on a cached /metrics at small scale: `wrk -t2 -c50 -d10s`
# on the binary with 20 answering ping targets (after one probing scrape, so
# every request of the run is answered from the 15 s cache), beside
# prometheus-blackbox-exporter serving its own /metrics (a configuration
# that probes nothing), both in the lab's prober namespace on loopback.
# Prints each one's requests a second, answer size and errors, and the ratio
# ours / blackbox exporter.
#
# Run by hand, as root, after building (cmake --build build):
#
#   bench/wrk_metrics_bench.sh [TARGETS [SECONDS [BUILD_DIR]]]    (default 20 10 build)
#
# Needs wrk and prometheus-blackbox-exporter (apt-get install wrk
# prometheus-blackbox-exporter; the package's own service, if it starts one,
# is not used: stop and disable it).
set -euo pipefail

n_targets=${1:-20}
seconds=${2:-10}
build=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

command -v wrk >/dev/null || bench_die "wrk is not installed (apt-get install wrk)"
command -v prometheus-blackbox-exporter >/dev/null ||
  bench_die "prometheus-blackbox-exporter is not installed"
((n_targets >= 1 && n_targets <= 1016)) || bench_die "1 to 1016 targets"
((seconds >= 1 && seconds <= 12)) || bench_die "1 to 12 seconds (the cache keeps results 15 s)"

lab_up
port=9118
peer_port=9115
config=$bench_tmp/reachmeter.yaml
{
  service_settings "$port"
  answering_addrs "$n_targets" |
    awk '{ printf "  - {name: a%d, host: \"%s\", type: ICMP}\n", NR, $1 }'
} >"$config"

# wrk's requests a second, errors and non-2xx answers of URL; sets rps and problems.
run_wrk() {
  local url=$1 out
  out=$(in_prober wrk -t2 -c50 -d"${seconds}s" "$url")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  problems=$(awk '/Socket errors|Non-2xx/ { sub(/^ +/, ""); printf "%s; ", $0 }' <<<"$out")
  [[ -n "$rps" ]] || bench_die "wrk printed no rate: $out"
}

start_service "$config" "$port"
scrape "$port" "$bench_tmp/metrics.txt"
ours_bytes=$(stat -c %s "$bench_tmp/metrics.txt")
run_wrk "http://127.0.0.1:$port/metrics"
ours_rps=$rps ours_problems=$problems
stop_service "$service_pid"

# A module that is only ever used by /probe, which nothing requests.
printf 'modules:\n  icmp_idle:\n    prober: icmp\n' >"$bench_tmp/blackbox.yml"
ip netns exec "$prober_ns" prometheus-blackbox-exporter --config.file="$bench_tmp/blackbox.yml" \
  --web.listen-address="127.0.0.1:$peer_port" >"$bench_tmp/blackbox.out" 2>&1 </dev/null &
peer_pid=$!
bench_pids+=("$peer_pid")
for i in $(seq 1 100); do
  in_prober curl -s --noproxy '*' -o "$bench_tmp/peer.txt" --max-time 1 \
    "http://127.0.0.1:$peer_port/metrics" && break
  kill -0 "$peer_pid" 2>/dev/null || bench_die "the exporter did not start: $(cat "$bench_tmp/blackbox.out")"
  sleep 0.1
done
[[ -s "$bench_tmp/peer.txt" ]] || bench_die "the exporter did not serve"
peer_bytes=$(stat -c %s "$bench_tmp/peer.txt")
run_wrk "http://127.0.0.1:$peer_port/metrics"
peer_rps=$rps peer_problems=$problems
stop_service "$peer_pid"

echo "== wrk -t2 -c50 -d${seconds}s on a cached /metrics, in $prober_ns"
printf '%-28s %10s requests/s  (%s bytes) %s\n' "reachmeter ($n_targets targets)" "$ours_rps" \
  "$ours_bytes" "$ours_problems"
printf '%-28s %10s requests/s  (%s bytes) %s\n' "blackbox exporter (own)" "$peer_rps" \
  "$peer_bytes" "$peer_problems"
echo "ratio ours/blackbox exporter: $(ratio "$ours_rps" "$peer_rps")"
