# Shared by the lab benchmarks (sourced, not run): brings up the network lab
# under a name of its own, runs the binary in its prober namespace, scrapes
# it from there, and removes everything on every way out.
#
# The caller sets `build` (the build folder) before sourcing, and calls
# lab_up once. Everything runs as root, only inside the lab's namespaces.

bench_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_root=$(cd "$bench_here/.." && pwd)
lab_sh=$bench_root/tests/lab/lab.sh
binary=$build/reachmeter
lab_name=rmbench$$
bench_tmp=$(mktemp -d /tmp/reachmeter-bench.XXXXXX)
chmod 755 "$bench_tmp"
bench_pids=()

bench_die() { echo "$(basename "$0"): $*" >&2; exit 1; }

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$lab_sh" down "$lab_name" >/dev/null 2>&1 || true
  rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

[[ $(id -u) -eq 0 ]] || bench_die "needs root"
[[ -x "$binary" ]] || bench_die "build $binary first"

# Brings up the lab; sets prober_ns and the lab's addresses (target, r1, ...).
lab_up() {
  local addrs
  addrs=$(SLOW_RESPONDER=${SLOW_RESPONDER:-$build/tests/lab_slow_responder} \
    bash "$lab_sh" up "$lab_name" 2>/dev/null) || bench_die "the lab did not come up"
  prober_ns=$(sed -n 's/^prober_ns=//p' <<<"$addrs")
  target=$(sed -n 's/^target=//p' <<<"$addrs")
  answering=$(sed -n 's/^answering=//p' <<<"$addrs")
  r1=$(sed -n 's/^r1=//p' <<<"$addrs")
  [[ -n "$prober_ns" && -n "$target" ]] || bench_die "the lab did not come up"
}

in_prober() { ip netns exec "$prober_ns" "$@"; }

# N addresses of the lab that answer echo requests (at most 1016), one a line.
answering_addrs() {
  local n=$1 third fourth count=0
  for third in 0 1 2 3; do
    for fourth in $(seq 1 254); do
      ((count < n)) || return 0
      echo "10.210.$third.$fourth"
      ((++count))
    done
  done
}

# N addresses where nothing answers (at most 254), one a line.
silent_addrs() { seq 1 "$1" | sed 's/^/10.200.99./'; }

# The configuration head for the binary on PORT, logging under the
# benchmark's folder; the caller appends target lines.
service_settings() {
  local port=$1
  cat <<SETTINGS
log:
  log_path: $bench_tmp/reachmeter-$port.log
  max_size: "10000000"
port: $port
icmp: {interval: 5s}
mtr: {interval: 5s, timeout: 1s, max-hops: 8, count: 2}
tcp: {interval: 5s}
http_get: {interval: 5s}
targets:
SETTINGS
}

# Starts the binary in the prober namespace on CONFIG (a file) and PORT and
# waits until it serves; sets service_pid.
start_service() {
  local config=$1 port=$2 i
  ip netns exec "$prober_ns" "$binary" -c "$config" --config.file="$config" \
    >"$bench_tmp/stdout-$port" 2>"$bench_tmp/stderr-$port" </dev/null &
  service_pid=$!
  bench_pids+=("$service_pid")
  for i in $(seq 1 100); do
    in_prober curl -s --noproxy '*' -o /dev/null --max-time 1 "http://127.0.0.1:$port/healthz" &&
      return 0
    kill -0 "$service_pid" 2>/dev/null || bench_die "the binary did not start: $(cat "$bench_tmp/stderr-$port")"
    sleep 0.1
  done
  bench_die "the binary did not serve on port $port"
}

stop_service() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Scrapes /metrics on PORT from the prober into FILE; sets scrape_seconds
# (curl's total time).
scrape() {
  local port=$1 file=$2
  scrape_seconds=$(in_prober curl -sS --noproxy '*' --max-time 120 -o "$file" \
    -w '%{time_total}' "http://127.0.0.1:$port/metrics") || bench_die "scrape on port $port failed"
}

# The largest thread count of PID until the file STOP exists; printed at the end.
sample_threads() {
  local pid=$1 stop=$2 max=0 n
  while [[ ! -e "$stop" ]]; do
    n=$(ls "/proc/$pid/task" 2>/dev/null | wc -l)
    ((n > max)) && max=$n
    sleep 0.02
  done
  echo "$max"
}

# Wall time of a command in seconds; its standard output goes to $out.
timed() {
  local start=$EPOCHREALTIME
  out=$("$@")
  local end=$EPOCHREALTIME
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
