#!/usr/bin/env bash
# One scrape of 300 open + 300 silent TCP port targets and 200 HTTP GET
# targets in the network lab (a keep-alive HTTP server on the target node),
# then a second scrape: the first scrape's wall time, the binary's largest
# thread count over both, the HTTP connections the server accepted for both,
# and how many results were right. With a second binary (a build of an
# earlier revision), the same for it, side by side, and the ratios; without
# one, the numbers measured on main before port tests and GETs moved onto the
# probing engine's loop (30 s, 69 threads, 400 connections) stand beside.
#
# Run by hand, as root, after building with tests (they build the server):
#
#   bench/tcp_http_scrape_bench.sh [BUILD_DIR [BASELINE_BINARY]]
set -euo pipefail

build=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-test}
baseline=${2:-}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"
responder=$build/tests/lab_http_responder
[[ -x "$responder" ]] || bench_die "build $responder first (a build with tests)"
[[ -z "$baseline" || -x "$baseline" ]] || bench_die "$baseline is not a program"

lab_up
tcp_port=7001
http_port=8080
answering_addrs 500 >"$bench_tmp/answering.txt"
silent_addrs 254 >"$bench_tmp/silent.txt"

# Runs BINARY on the targets and PORT; prints "seconds threads connections right/total".
measure() {
  local bin=$1 port=$2 config=$bench_tmp/config-$2.yaml
  {
    service_settings "$port"
    awk -v p=$tcp_port 'NR <= 300 { printf "  - {name: o%d, host: \"%s\", port: \"%d\", type: TCP}\n", NR, $1, p }' \
      "$bench_tmp/answering.txt"
    for i in $(seq 0 299); do
      printf '  - {name: s%d, host: "%s", port: "%d", type: TCP}\n' "$i" \
        "$(sed -n "$((i % 254 + 1))p" "$bench_tmp/silent.txt")" $((7000 + i / 254))
    done
    awk -v p=$http_port 'NR > 300 { printf "  - {name: g%d, host: \"http://%s:%d/ok\", type: HTTPGet}\n", NR, $1, p }' \
      "$bench_tmp/answering.txt"
  } >"$config"
  ip netns exec "${lab_name}-t" "$responder" $tcp_port $http_port >"$bench_tmp/responder-$port" &
  local responder_pid=$!
  bench_pids+=("$responder_pid")
  sleep 0.5
  binary=$bin start_service "$config" "$port"
  rm -f "$bench_tmp/stop"
  sample_threads "$service_pid" "$bench_tmp/stop" >"$bench_tmp/threads" &
  local sampler=$!
  scrape "$port" "$bench_tmp/metrics-$port.txt"
  local first=$scrape_seconds
  scrape "$port" "$bench_tmp/metrics2-$port.txt"
  touch "$bench_tmp/stop"
  wait "$sampler"
  stop_service "$service_pid"
  kill "$responder_pid" 2>/dev/null || true
  wait "$responder_pid" 2>/dev/null || true
  local right
  right=$(awk '
    /^tcp_connection_status\{/ { n++; if (($0 ~ /name="o/ && $NF == 1) || ($0 ~ /name="s/ && $NF == 0)) ok++ }
    /^http_get_status\{/ { n++; if ($NF == 200) ok++ }
    END { printf "%d/%d", ok, n }' "$bench_tmp/metrics-$port.txt")
  echo "$first $(cat "$bench_tmp/threads") $(grep -c "accepted $http_port" "$bench_tmp/responder-$port" || true) $right"
}

read -r secs threads conns right < <(measure "$binary" 9118)
echo "== 300 open + 300 silent TCP ports, 200 HTTP GETs, two scrapes, in $prober_ns"
echo "reachmeter:  scrape ${secs} s, at most $threads threads, $conns HTTP connections, $right right"
if [[ -n "$baseline" ]]; then
  read -r b_secs b_threads b_conns b_right < <(measure "$baseline" 9119)
  echo "baseline:    scrape ${b_secs} s, at most $b_threads threads, $b_conns HTTP connections, $b_right right"
  echo "ratio scrape time: $(ratio "$secs" "$b_secs"), threads: $(ratio "$threads" "$b_threads"), connections: $(ratio "$conns" "$b_conns")"
else
  echo "main before: scrape 30 s, 69 threads, 400 HTTP connections (measured in the lab, one run)"
  echo "ratio scrape time: $(ratio "$secs" 30), threads: $(ratio "$threads" 69), connections: $(ratio "$conns" 400)"
fi
echo "goal: scrape under 10 s, at most 16 threads, at most 210 connections"
