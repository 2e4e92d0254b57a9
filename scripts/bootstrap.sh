#!/usr/bin/env bash
# Installs the Debian packages that building and running reachmeter need;
# with --tests, also what its tests and benchmarks need. Idempotent: only
# packages that are missing are installed.
#
#   scripts/bootstrap.sh            # build and run (a probe host)
#   scripts/bootstrap.sh --tests    # and test
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libcurl4-openssl-dev libc-ares-dev libyaml-cpp-dev libcli11-dev libfmt-dev
  prometheus-cpp-dev libprotobuf-dev protobuf-compiler zlib1g-dev libzstd-dev
  libssl-dev libcrypt-dev ca-certificates
  # The Debian package: dpkg-shlibdeps names its run-time libraries, and CPack
  # finds the binaries to read with file.
  dpkg-dev file
)
case "${1:-}" in
  "") ;;
  --tests)
    # mtr: a lab test traces beside it. lintian and man-db: the Debian
    # package's and the manual page's tests. chromium: the status page is
    # checked in a real browser. The peers that only benchmarks
    # compare with (fping, wrk, the blackbox exporter) are left out: each
    # benchmark says what it needs.
    PACKAGES+=(
      libgtest-dev libgmock-dev libbenchmark-dev
      iproute2 iputils-ping mtr-tiny curl openssl procps util-linux prometheus systemd
      lintian man-db chromium
    )
    ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
