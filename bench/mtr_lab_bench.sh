#!/usr/bin/env bash
# Times one trace of the network lab's routed path (prober - r1 - r2 - r3 - target)
# by our RunMTR (bench/mtr_trace_bench: count 10, max-hops 30, 1 s time-out) beside
# the system's `mtr -r -c 10 -n`, both inside the lab's prober namespace, and prints
# both wall times and their ratio. Run by hand, as root, after building the target
# mtr_trace_bench:
#
#   ninja -C build mtr_trace_bench && sudo bench/mtr_lab_bench.sh [BUILD_DIR]
#
# The lab is named with a unique prefix and this process id, and removed on every exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
lab_sh=$root/tests/lab/lab.sh
trace_bench=$build/bench/mtr_trace_bench
count=10

[[ $(id -u) -eq 0 ]] || { echo "mtr_lab_bench.sh: needs root" >&2; exit 1; }
[[ -x "$trace_bench" ]] || { echo "mtr_lab_bench.sh: build $trace_bench first" >&2; exit 1; }
command -v mtr >/dev/null || { echo "mtr_lab_bench.sh: mtr is not installed (mtr-tiny)" >&2; exit 1; }

name=rmbench$$
trap 'bash "$lab_sh" down "$name"' EXIT
trap 'exit 130' INT TERM

addrs=$(SLOW_RESPONDER=${SLOW_RESPONDER:-$build/tests/lab_slow_responder} \
  bash "$lab_sh" up "$name" 2>/dev/null)
target=$(sed -n 's/^target=//p' <<<"$addrs")
prober_ns=$(sed -n 's/^prober_ns=//p' <<<"$addrs")
[[ -n "$target" && -n "$prober_ns" ]] || { echo "mtr_lab_bench.sh: lab did not come up" >&2; exit 1; }

# Wall time of a command in seconds, from bash's clock; its output goes to $out.
timed() {
  local start=$EPOCHREALTIME
  out=$("$@")
  local end=$EPOCHREALTIME
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

echo "== reachmeter RunMTR($target, 1s, 30, $count) in $prober_ns"
timed ip netns exec "$prober_ns" "$trace_bench" "$target" "$count"
ours=$elapsed
echo "$out"

echo "== mtr -r -c $count -n $target in $prober_ns"
timed ip netns exec "$prober_ns" mtr -r -c "$count" -n "$target"
theirs=$elapsed
echo "$out"

echo
echo "reachmeter: ${ours} s"
echo "mtr:        ${theirs} s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio reachmeter/mtr: %.4f\n", a / b }'
