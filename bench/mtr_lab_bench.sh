#!/usr/bin/env bash
# Times one trace of the network lab's routed path (prober - r1 - r2 - r3 - target)
# by our RunMTR (bench/mtr_trace_bench: COUNT probes per hop, max-hops 30, 1 s
# time-out) beside the system's `mtr -r -n -c COUNT`, both inside the lab's prober
# namespace, behind routers that keep the kernel's ICMP error rate limits (a burst
# of 6 reports, then one per second). Ours runs first; then the routers' budgets
# refill (7 s) before mtr runs. Prints both reports, both wall times, their ratio
# and the hops whose loss differs. Goal: no hop lossier than mtr's, in at most 0.6
# of mtr's time.
#
# Run by hand, as root, after building (cmake --build build):
#
#   bench/mtr_lab_bench.sh [BUILD_DIR [COUNT]]
set -euo pipefail

build=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-test}
count=${2:-10}
source "$(dirname "${BASH_SOURCE[0]}")/lab_bench_lib.sh"

trace_bench=$build/bench/mtr_trace_bench
[[ -x "$trace_bench" ]] || bench_die "build $trace_bench first"
command -v mtr >/dev/null || bench_die "mtr is not installed (mtr-tiny)"

lab_up

echo "== reachmeter RunMTR($target, 1s, 30, $count) in $prober_ns"
timed in_prober "$trace_bench" "$target" "$count"
ours=$elapsed
ours_report=$out
echo "$ours_report"

sleep 7
echo "== mtr -r -n -c $count $target in $prober_ns"
timed in_prober mtr -r -n -c "$count" "$target"
theirs=$elapsed
theirs_report=$out
echo "$theirs_report"

# "TTL address loss" lines of both, loss as a fraction.
our_hops=$(awk '/loss=/ { sub("loss=", "", $3); print $1, $2, $3 + 0 }' <<<"$ours_report")
their_hops=$(awk '/\|--/ { ttl = $1; sub(/\..*/, "", ttl); loss = $3; sub("%", "", loss);
                           addr = ($2 == "???") ? "unknown" : $2; print ttl, addr, loss / 100 }' \
  <<<"$theirs_report")

echo
echo "reachmeter: ${ours} s"
echo "mtr:        ${theirs} s"
echo "ratio reachmeter/mtr: $(ratio "$ours" "$theirs")"
if [[ "$our_hops" == "$their_hops" ]]; then
  echo "hops and per-hop loss: the same"
else
  echo "hops and per-hop loss differ (TTL address loss):"
  diff <(echo "$our_hops") <(echo "$their_hops") | sed 's/^</  reachmeter/; s/^>/  mtr       /' || true
fi
