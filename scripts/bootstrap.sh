#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark
# and run. Safe to run any number of times: packages already present are
# left alone and apt is only consulted when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-19 libclang-rt-19-dev lld-19 clang-format-19 llvm-19
  libfmt-dev nlohmann-json3-dev libssl-dev openssl ca-certificates libc-ares-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  microsocks tinyproxy stunnel4
  libquickfix-dev
  nats-server libnats-dev
  libmicrohttpd-dev zlib1g-dev
  prometheus chromium gnuplot-nox
  time procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

exit 0
