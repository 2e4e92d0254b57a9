#!/usr/bin/env bash
# Builds reachmeter and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests labelled
# "threads" (the HTTP server, the probe engine, event loop, concurrent scrapes
# and families, and the port tests, GETs and lookups that run on the engine's
# loop; tests/CMakeLists.txt names them) under ThreadSanitizer.
#
# The builds have folders of their own (build-test*), so that whatever build/
# was configured for (the install recipe's Release build without tests, say)
# does not matter. Run it as root or as a user with sudo: only the packages
# and the tests themselves (raw sockets, network namespaces) need root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh --tests

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

jobs=$(nproc)
# ctest fails when it finds no test to run rather than passing on nothing.
run_ctest() {
  local dir=$1
  shift
  $SUDO env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

cmake -S . -B build-test -G Ninja -DREACHMETER_WERROR=ON -DREACHMETER_TESTS=ON >/dev/null
cmake --build build-test -j "$jobs"
run_ctest build-test

if [ "${REACHMETER_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build-test-asan -G Ninja -DREACHMETER_WERROR=ON -DREACHMETER_TESTS=ON \
    -DREACHMETER_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DREACHMETER_SANITIZE=address,undefined \
    >/dev/null
  cmake --build build-test-asan -j "$jobs"
  run_ctest build-test-asan

  # Only the programs that hold the concurrency tests are built, and only those
  # tests run: the whole suite under ThreadSanitizer would double the time.
  cmake -S . -B build-test-tsan -G Ninja -DREACHMETER_WERROR=ON -DREACHMETER_TESTS=ON \
    -DREACHMETER_BENCH=OFF -DREACHMETER_SANITIZE=thread >/dev/null
  cmake --build build-test-tsan -j "$jobs" --target test_common test_probe test_metrics test_server
  run_ctest build-test-tsan -L threads
fi
