#!/usr/bin/env bash
# Installs the Debian 12 packages this tree needs; fast when they are present already.
#   scripts/install-deps.sh          # everything the build, the tests and the tools need
#   scripts/install-deps.sh --demo   # only what scripts/demo.sh uses: the daemon's and
#                                    # orvix-cloudctl's build, mosquitto, the Python peers
#   scripts/install-deps.sh --arm64  # everything, and the arm64 cross-build with its tests
#                                    # under qemu (arm64 added as a foreign architecture)
#
# The services that come with the test packages (mosquitto, ejabberd and its epmd,
# prometheus) are test tools here, run by the tests as their own child processes: they are
# never started while installing, and a service this script installed is left disabled
# and stopped. One that was installed before is the operator's and is left as it is.
set -euo pipefail

# The build of the daemon and orvix-cloudctl, and the sandbox of the demo.
DEMO=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libpaho-mqtt-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libsystemd-dev prometheus-cpp-dev
  mosquitto openssl ca-certificates iproute2 util-linux procps
  python3 python3-paho-mqtt python3-websockets
)
# The tests, the benchmarks, the fuzzers, the package and its checks.
TESTS=(
  g++ git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  mosquitto-clients
  debhelper dpkg-dev lintian systemd
  python3-pytest python3-prometheus-client
  ejabberd prometheus
)
# The arm64 cross-build. libyaml-cpp-dev cannot be installed beside its amd64 build: only
# its run-time library here (scripts/test-arm64.sh unpacks the -dev package into its build
# folder). Nor can prometheus-cpp-dev (it pulls in civetweb, one architecture only): its
# run-time core library is all the arm64 build needs, the headers of the amd64 package
# serve both.
ARM64=(
  crossbuild-essential-arm64 qemu-user-static
  libboost1.81-dev:arm64 libpaho-mqtt-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64
  libyaml-cpp0.7:arm64 libfmt-dev:arm64 libsystemd-dev:arm64 libprometheus-cpp-core1.0:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
# Package -> its system services.
declare -A SERVICES=(
  [mosquitto]="mosquitto.service"
  [ejabberd]="ejabberd.service epmd.service epmd.socket"
  [prometheus]="prometheus.service"
)

case ${1:-} in
  "") PACKAGES=("${DEMO[@]}" "${TESTS[@]}") ;;
  --demo) PACKAGES=("${DEMO[@]}") ;;
  --arm64) PACKAGES=("${DEMO[@]}" "${TESTS[@]}" "${ARM64[@]}") ;;
  *) echo "usage: $0 [--demo | --arm64]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

if [ "${1:-}" = "--arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
((${#missing[@]})) || exit 0

# The service packages among them: installed now, so ours to keep quiet.
ours=()
for p in "${missing[@]}"; do
  if [ -n "${SERVICES[$p]:-}" ]; then ours+=("$p"); fi
done

# Erlang's port mapper (epmd), which ejabberd's maintainer script can start by itself
# through ejabberdctl, outside any service manager: is one up here already?
epmd_before=""
if command -v epmd >/dev/null && epmd -names >/dev/null 2>&1; then epmd_before=1; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# No service may start while installing, nor need systemd: a policy-rc.d that refuses
# every start (invoke-rc.d and deb-systemd-invoke ask it), unless the machine has one
# already.
own_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  own_policy=1
fi
status=0
# --no-remove: never take a package away to make room (e.g. an amd64 -dev package for its
# arm64 build).
$SUDO apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}" || status=$?
if [ -n "$own_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
if [ "$status" != 0 ]; then exit "$status"; fi

# Nor start at the next boot, nor run now (a start the policy let through, e.g. the
# machine's own policy-rc.d allowing it).
for p in ${ours[@]+"${ours[@]}"}; do
  for unit in ${SERVICES[$p]}; do
    name=${unit%.*}
    if command -v systemctl >/dev/null; then
      now=""
      if [ -d /run/systemd/system ]; then now=--now; fi  # systemd runs the machine
      $SUDO systemctl disable $now "$unit" >/dev/null 2>&1 || true
    elif [ -e "/etc/init.d/$name" ]; then
      $SUDO update-rc.d "$name" disable >/dev/null 2>&1 || true
    fi
    if [ ! -d /run/systemd/system ] && [ -e "/etc/init.d/$name" ]; then
      $SUDO service "$name" stop >/dev/null 2>&1 || true
    fi
  done
  # An epmd that came up with the install (none answered before) is the install's.
  if [ "$p" = ejabberd ] && [ -z "$epmd_before" ] && epmd -names >/dev/null 2>&1; then
    $SUDO epmd -kill >/dev/null 2>&1 || true
  fi
  echo "install-deps: $p installed with its service disabled and stopped (the tests run their own)"
done
