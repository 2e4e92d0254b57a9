#!/usr/bin/env bash
# Traces that share rate-limiting routers. In the network lab (prober - r1 - r2 - r3 -
# targets, the routers keeping the kernel's ICMP error limits: a burst of 6 reports to one
# source, then one a second), N traces of distinct targets four hops away, `count` COUNT,
# max-hops 30, all started at once as a scrape starts them (bench/mtr_trace_bench --many),
# for N = 20 and 100, beside:
#   - `mtr -r -n -c COUNT` of one target alone: the truth (the network loses nothing);
#   - N `mtr -r -n -c COUNT` run at once, one per target.
# Prints per TTL the mean and largest loss of each run, whether ours is within 0.05 of the
# truth at every hop (the goal), how many hops stayed unknown (a router that could not
# answer every trace in time is not asked, so its hop is not learned), and the probes sent
# per trace by ours and by mtr (the sum of its Snt column). The routers' budgets refill
# (8 s) between runs. Ours runs once with a scrape's horizon and once with HORIZON seconds
# (default 40: the time continuous traces of a longer interval have).
#
# Run by hand, as root, after building (cmake --build build):
#
#   bench/mtr_shared_bench.sh [BUILD_DIR [COUNT [HORIZON]]]
set -euo pipefail

build=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
count=${2:-10}
long_horizon=${3:-40}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

trace_bench=$build/bench/mtr_trace_bench
[[ -x "$trace_bench" ]] || bench_die "build $trace_bench first"
command -v mtr >/dev/null || bench_die "mtr is not installed (mtr-tiny)"

lab_up
refill() { sleep 8; }

# "TTL loss" lines of one `mtr -r` report, loss as a fraction; also its probes ($mtr_sent).
mtr_hops() {
  awk '/\|--/ { ttl = $1; sub(/\..*/, "", ttl); loss = $3; sub("%", "", loss);
                print ttl, loss / 100 }' "$1"
}
mtr_sent() { awk '/\|--/ { s += $4 } END { print s + 0 }' "$1"; }

echo "== truth: mtr -r -n -c $count $target alone"
in_prober mtr -r -n -c "$count" "$target" >"$bench_tmp/truth"
cat "$bench_tmp/truth"
mtr_hops "$bench_tmp/truth" >"$bench_tmp/truth.hops"
truth_sent=$(mtr_sent "$bench_tmp/truth")

summary=()
for n in 20 100; do
  answering_addrs "$n" >"$bench_tmp/addrs-$n"
  for horizon in default "$long_horizon"; do
    refill
    label="ours, $n traces, horizon $horizon"
    echo "== $label"
    args=("$trace_bench" --many "$bench_tmp/addrs-$n" "$count" 30)
    [[ $horizon == default ]] || args+=("$horizon")
    in_prober "${args[@]}" | tee "$bench_tmp/ours"
    worst=$(awk 'NR == FNR { truth[$1] = $2; next }
                 /loss_mean=/ { split($3, m, "="); t = ($1 in truth) ? truth[$1] : 0;
                                d = m[2] - t; if (d < 0) d = -d; if (d > w) w = d }
                 END { printf "%.3f", w + 0 }' "$bench_tmp/truth.hops" "$bench_tmp/ours")
    unknown=$(sed -n 's/^unknown_hops=//p' "$bench_tmp/ours")
    per_trace=$(sed -n 's/^probes_per_trace=//p' "$bench_tmp/ours")
    wall=$(sed -n 's/^wall_seconds=//p' "$bench_tmp/ours")
    goal=$(awk -v w="$worst" 'BEGIN { print (w <= 0.05) ? "met" : "MISSED" }')
    summary+=("$(printf '%-34s largest |loss - truth| %s (goal <= 0.05: %s), unknown hops %s/%s, probes/trace %s (mtr alone %s, ratio %s), %.1f s' \
      "$label:" "$worst" "$goal" "$unknown" "$((n * 4))" "$per_trace" "$truth_sent" \
      "$(ratio "$per_trace" "$truth_sent")" "$wall")")
  done

  refill
  echo "== $n x mtr -r -n -c $count at once"
  pids=()
  i=0
  while read -r addr; do
    in_prober mtr -r -n -c "$count" "$addr" >"$bench_tmp/mtr-$n-$i" 2>&1 &
    pids+=($!)
    ((++i))
  done <"$bench_tmp/addrs-$n"
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  cat "$bench_tmp"/mtr-"$n"-* | awk '/\|--/ { ttl = $1; sub(/\..*/, "", ttl); loss = $3;
        sub("%", "", loss); sum[ttl] += loss / 100; n[ttl]++; if (loss / 100 > mx[ttl]) mx[ttl] = loss / 100 }
      END { for (t in sum) printf "%3d loss_mean=%.3f loss_max=%.3f\n", t, sum[t] / n[t], mx[t] }' |
    sort -n | tee "$bench_tmp/theirs"
  worst=$(awk 'NR == FNR { truth[$1] = $2; next }
               { split($2, m, "="); t = ($1 in truth) ? truth[$1] : 0; d = m[2] - t;
                 if (d < 0) d = -d; if (d > w) w = d }
               END { printf "%.3f", w + 0 }' "$bench_tmp/truth.hops" "$bench_tmp/theirs")
  summary+=("$(printf '%-34s largest |loss - truth| %s' "mtr, $n at once:" "$worst")")
done

echo
echo "truth (mtr alone): $(tr '\n' ' ' <"$bench_tmp/truth.hops")(TTL loss), $truth_sent probes"
printf '%s\n' "${summary[@]}"
