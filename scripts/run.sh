#!/usr/bin/env bash
# Builds reachmeter and runs it on the bundled default configuration, which
# probes loopback only. Extra arguments go to the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target reachmeter
exec ./build/reachmeter -c packaging/reachmeter.yaml --config.file=packaging/reachmeter.yaml "$@"
