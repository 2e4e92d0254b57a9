#!/usr/bin/env bash
# The HTTP server under hostile load on loopback, three rounds:
#
#  1. /metrics latency with remembered credentials (a right user and password,
#     sent once first), without and then during a flood of 100 wrong-password
#     requests a second for 30 s. Goal: p99 under 1 s during the flood.
#  2. /metrics and /healthz latency while 2,000 connections each send half a
#     request line and reconnect when closed, for 30 s; the binary runs with
#     1,024 descriptors, so its connection bound (512) is hit. Goal: p99 under
#     1 s.
#  3. A soak: one client scraping as fast as it can and a POST /-/reload
#     every 100 ms, sampling the binary's RSS every 10 s. Goal: flat memory
#     (the last sample within 10 % of the one at 10 s, after warm-up).
#
# Each latency is over a few hundred sequential requests, each on a new
# connection. Run by hand, as root (the ping target needs a raw socket),
# after building the binary and the load generator:
#
#   cmake --build build-test --target reachmeter slow_clients
#   bench/hardening_bench.sh [--soak SECONDS] [BUILD_DIR]
#
# Needs curl and python3 (its crypt module makes the bcrypt hash).
set -euo pipefail

soak=300
build=
while (($#)); do
  case $1 in
    --soak) soak=${2:?--soak needs SECONDS}; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
build=${build:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-test}
binary=$build/reachmeter
clients=$build/bench/slow_clients
base_port=${RM_PORT:-19218}
flood_seconds=30
half_connections=2000
samples=300

die() { echo "$(basename "$0"): $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "needs root"
[[ -x "$binary" ]] || die "build $binary first"
[[ -x "$clients" ]] || die "build $clients first (--target slow_clients)"
command -v curl >/dev/null || die "curl is not installed"
python=$(command -v python3) || die "python3 is not installed"
[[ $soak =~ ^[0-9]+$ && $soak -ge 10 ]] || die "--soak takes at least 10 seconds"

tmp=$(mktemp -d /tmp/reachmeter-hardening-bench.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A bcrypt hash at cost 10 (as htpasswd -B writes by default) of PASSWORD.
bcrypt() {
  "$python" -W ignore - "$1" <<'PY'
import crypt, random, sys
alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
salt = "".join(random.choice(alphabet) for _ in range(21)) + random.choice(".Oeu")
print(crypt.crypt(sys.argv[1], "$2y$10$" + salt))
PY
}

# Writes the settings of the binary on PORT to FILE: a few loopback targets.
settings() {
  local port=$1 file=$2
  cat >"$file" <<CONFIG
log:
  log_path: $tmp/reachmeter-$port.log
  level: warn
address: 127.0.0.1
port: $port
icmp: {interval: 5s}
mtr: {interval: 5s}
tcp: {interval: 5s}
http_get: {interval: 5s}
targets:
  - {name: loopback, host: 127.0.0.1, type: ICMP}
  - {name: loopback2, host: 127.0.0.2, type: ICMP}
  - {name: self, host: 127.0.0.1, type: TCP, port: $port}
CONFIG
}

# Starts the binary on PORT with more FLAGS, under the command in the array
# `prefix` if any (prlimit execs it, so the pid stays the binary's); sets
# service_pid and waits until it serves.
prefix=()
start_service() {
  local port=$1 i
  shift
  settings "$port" "$tmp/reachmeter-$port.yaml"
  "${prefix[@]}" "$binary" -c "$tmp/reachmeter-$port.yaml" \
    --config.file="$tmp/reachmeter-$port.yaml" "$@" \
    >"$tmp/stdout-$port" 2>"$tmp/stderr-$port" </dev/null &
  service_pid=$!
  pids+=("$service_pid")
  for i in $(seq 100); do
    # Any answer (401 included) means it serves.
    [[ $(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 1 \
      "http://127.0.0.1:$port/healthz") != 000 ]] && return 0
    kill -0 "$service_pid" 2>/dev/null || die "the binary did not start: $(cat "$tmp/stderr-$port")"
    sleep 0.1
  done
  die "the binary did not serve on port $port"
}

stop_service() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Sends COUNT sequential GETs of URL, each on a new connection, PAUSE seconds
# apart, optionally with "Authorization: Basic B64"; prints
# "p50_ms p99_ms max_ms failed" (a failure: no answer, or one other than 200,
# within 10 s; counted at 10 s).
latency() {
  "$python" - "$@" <<'PY'
import http.client, math, sys, time
url, count, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
auth = sys.argv[4] if len(sys.argv) > 4 else ""
rest = url.split("://", 1)[1]
hostport, path = rest.split("/", 1)
host, port = hostport.split(":")
headers = {"Connection": "close"}
if auth:
    headers["Authorization"] = "Basic " + auth
times, failed = [], 0
for _ in range(count):
    start = time.monotonic()
    try:
        c = http.client.HTTPConnection(host, int(port), timeout=10)
        c.request("GET", "/" + path, headers=headers)
        r = c.getresponse()
        r.read()
        ok = r.status == 200
        c.close()
    except Exception:
        ok = False
    t = time.monotonic() - start
    if not ok:
        failed += 1
        t = max(t, 10.0)
    times.append(t * 1000)
    time.sleep(pause)
times.sort()
n = len(times)
p50 = times[(n - 1) // 2]
p99 = times[max(0, math.ceil(0.99 * n) - 1)]
print(f"{p50:.3f} {p99:.3f} {times[-1]:.3f} {failed}")
PY
}

# Prints a result line: WHAT, "p50 p99 max failed", the goal on p99 in ms.
report_latency() {
  local what=$1 goal_ms=$3 p50 p99 max failed verdict
  read -r p50 p99 max failed <<<"$2"
  if [[ -z $goal_ms ]]; then
    verdict="(no goal)"
  elif awk -v p="$p99" -v g="$goal_ms" 'BEGIN { exit !(p < g) }'; then
    verdict="goal p99 < ${goal_ms} ms: met"
  else
    verdict="goal p99 < ${goal_ms} ms: missed"
  fi
  printf '%-52s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  failed %3s  %s\n' \
    "$what" "$p50" "$p99" "$max" "$failed" "$verdict"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

echo "reachmeter hardening benchmark: loopback, $(nproc) cores, $samples requests per latency"

# --- 1. Wrong passwords --------------------------------------------------------
port=$base_port
user=prometheus
password="right horse battery"
hash=$(bcrypt "$password")
[[ $hash == '$2y$10$'* ]] || die "python3's crypt made no bcrypt hash"
cat >"$tmp/web.yaml" <<WEB
basic_auth_users:
  $user: $hash
WEB
right=$(printf '%s:%s' "$user" "$password" | base64 -w0)
wrong=$(printf '%s:%s' "$user" "wrong horse" | base64 -w0)
start_service "$port" --web.config.file="$tmp/web.yaml"
url=http://127.0.0.1:$port/metrics
# Remembered from here on; the first scrape also runs the probes.
[[ $(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -u "$user:$password" "$url") == 200 ]] ||
  die "the right password was refused"
[[ $(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -u "$user:wrong horse" "$url") == 401 ]] ||
  die "the wrong password was not refused"

echo
echo "1. /metrics with remembered credentials, bcrypt cost 10"
quiet=$(latency "$url" "$samples" 0.02 "$right")
report_latency "no flood" "$quiet" ""
"$clients" wrongpw "$port" 100 "$flood_seconds" "$wrong" >"$tmp/flood.out" &
flood_pid=$!
pids+=("$flood_pid")
sleep 1
# 300 requests 60 ms apart stay inside the flood.
noisy=$(latency "$url" "$samples" 0.06 "$right")
wait "$flood_pid" || true
report_latency "during 100 wrong passwords/s for ${flood_seconds} s" "$noisy" 1000
echo "   load generator: $(cat "$tmp/flood.out")"
stop_service "$service_pid"

# --- 2. Half request lines -------------------------------------------------------
port=$((base_port + 1))
# Half of 1,024 descriptors: a bound of 512 connections.
prefix=(prlimit --nofile=1024)
start_service "$port"
prefix=()
echo
echo "2. $half_connections connections sending half a request line, binary at --nofile=1024"
curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/metrics"
quiet_m=$(latency "http://127.0.0.1:$port/metrics" 100 0.02)
report_latency "/metrics, no flood" "$quiet_m" ""
(
  ulimit -n $((half_connections + 1024))
  exec "$clients" half "$port" "$half_connections" "$flood_seconds"
) >"$tmp/half.out" &
half_pid=$!
pids+=("$half_pid")
sleep 2
noisy_m=$(latency "http://127.0.0.1:$port/metrics" 150 0.04)
noisy_h=$(latency "http://127.0.0.1:$port/healthz" 150 0.04)
wait "$half_pid" || true
report_latency "/metrics during the half requests" "$noisy_m" 1000
report_latency "/healthz during the half requests" "$noisy_h" 1000
echo "   load generator: $(cat "$tmp/half.out")"
kill -0 "$service_pid" 2>/dev/null || die "the binary died under the half requests"
stop_service "$service_pid"

# --- 3. Soak ---------------------------------------------------------------------
port=$((base_port + 2))
start_service "$port"
echo
echo "3. soak for $soak s: scrapes back to back on one connection, POST /-/reload every 100 ms"
curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/metrics"
"$python" - "$port" "$soak" >"$tmp/scrapes.out" <<'PY' &
import http.client, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
ok = bad = 0
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
while time.monotonic() < end:
    try:
        c.request("GET", "/metrics")
        r = c.getresponse()
        r.read()
        if r.status == 200: ok += 1
        else: bad += 1
    except Exception:
        bad += 1
        c.close()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
print(f"{ok} scrapes answered 200, {bad} not")
PY
scraper_pid=$!
pids+=("$scraper_pid")
(
  end=$((SECONDS + soak))
  ok=0 bad=0
  while ((SECONDS < end)); do
    if [[ $(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 5 -X POST \
      "http://127.0.0.1:$port/-/reload") == 200 ]]; then ((++ok)); else ((++bad)); fi
    sleep 0.1
  done
  echo "$ok reloads answered 200, $bad not"
) >"$tmp/reloads.out" &
reloader_pid=$!
pids+=("$reloader_pid")
rss=()
for ((t = 0; t <= soak; t += 10)); do
  rss+=("$(rss_kib "$service_pid")")
  ((t + 10 <= soak)) && sleep 10
done
wait "$scraper_pid" || true
wait "$reloader_pid" || true
kill -0 "$service_pid" 2>/dev/null || die "the binary died during the soak"
first=${rss[0]} last=${rss[-1]} max=0
for r in "${rss[@]}"; do ((r > max)) && max=$r; done
echo "   RSS samples (KiB, every 10 s): ${rss[*]}"
# Flat: the last sample within 10 % of the one at 10 s (the allocator's
# warm-up in the first seconds is not growth).
warm=${rss[1]}
if awk -v w="$warm" -v l="$last" 'BEGIN { exit !(l <= w * 1.10) }'; then
  verdict="met"
else
  verdict="missed"
fi
printf '%-52s first %d KiB  max %d KiB  last %d KiB  goal flat (last within 10 %% of 10 s): %s\n' \
  "RSS during the soak" "$first" "$max" "$last" "$verdict"
echo "   scraper: $(cat "$tmp/scrapes.out"); reloader: $(cat "$tmp/reloads.out")"
stop_service "$service_pid"
