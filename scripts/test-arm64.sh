#!/usr/bin/env bash
# The arm64 stage: cross-builds the arm64 package with Debian's aarch64 toolchain and the
# arm64 -dev packages (multiarch), with the unit tests in the same build, then runs those
# under qemu-user and starts the packaged daemon there.
#   scripts/test-arm64.sh            # both steps
#   scripts/test-arm64.sh --build    # the package and the unit tests built, nothing run
#   scripts/test-arm64.sh --test     # the unit tests and the daemon run (after --build)
# One build serves both (the unit tests test the very objects that are packaged): it is the
# package's own, build-deb/arm64/orvix-proxy/obj-aarch64-linux-gnu. build-arm64/extra holds
# the unpacked arm64 libyaml-cpp-dev, which cannot be installed beside the amd64 one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

step=${1:-all}
case $step in
  all | --build | --test) ;;
  *) echo "usage: $0 [--build | --test]" >&2; exit 2 ;;
esac
extra=$root/build-arm64/extra
obj=$root/build-deb/arm64/orvix-proxy/obj-aarch64-linux-gnu
found_deb() { ls "$root"/build-deb/arm64/orvix-proxy_*_arm64.deb 2>/dev/null | tail -1; }

if [ "$step" != --test ]; then
  scripts/install-deps.sh --arm64
  lib=$extra/usr/lib/aarch64-linux-gnu
  if [ ! -e "$lib/cmake/yaml-cpp/yaml-cpp-config.cmake" ]; then
    mkdir -p "$extra/dl"
    (cd "$extra/dl" && apt-get download libyaml-cpp-dev:arm64 2>/dev/null)
    dpkg-deb -x "$extra"/dl/libyaml-cpp-dev_*_arm64.deb "$extra"
    # The package's links point at the run-time library, which is installed (multiarch).
    for so in libyaml-cpp.so libyaml-cpp.so.0.7.0; do
      ln -sf /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7.0 "$lib/$so"
    done
  fi
  start=$SECONDS
  # This build compiles the unit tests too, under the package's flags: a warning fails it,
  # as it fails the amd64 package build (scripts/build-deb.sh).
  ORVIX_CMAKE_ARGS_EXTRA="-DORVIX_ARM64_EXTRA=$extra -DORVIX_BUILD_TESTS=ON" \
    scripts/build-deb.sh --arch arm64 >/dev/null
  echo "== arm64: package and unit tests built in $((SECONDS - start)) s: $(found_deb)"
fi
[ "$step" = --build ] && exit 0

# Left out: tests that execute their own (arm64) binary again, which needs qemu registered
# with the kernel's binfmt_misc, a host-wide setting CI does not have: the three death tests
# in the threadsafe style (it re-executes the test binary; the other death tests only fork,
# which qemu-user does, and run here) and the tests that re-run themselves in a fresh
# network namespace (TlsBroker, HostAddr, FixedPort). Also left out: the process runner's
# test of programs that cannot be executed: qemu-user runs posix_spawn's
# CLONE_VM|CLONE_VFORK child as a plain fork, so the exec error never reaches the parent
# (the child just ends with status 127). See README, "arm64".
reexec='^SequenceDeathTest\.ClientCounterWrapEndsProcess$|^TlsDeathTest\.UnusableCaFileStopsTheProcess$'
reexec+='|^CloudTest\.ChangedUUIDEndsTheProcess$|^TlsBroker\.|^HostAddr\.|^FixedPort\.'
reexec+='|^ShellExec\.FailuresAreLoggedWithProgramAndArgumentsAndGiveNoOutput$'
start=$SECONDS
(cd "$obj" && ctest --output-on-failure -j"$(nproc)" -L unit -E "$reexec" --timeout 900)
echo "== arm64: unit tests under qemu in $((SECONDS - start)) s"

# The packaged daemon starts under qemu (in a namespace of its own: it takes the fixed pid
# file before it reads the command line).
deb=$(found_deb)
smoke=$root/build-arm64/smoke
rm -rf "$smoke" && mkdir -p "$smoke"
dpkg-deb -x "$deb" "$smoke"
usage=$(/usr/bin/python3 tests/e2e/sandbox/netns.py -- \
  "$(command -v qemu-aarch64-static)" "$smoke/usr/sbin/orvix-proxy" -h 2>&1)
grep -q "config_file" <<<"$usage" || { echo "$usage" >&2; exit 1; }
echo "== arm64: the packaged daemon starts under qemu"
