#!/usr/bin/env bash
# Builds reachmeter and runs it on the bundled default configuration, which
# probes loopback only. Extra arguments go to the service.
#
# Run it as root or as a user with sudo. Only installing packages takes root,
# and the service itself when this user may not open ICMP datagram sockets
# (net.ipv4.ping_group_range): then it needs raw sockets to ping.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DREACHMETER_TESTS=OFF -DREACHMETER_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target reachmeter

# True when one of this user's groups lies in the kernel's ping group range.
ping_sockets_allowed() {
  local low high group
  read -r low high </proc/sys/net/ipv4/ping_group_range || return 1
  for group in $(id -G); do
    if [ "$group" -ge "$low" ] && [ "$group" -le "$high" ]; then return 0; fi
  done
  return 1
}

SUDO=""
if [ "$(id -u)" -ne 0 ] && ! ping_sockets_allowed; then SUDO="sudo"; fi
exec $SUDO ./build/reachmeter -c packaging/reachmeter.yaml --config.file=packaging/reachmeter.yaml "$@"
