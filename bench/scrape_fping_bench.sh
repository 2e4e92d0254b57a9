#!/usr/bin/env bash
# One scrape of the binary with ANSWERING answering and SILENT silent ping
# targets (default 1000 + 200) beside `fping -C 3 -q` on the same addresses,
# both inside the network lab's prober namespace. Prints the scrape's wall
# time, the binary's largest thread count during it, what it published, the
# time fping took (with its default 10 ms send interval, and at -i 1, its
# fastest), and the ratios. Goal: the 1000 + 200 scrape under 5 s.
#
# Run by hand, as root, after building (cmake --build build):
#
#   bench/scrape_fping_bench.sh [ANSWERING [SILENT [BUILD_DIR]]]
#
# fping is not needed by anything else; install it for this benchmark only:
#   apt-get install fping
set -euo pipefail

n_answering=${1:-1000}
n_silent=${2:-200}
build=${3:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-test}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

command -v fping >/dev/null || bench_die "fping is not installed (apt-get install fping)"
((n_answering <= 1016 && n_silent <= 254)) || bench_die "at most 1016 answering and 254 silent"

lab_up
port=9118
addrs=$bench_tmp/addrs.txt
config=$bench_tmp/reachmeter.yaml
answering_addrs "$n_answering" >"$bench_tmp/answering.txt"
silent_addrs "$n_silent" >"$bench_tmp/silent.txt"
cat "$bench_tmp/answering.txt" "$bench_tmp/silent.txt" >"$addrs"
{
  service_settings "$port"
  awk '{ printf "  - {name: a%d, host: \"%s\", type: ICMP}\n", NR, $1 }' "$bench_tmp/answering.txt"
  awk '{ printf "  - {name: s%d, host: \"%s\", type: ICMP}\n", NR, $1 }' "$bench_tmp/silent.txt"
} >"$config"

start_service "$config" "$port"
rm -f "$bench_tmp/stop"
sample_threads "$service_pid" "$bench_tmp/stop" >"$bench_tmp/threads" &
sampler=$!
scrape "$port" "$bench_tmp/metrics.txt"
touch "$bench_tmp/stop"
wait "$sampler"
threads=$(cat "$bench_tmp/threads")
stop_service "$service_pid"

# What the scrape published: answering addresses with status 1 and loss 0,
# silent ones with status 0.
published=$(awk -v answering="$bench_tmp/answering.txt" -v silent="$bench_tmp/silent.txt" '
  BEGIN {
    while ((getline a < answering) > 0) want[a] = 1
    while ((getline s < silent) > 0) want[s] = 0
  }
  /^ping_(status|loss_percent)\{/ {
    match($0, /target_ip="[^"]*"/)
    ip = substr($0, RSTART + 11, RLENGTH - 12)
    if (!(ip in want)) next
    if ($0 ~ /^ping_status/) status[ip] = $NF; else loss[ip] = $NF
  }
  END {
    for (ip in want) {
      if (want[ip] == 1) { na++; if (status[ip] == 1 && loss[ip] == 0) ok_a++ }
      else { ns++; if (status[ip] == 0) ok_s++ }
    }
    printf "%d/%d answering with status 1 and loss 0, %d/%d silent with status 0", ok_a, na, ok_s, ns
  }' "$bench_tmp/metrics.txt")

# fping prints one line per address on standard error; it exits 1 when some
# did not answer.
run_fping() { in_prober fping -C 3 -q "$@" -f "$addrs" 2>&1 || true; }
timed run_fping
fping_default=$elapsed
fping_answered=$(grep -c ': [0-9]' <<<"$out" || true)
timed run_fping -i 1
fping_fast=$elapsed

total=$((n_answering + n_silent))
echo "== $n_answering answering + $n_silent silent addresses, 3 echoes each, in $prober_ns"
echo "reachmeter scrape:        ${scrape_seconds} s ($published; at most $threads threads)"
echo "fping -C 3 -q:            ${fping_default} s ($fping_answered/$total addresses answered)"
echo "fping -C 3 -q -i 1:       ${fping_fast} s"
echo "ratio reachmeter/fping:       $(ratio "$scrape_seconds" "$fping_default")"
echo "ratio reachmeter/fping -i 1:  $(ratio "$scrape_seconds" "$fping_fast")"
echo "goal (1000 + 200): scrape under 5 s: $(awk -v s="$scrape_seconds" 'BEGIN { print (s < 5 ? "met" : "missed") }')"
