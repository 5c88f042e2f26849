#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the tools need.
# Fast when everything is present already. With --arm64 it also installs what the arm64
# cross-build and its tests under qemu need (arm64 added as a foreign architecture).
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libboost1.81-dev libpaho-mqtt-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libsystemd-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  mosquitto mosquitto-clients openssl ca-certificates iproute2 util-linux procps
  debhelper dpkg-dev lintian systemd
  python3 python3-paho-mqtt python3-websockets python3-pytest python3-prometheus-client
  ejabberd
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

if [ "${1:-}" = "--arm64" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    $SUDO apt-get update -qq
  fi
  # libyaml-cpp-dev cannot be installed beside its amd64 build: only its run-time library
  # here (scripts/test-arm64.sh unpacks the -dev package into its build folder). Nor can
  # prometheus-cpp-dev (it pulls in civetweb, one architecture only): its run-time core
  # library is all the arm64 build needs, the headers of the amd64 package serve both.
  PACKAGES+=(
    crossbuild-essential-arm64 qemu-user-static
    libboost1.81-dev:arm64 libpaho-mqtt-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
    libyaml-cpp0.7:arm64 libfmt-dev:arm64 libsystemd-dev:arm64 libprometheus-cpp-core1.0:arm64
    libgtest-dev:arm64 libgmock-dev:arm64
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # --no-remove: never take a package away to make room (e.g. an amd64 -dev package for
  # its arm64 build).
  # ejabberd (the clustered broker of the end-to-end tests, run by them as their own child
  # processes) and its epmd must not start as system services while installing, nor need
  # systemd: a policy-rc.d that refuses every start, unless the machine has one already.
  own_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}" || status=$?
  if [ -n "$own_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
  if [ "$status" != 0 ]; then exit "$status"; fi
fi

# Nor start at the next boot.
if command -v systemctl >/dev/null && [ -e /lib/systemd/system/ejabberd.service ]; then
  $SUDO systemctl disable ejabberd.service epmd.service epmd.socket >/dev/null 2>&1 || true
fi
