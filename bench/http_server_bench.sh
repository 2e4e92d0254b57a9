#!/usr/bin/env bash
# The HTTP server under load on loopback, beside prometheus-blackbox-exporter:
# `wrk` on the binary's /healthz and /metrics (a small configuration: one
# loopback ping target, whose results are cached between scrapes) and on the
# exporter's own /metrics, the same threads, connections and duration for
# each. Prints requests per second and the 99th percentile latency of each,
# and the binary's figures over the exporter's. Goal: at least as many
# requests per second, a lower p99.
#
# Run by hand, as root (the ping target needs a raw socket), after building
# (cmake --build build):
#
#   bench/http_server_bench.sh [DURATION [CONNECTIONS [BUILD_DIR]]]
#
# Neither wrk nor the exporter is needed by anything else; install them for
# this benchmark only:
#   apt-get install wrk prometheus-blackbox-exporter
set -euo pipefail

duration=${1:-10s}
connections=${2:-50}
build=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-test}
binary=$build/reachmeter
threads=2
rm_port=${RM_PORT:-19118}
bb_port=${BB_PORT:-19115}

die() { echo "$(basename "$0"): $*" >&2; exit 1; }
command -v wrk >/dev/null || die "wrk is not installed (apt-get install wrk)"
blackbox=$(command -v prometheus-blackbox-exporter) ||
  die "prometheus-blackbox-exporter is not installed (apt-get install prometheus-blackbox-exporter)"
[[ -x "$binary" ]] || die "build $binary first"

tmp=$(mktemp -d /tmp/reachmeter-http-bench.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$tmp/reachmeter.yaml" <<CONFIG
log:
  log_path: $tmp/reachmeter.log
  level: warn
address: 127.0.0.1
port: $rm_port
icmp: {interval: 5s}
mtr: {interval: 5s}
tcp: {interval: 5s}
http_get: {interval: 5s}
targets:
  - {name: loopback, host: 127.0.0.1, type: ICMP}
CONFIG
cat >"$tmp/blackbox.yml" <<CONFIG
modules:
  tcp_connect:
    prober: tcp
CONFIG

"$binary" -c "$tmp/reachmeter.yaml" --config.file="$tmp/reachmeter.yaml" >"$tmp/rm.out" 2>&1 &
pids+=($!)
"$blackbox" --config.file="$tmp/blackbox.yml" --web.listen-address="127.0.0.1:$bb_port" \
  >"$tmp/bb.out" 2>&1 &
pids+=($!)

wait_up() {
  local url=$1 i
  for i in $(seq 100); do
    curl -fsS -o /dev/null --noproxy '*' "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  die "$url does not answer"
}
wait_up "http://127.0.0.1:$rm_port/healthz"
wait_up "http://127.0.0.1:$bb_port/metrics"
# The first scrape runs the ping; later ones read the cache.
curl -fsS -o /dev/null --noproxy '*' "http://127.0.0.1:$rm_port/metrics"

# wrk's latency text (850.00us, 1.20ms, 2.00s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}

# Runs wrk on URL; prints "requests_per_second p99_ms non_2xx".
load() {
  local out rps p99 bad
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' <<<"$out")
  echo "$rps $(to_ms "$p99") ${bad:-0}"
}

read -r rm_health_rps rm_health_p99 rm_health_bad < <(load "http://127.0.0.1:$rm_port/healthz")
read -r rm_metrics_rps rm_metrics_p99 rm_metrics_bad < <(load "http://127.0.0.1:$rm_port/metrics")
read -r bb_rps bb_p99 bb_bad < <(load "http://127.0.0.1:$bb_port/metrics")

echo "wrk -t$threads -c$connections -d$duration, loopback, $(nproc) cores"
printf '%-40s %12s %10s %8s\n' "endpoint" "requests/s" "p99 ms" "non-2xx"
printf '%-40s %12.0f %10.3f %8s\n' "reachmeter /healthz" "$rm_health_rps" "$rm_health_p99" "$rm_health_bad"
printf '%-40s %12.0f %10.3f %8s\n' "reachmeter /metrics" "$rm_metrics_rps" "$rm_metrics_p99" "$rm_metrics_bad"
printf '%-40s %12.0f %10.3f %8s\n' "blackbox-exporter /metrics" "$bb_rps" "$bb_p99" "$bb_bad"
awk -v h="$rm_health_rps" -v m="$rm_metrics_rps" -v b="$bb_rps" \
  -v hp="$rm_health_p99" -v mp="$rm_metrics_p99" -v bp="$bb_p99" 'BEGIN {
  printf "requests/s over the exporter: /healthz %.2fx, /metrics %.2fx\n", h / b, m / b
  printf "p99 over the exporter:        /healthz %.2fx, /metrics %.2fx\n", hp / bp, mp / bp
}'
