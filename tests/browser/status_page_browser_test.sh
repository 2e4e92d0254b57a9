#!/usr/bin/env bash
# The status page in a real browser: the service and headless Chromium run
# in a network namespace of their own that has nothing but loopback, so no
# request the browser might make can leave the machine. Checks that the page
# renders its tables, the trace, a chart and a hostile name as text, and that
# opening it before any scrape started no trace.
#
#   status_page_browser_test.sh BINARY
set -euo pipefail

BIN=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to create a network namespace"
  exit 77
fi
CHROMIUM=$(command -v chromium || true)
if [ -z "$CHROMIUM" ]; then
  echo "SKIP: chromium is not installed (scripts/bootstrap.sh --tests installs it)"
  exit 77
fi

NS="rmstatus-$$"
DIR=$(mktemp -d)
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ]; then
    kill "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "/etc/netns/$NS" "$DIR"
}
trap cleanup EXIT

ip netns add "$NS"
ip -n "$NS" link set lo up
# The namespace's own name service: a hosts file, and a name server on its
# loopback where nothing listens, so lookups of other names fail at once.
mkdir -p "/etc/netns/$NS"
printf '127.0.0.1 localhost\n' >"/etc/netns/$NS/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$NS/resolv.conf"
in_ns() { ip netns exec "$NS" "$@"; }

PORT=9461
cat >"$DIR/settings.yaml" <<YAML
log:
  level: debug
  log_path: $DIR/rm.log
address: 127.0.0.1
port: $PORT
metricsPath: /metrics
YAML
cat >"$DIR/probe.yaml" <<YAML
icmp:
  interval: 200ms
  timeout: 1s
  count: 3
  continuous: true
mtr:
  interval: 5s
  timeout: 1s
  max-hops: 4
  count: 2
tcp:
  interval: 5s
  timeout: 1s
http_get:
  interval: 5s
  timeout: 1s
targets:
  - name: loopback
    host: 127.0.0.1
    type: ICMP+MTR
  - name: "<script>alert(1)</script>"
    host: 127.0.0.2
    type: ICMP
  - name: nowhere
    host: nowhere.invalid
    type: ICMP
  - name: own-port
    host: 127.0.0.1
    port: "$PORT"
    type: TCP
  - name: closed-port
    host: 127.0.0.1
    port: "1"
    type: TCP
  - name: health
    host: http://127.0.0.1:$PORT/healthz
    type: HTTPGet
YAML

in_ns "$BIN" -c "$DIR/settings.yaml" --config.file="$DIR/probe.yaml" >"$DIR/out.txt" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 100); do
  if in_ns curl -fsS -o /dev/null "http://127.0.0.1:$PORT/healthz" 2>/dev/null; then break; fi
  sleep 0.1
done
in_ns curl -fsS -o /dev/null "http://127.0.0.1:$PORT/healthz" || { cat "$DIR/out.txt"; exit 1; }

fail() {
  echo "FAIL: $*"
  exit 1
}

# Before any scrape: the page answers from what is held, and starts no trace.
in_ns curl -fsS -D "$DIR/head.txt" -o "$DIR/before.html" "http://127.0.0.1:$PORT/status"
grep -qi "^content-security-policy: default-src 'none'" "$DIR/head.txt" || fail "no policy"
grep -q "Trace of" "$DIR/before.html" && fail "a trace before any scrape"
grep -q "Executing MTR" "$DIR/out.txt" "$DIR/rm.log" && fail "opening the page started a trace"

# A scrape fills the on-scrape families; the background pings fill the chart.
in_ns curl -fsS -o /dev/null "http://127.0.0.1:$PORT/metrics"
grep -q "Executing MTR" "$DIR/out.txt" "$DIR/rm.log" || fail "the scrape logged no trace"
for _ in $(seq 100); do
  in_ns curl -fsS "http://127.0.0.1:$PORT/status" | grep -q '<polyline' && break
  sleep 0.1
done

PROFILE="$DIR/profile"
mkdir -p "$PROFILE"
in_ns timeout 60 "$CHROMIUM" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$PROFILE" --dump-dom "http://127.0.0.1:$PORT/status" \
  >"$DIR/dom.html" 2>"$DIR/chromium.txt" || { cat "$DIR/chromium.txt"; fail "chromium failed"; }

checks=(
  '<table class="family" id="ping-table">'
  '<table class="family" id="tcp-table">'
  '<table class="family" id="http_get-table">'
  '<table class="family" id="mtr-table">'
  '<caption>Trace of loopback to 127.0.0.1</caption>'
  '<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>'
  '<td class="status">!! UNRESOLVED</td>'
  '<td class="status">!! DOWN</td>'
  '<polyline class="rtt"'
  '<table id="failures-table">'
)
for want in "${checks[@]}"; do
  grep -qF -- "$want" "$DIR/dom.html" || { head -c 4000 "$DIR/dom.html"; fail "no $want"; }
done
# The hostile name stayed text: the document has no script element.
grep -qi '<script' "$DIR/dom.html" && fail "a script element in the document"
# The port test of the service's own port has its row.
grep -qF '<td>own-port</td><td>127.0.0.1</td><td>127.0.0.1</td>' "$DIR/dom.html" ||
  fail "no own-port row"
echo "PASS: the status page renders in Chromium"
