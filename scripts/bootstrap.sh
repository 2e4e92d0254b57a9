#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running reachmeter need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libcurl4-openssl-dev libc-ares-dev libyaml-cpp-dev libcli11-dev libfmt-dev
  prometheus-cpp-dev libprotobuf-dev protobuf-compiler zlib1g-dev libzstd-dev
  libssl-dev libcrypt-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping curl ca-certificates procps util-linux
  prometheus mtr-tiny libcap2-bin systemd
)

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
