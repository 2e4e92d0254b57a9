#!/usr/bin/env bash
# Ping at scale: for each N given, N answering + N/5 silent ping targets.
#
#  1. One probing scrape of the binary (its cache empty) beside
#     `fping -C 3 -i 1 -q` on the same addresses, one after the other in the
#     same run, both in the lab's prober namespace: wall time, CPU
#     (user + system, from /proc/PID/stat for the binary and from the kernel's
#     account of the finished child for fping), private memory
#     (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup: the binary's
#     after the scrape and its peak during it, fping's peak during its run) and
#     the ratios ours / fping. Also checks what the scrape published.
#  2. Cached /metrics scrapes (results still within the 15 s cache; a fresh
#     probing scrape is done first, unmeasured, when they are about to age
#     out; a warning when even that outlasts the cache) in text, gzip and
#     protobuf, REPEAT (default 5) of each: median latency, CPU per scrape,
#     the answer's size, and private memory after each form's scrapes, one
#     form after the other in that order. Memory
#     that climbs from one form to the next is what the scrape threads keep.
#
# At N = 10000 it prints the goals beside the numbers: private memory at
# most 40 MB, a cached text scrape in at most 100 ms, CPU at most fping's,
# the probing scrape in at most 5.5 s.
#
# The lab (tests/lab/lab.sh) holds only about a thousand answering
# addresses, so this adds a local route for 10.220.0.0/16 on the target's
# loopback (every address of it answers echo requests, four hops away) and
# a blackhole route for 10.221.0.0/16 in the third router (nothing answers).
# Both live in the lab's own namespaces and go with them.
#
# Run by hand, as root, after building (cmake --build build):
#
#   bench/scale_bench.sh [N ...]          (default: 1000 10000)
#
# Environment: BUILD_DIR (default build/ of this tree), REPEAT (cached scrapes
# per form), PROFILE_DIR: when set, `perf record` (DWARF call graphs) runs on the binary during
# each probing scrape and its data goes to PROFILE_DIR/perf-N.data (the cached text scrapes':
# PROFILE_DIR/perf-N-cached.data; their times then include perf's cost); PROBE_ONLY=1: only
# the probing scrape, one line each (to compare builds: BUILD_DIR=a ... then b).
# On a machine shared with builds, `nice -n -15 bench/scale_bench.sh ...` keeps their load
# out of the wall times (the binary, curl and fping all inherit it).
# fping must be installed (apt-get install fping); perf (linux-perf) only for
# PROFILE_DIR.
set -euo pipefail

sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000)
build=${BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
repeat=${REPEAT:-5}
profile_dir=${PROFILE_DIR:-}
probe_only=${PROBE_ONLY:-}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

command -v fping >/dev/null || bench_die "fping is not installed (apt-get install fping)"
[[ -z "$profile_dir" ]] || command -v perf >/dev/null || bench_die "perf is not installed"
for n in "${sizes[@]}"; do
  [[ "$n" =~ ^[0-9]+$ ]] && ((n >= 5 && n <= 60000)) || bench_die "N must be 5 to 60000, not '$n'"
done
((repeat >= 1)) || bench_die "REPEAT must be at least 1"

lab_up
ip netns exec "$lab_name-t" ip route add local 10.220.0.0/16 dev lo
ip netns exec "$lab_name-r3" ip route add blackhole 10.221.0.0/16
port=9118
hz=$(getconf CLK_TCK)
proto_accept='application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited'

# N addresses of PREFIX (10.220 or 10.221), one a line.
range_addrs() {
  awk -v n="$1" -v p="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s.%d.%d\n", p, int(i / 250), i % 250 + 1 }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
private_kb() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s + 0 }' "/proc/$1/smaps_rollup"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
secs() { awk -v t="$1" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "met" : "MISSED") }'; }

# Whether a scrape of SECONDS that starts now ends within 14 s of START.
fresh() { awk -v s="$1" -v d="$2" -v now="$EPOCHREALTIME" 'BEGIN { exit !(now + d - s < 14) }'; }

# The largest private memory of PID (in kB) until the file STOP exists or PID ends.
sample_private() {
  local pid=$1 stop=$2 max=0 kb
  while [[ ! -e "$stop" ]] && kill -0 "$pid" 2>/dev/null; do
    kb=$(private_kb "$pid" 2>/dev/null) || break
    ((kb > max)) && max=$kb
    sleep 0.05
  done
  echo "$max"
}

# One scrape of /metrics on the port; ACCEPT and ENCODING headers optional.
# Sets scrape_seconds and scrape_bytes (the size as sent).
scrape_as() {
  local file=$1 accept=${2:-} encoding=${3:-} result
  local -a headers=()
  [[ -z "$accept" ]] || headers+=(-H "Accept: $accept")
  [[ -z "$encoding" ]] || headers+=(-H "Accept-Encoding: $encoding")
  result=$(in_prober curl -sS --noproxy '*' --max-time 300 "${headers[@]}" -o "$file" \
    -w '%{time_total} %{size_download}' "http://127.0.0.1:$port/metrics") ||
    bench_die "scrape failed"
  scrape_seconds=${result% *}
  scrape_bytes=${result#* }
}

# What a text exposition published: answering addresses with status 1 and
# loss 0, silent ones with status 0.
published() {
  awk -v answering="$bench_tmp/answering.txt" -v silent="$bench_tmp/silent.txt" '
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
    }' "$1"
}

run_size() {
  local n=$1 n_silent=$(($1 / 5)) addrs=$bench_tmp/addrs.txt config=$bench_tmp/reachmeter.yaml
  range_addrs "$n" 10.220 >"$bench_tmp/answering.txt"
  range_addrs "$n_silent" 10.221 >"$bench_tmp/silent.txt"
  cat "$bench_tmp/answering.txt" "$bench_tmp/silent.txt" >"$addrs"
  {
    service_settings "$port"
    awk '{ printf "  - {name: a%d, host: \"%s\", type: ICMP}\n", NR, $1 }' "$bench_tmp/answering.txt"
    awk '{ printf "  - {name: s%d, host: \"%s\", type: ICMP}\n", NR, $1 }' "$bench_tmp/silent.txt"
  } >"$config"

  # --- the probing scrape ---
  start_service "$config" "$port"
  local pid=$service_pid mem_start c0 c1 perf_pid=""
  mem_start=$(private_kb "$pid")
  rm -f "$bench_tmp/stop"
  sample_private "$pid" "$bench_tmp/stop" >"$bench_tmp/peak" &
  local sampler=$!
  if [[ -n "$profile_dir" ]]; then
    mkdir -p "$profile_dir"
    perf record --call-graph dwarf,16384 -F 199 -o "$profile_dir/perf-$n.data" -p "$pid" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  c0=$(cpu_ticks "$pid")
  local probe_start=$EPOCHREALTIME
  scrape_as "$bench_tmp/metrics.txt"
  c1=$(cpu_ticks "$pid")
  if [[ -n "$perf_pid" ]]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  touch "$bench_tmp/stop"
  wait "$sampler"
  local ours_wall=$scrape_seconds ours_ticks=$((c1 - c0)) ours_peak ours_mem ours_bytes=$scrape_bytes
  ours_peak=$(cat "$bench_tmp/peak")
  ours_mem=$(private_kb "$pid")
  local ours_published ours_probing
  ours_published=$(published "$bench_tmp/metrics.txt")
  # The family's own account of its probes, the rest of the scrape being
  # the exposition: on a busy machine the part that the send rate does not set.
  ours_probing=$(awk '/^reachmeter_collect_duration_seconds\{family="ping"\}/ { printf "%.2f", $NF }' \
    "$bench_tmp/metrics.txt")

  if [[ -n "$probe_only" ]]; then
    stop_service "$pid"
    printf '== %d + %d: probing scrape %.2f s, its probes %s s, CPU %s s; %s\n' "$n" "$n_silent" \
      "$ours_wall" "${ours_probing:-?}" "$(secs "$ours_ticks")" "$ours_published"
    return 0
  fi

  # --- cached scrapes, one form after the other ---
  local form accept encoding i reprobes=0 stale=0 last=0.5
  local -a cached_lines=()
  local text_median=""
  for form in text gzip protobuf; do
    accept="" encoding=""
    [[ $form == gzip ]] && encoding=gzip
    [[ $form == protobuf ]] && accept=$proto_accept
    : >"$bench_tmp/lat"
    local ticks=0 bytes=0
    perf_pid=""
    if [[ -n "$profile_dir" && $form == text ]]; then
      perf record --call-graph dwarf,16384 -F 999 -o "$profile_dir/perf-$n-cached.data" -p "$pid" \
        >/dev/null 2>&1 &
      perf_pid=$!
      sleep 0.5
    fi
    for ((i = 0; i < repeat; i++)); do
      # Results age out 15 s after they were taken, the first of them soon
      # after the probing scrape started: probe again unless this scrape, as
      # long as the last one, ends within 14 s of that start.
      if ! fresh "$probe_start" "$last"; then
        probe_start=$EPOCHREALTIME
        scrape_as "$bench_tmp/reprobe.txt"
        ((++reprobes))
        # A probing scrape that outlasts the cache leaves nothing cached.
        fresh "$probe_start" 0.5 || stale=1
      fi
      c0=$(cpu_ticks "$pid")
      scrape_as "$bench_tmp/cached.$form" "$accept" "$encoding"
      c1=$(cpu_ticks "$pid")
      ticks=$((ticks + c1 - c0))
      bytes=$scrape_bytes
      last=$scrape_seconds
      echo "$scrape_seconds" >>"$bench_tmp/lat"
    done
    if [[ -n "$perf_pid" ]]; then
      kill -INT "$perf_pid" 2>/dev/null || true
      wait "$perf_pid" 2>/dev/null || true
    fi
    local med per_scrape
    med=$(median <"$bench_tmp/lat")
    [[ $form == text ]] && text_median=$med
    per_scrape=$(awk -v t="$ticks" -v r="$repeat" -v hz="$hz" 'BEGIN { printf "%.3f", t / r / hz }')
    cached_lines+=("$(printf '  %-9s median %7.1f ms (of %d: %s ms), CPU %.3f s per scrape, %s bytes, private memory after: %s MB' \
      "$form" "$(awk -v s="$med" 'BEGIN { print s * 1000 }')" "$repeat" \
      "$(awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $1 * 1000 }' "$bench_tmp/lat")" \
      "$per_scrape" "$bytes" "$(mb "$(private_kb "$pid")")")")
  done
  local text_lines
  text_lines=$(grep -c -v '^#' "$bench_tmp/cached.text" || true)
  stop_service "$pid"

  # --- fping on the same addresses, after the binary stopped ---
  # The subshell's `times` reports the CPU of its finished children: fping's.
  rm -f "$bench_tmp/stop" "$bench_tmp/fping.pid"
  local f0=$EPOCHREALTIME
  (
    ip netns exec "$prober_ns" fping -C 3 -i 1 -q -f "$addrs" >"$bench_tmp/fping.out" 2>&1 &
    echo $! >"$bench_tmp/fping.pid"
    wait $! || true
    times >"$bench_tmp/fping.times"
  ) &
  local fping_runner=$!
  while [[ ! -s "$bench_tmp/fping.pid" ]]; do sleep 0.01; done
  local fping_pid
  fping_pid=$(cat "$bench_tmp/fping.pid")
  sample_private "$fping_pid" "$bench_tmp/stop" >"$bench_tmp/fping.peak" &
  sampler=$!
  wait "$fping_runner"
  local f1=$EPOCHREALTIME
  touch "$bench_tmp/stop"
  wait "$sampler"
  local fping_wall fping_cpu fping_peak fping_answered
  fping_wall=$(awk -v a="$f0" -v b="$f1" 'BEGIN { printf "%.3f", b - a }')
  # Second line of `times`: children's user and system time, as 0m1.234s.
  fping_cpu=$(sed -n 2p "$bench_tmp/fping.times" | awk '{
      s = 0
      for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
      printf "%.2f", s }')
  fping_peak=$(cat "$bench_tmp/fping.peak")
  fping_answered=$(grep -c ' : [0-9]' "$bench_tmp/fping.out" || true)

  local ours_cpu
  ours_cpu=$(secs "$ours_ticks")
  echo "== $n answering + $n_silent silent addresses, 3 echoes each, in $prober_ns"
  echo "probing scrape (cache empty):"
  printf '  %-11s wall %7.2f s   CPU %6.2f s   private memory %7s MB (peak %s MB, %s MB before)\n' \
    reachmeter "$ours_wall" "$ours_cpu" "$(mb "$ours_mem")" "$(mb "$ours_peak")" "$(mb "$mem_start")"
  printf '  %-11s wall %7.2f s   CPU %6.2f s   private memory %7s MB (peak)\n' \
    "fping -i 1" "$fping_wall" "$fping_cpu" "$(mb "$fping_peak")"
  printf '  %-11s wall %7s     CPU %6s     private memory %7s (peak / peak)\n' "ours/fping" \
    "$(ratio "$ours_wall" "$fping_wall")" "$(ratio "$ours_cpu" "$fping_cpu")" \
    "$(ratio "$ours_peak" "$fping_peak")"
  echo "  published: $ours_published; $ours_bytes bytes"
  echo "  the ping family's probes took ${ours_probing:-?} s of the scrape (reachmeter_collect_duration_seconds)"
  echo "  fping: $fping_answered/$((n + n_silent)) addresses answered"
  echo "cached /metrics ($text_lines series in text; $reprobes unmeasured probing scrapes kept the cache fresh):"
  printf '%s\n' "${cached_lines[@]}"
  ((stale == 0)) || echo "  NOT CACHED: a probing scrape took longer than the 15 s cache keeps results; some of these scrapes probed"
  if ((n == 10000)); then
    local final_mem
    final_mem=$(sed -n 's/.*private memory after: \([0-9.]*\) MB$/\1/p' <<<"${cached_lines[2]}")
    echo "goals at 10000 + 2000:"
    echo "  private memory <= 40 MB:     $final_mem MB after all cached scrapes: $(verdict "$final_mem" 40)"
    echo "  cached text scrape <= 100 ms: $(awk -v s="$text_median" 'BEGIN { printf "%.1f", s * 1000 }') ms: $(verdict "$text_median" 0.1)"
    echo "  CPU <= fping's:              $ours_cpu s against $fping_cpu s: $(verdict "$ours_cpu" "$fping_cpu")"
    echo "  probing scrape <= 5.5 s:     $(printf %.2f "$ours_wall") s: $(verdict "$ours_wall" 5.5)"
  fi
  echo
}

for n in "${sizes[@]}"; do run_size "$n"; done
