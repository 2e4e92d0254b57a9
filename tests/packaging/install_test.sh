#!/usr/bin/env bash
# Installs into a scratch root and checks what lands where (the manual page
# and the files under share/reachmeter included); that a second
# install keeps an edited configuration; that systemd accepts the unit; and
# that the installed binary, with only the privileges the unit grants, loads
# the example configuration and probes with it.
#
#   install_test.sh BUILD_DIR SOURCE_DIR
#
# Exits 77 (skipped) when not root or when a tool is missing. The service runs
# in a network namespace of its own (loopback only), removed on every exit.
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root (network namespace, dropping to another user)"
for tool in cmake systemd-analyze ip setpriv curl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

tmp=$(mktemp -d)
ns="rmpkg$$"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$tmp"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# Namespaces of earlier runs that were killed outright (their pid is gone).
for old in $(ip netns list | awk '{print $1}' | grep -E '^rmpkg[0-9]+$' || true); do
  if ! kill -0 "${old#rmpkg}" 2>/dev/null; then
    for p in $(ip netns pids "$old" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$old" 2>/dev/null || true
    rm -rf "/etc/netns/$old"
  fi
done

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[[ -n "$prefix" ]] || fail "no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"
root="$tmp/root"
bin="$root$prefix/bin/reachmeter"
unit="$root$prefix/lib/systemd/system/reachmeter.service"
conf="$root/etc/ostrane-exporter/reachmeter.yaml"

# --- first install: everything in its place ------------------------------------
DESTDIR="$root" cmake --install "$build" >"$tmp/install1.log" 2>&1 || fail "install: $(cat "$tmp/install1.log")"
[[ -x "$bin" ]] || fail "no binary at $bin"
[[ -f "$unit" ]] || fail "no unit at $unit"
cmp -s "$conf" "$src/packaging/reachmeter.example.yaml" || fail "$conf is not the example configuration"
grep -qx "ExecStart=$prefix/bin/reachmeter --config=/etc/ostrane-exporter/reachmeter.yaml --config.file=/etc/ostrane-exporter/reachmeter.yaml" "$unit" \
  || fail "unexpected ExecStart in $unit: $(grep ExecStart "$unit")"
# The default soft limit of 1024 descriptors is too few for many targets.
grep -qx "LimitNOFILE=65536" "$unit" || fail "no LimitNOFILE=65536 in $unit"
zcmp -s "$root$prefix/share/man/man1/reachmeter.1.gz" "$build/packaging/reachmeter.1" \
  || fail "no manual page at $root$prefix/share/man/man1/reachmeter.1.gz"
for f in reachmeter-alerts.yml reachmeter-alerts.test.yml reachmeter-dashboard.json; do
  [[ -f "$root$prefix/share/reachmeter/$f" ]] || fail "no $prefix/share/reachmeter/$f"
done

# --- second install over an edited configuration --------------------------------
echo "# edited by the operator" >>"$conf"
cp "$conf" "$tmp/edited.yaml"
DESTDIR="$root" cmake --install "$build" >"$tmp/install2.log" 2>&1 || fail "second install: $(cat "$tmp/install2.log")"
cmp -s "$conf" "$tmp/edited.yaml" || fail "the second install changed $conf"
grep -q "Keeping existing: $conf" "$tmp/install2.log" || fail "no 'Keeping existing' line: $(cat "$tmp/install2.log")"

# --- systemd accepts the unit ----------------------------------------------------
# verify wants the ExecStart binary to exist: point a copy at the staged one.
mkdir -p "$tmp/verify"
sed "s#^ExecStart=$prefix/bin/reachmeter #ExecStart=$bin #" "$unit" >"$tmp/verify/reachmeter.service"
# Its Documentation= page is looked up with man: in the staged tree.
out=$(MANPATH="$root$prefix/share/man" systemd-analyze verify "$tmp/verify/reachmeter.service" 2>&1) || fail "systemd-analyze verify: $out"
# Unknown or misspelt keys are only warned about: accept no remark at all.
[[ -z "$out" ]] || fail "systemd-analyze verify remarks: $out"

# --- the example configuration loads and probes ---------------------------------
# Only the log path changes: the example's /var/log/reachmeter is systemd's.
mkdir -p "$tmp/run/log"
sed "s#^\(  log_path:\).*#\1 $tmp/run/log/reachmeter.log#" "$conf" >"$tmp/run/reachmeter.yaml"
grep -q "log_path: $tmp/run/log/reachmeter.log" "$tmp/run/reachmeter.yaml" || fail "log_path not replaced"
# The unit's user is an unprivileged one: let it write the log.
chmod 0755 "$tmp" "$root" && chmod -R a+rX "$tmp/run" "$root" && chown 65534:65534 "$tmp/run/log"

# A private namespace: the example's port is free there and its loopback
# targets are this namespace's own; names come from a hosts file, and the
# resolver points only at loopback.
ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n::1 localhost\n' >"/etc/netns/$ns/hosts"
echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
in_ns() { ip netns exec "$ns" "$@"; }

# As the unit runs it: another user, with CAP_NET_RAW as the only capability.
# ip and setpriv exec in turn, so $! is the service itself.
ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
  --inh-caps=-all,+net_raw --ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw \
  "$bin" -c "$tmp/run/reachmeter.yaml" --config.file="$tmp/run/reachmeter.yaml" \
  >"$tmp/run/stdout" 2>"$tmp/run/stderr" </dev/null &
pid=$!

log="$tmp/run/log/reachmeter.log"
for _ in $(seq 1 100); do
  in_ns curl -s --noproxy '*' -o /dev/null --max-time 2 http://127.0.0.1:9118/healthz && break
  kill -0 "$pid" 2>/dev/null || fail "the service ended: $(cat "$tmp/run/stderr")"
  sleep 0.1
done
grep -q "Reachmeter initialized successfully with config: $tmp/run/reachmeter.yaml" "$log" 2>/dev/null \
  || fail "probe configuration not loaded: $(cat "$log" "$tmp/run/stderr" 2>/dev/null)"

metrics=$(in_ns curl -s --noproxy '*' --max-time 30 http://127.0.0.1:9118/metrics) || fail "scrape failed"
for series in \
  'ping_status{name="loopback",target="127.0.0.1",target_ip="127.0.0.1"} 1' \
  'mtr_hops{name="loopback",target="127.0.0.1"} 1' \
  'http_get_status{name="self-health",target="http://127.0.0.1:9118/healthz"} 200' \
  'tcp_targets 1'; do
  grep -qF "$series" <<<"$metrics" || fail "missing '$series' in:
$metrics"
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM: $(cat "$tmp/run/stderr")"
echo "PASS"
