#!/usr/bin/env bash
# Installs every Debian package the project, its tests and its test servers need.
# Idempotent: apt-get is skipped when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libyaml-dev nlohmann-json3-dev libboost-stacktrace-dev libfmt-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libmnl-dev libzip-dev libxmlrpc-c++8-dev libxmlrpc-core-c3-dev libmicrohttpd-dev libasio-dev
  python3 python3-pyftpdlib gdb
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
