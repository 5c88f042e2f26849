#!/usr/bin/env bash
# The arm64 stage: cross-builds the unit tests with Debian's aarch64 toolchain and the arm64
# -dev packages (multiarch), runs them under qemu-user, and cross-builds the arm64 package.
#   scripts/test-arm64.sh [--no-package]
# Build folder: build-arm64/ (kept for incremental runs; build-arm64/extra holds the
# unpacked arm64 libyaml-cpp-dev, which cannot be installed beside the amd64 one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh --arm64

dir=build-arm64
extra=$root/$dir/extra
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

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake -DORVIX_ARM64_EXTRA="$extra" \
  -DORVIX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
# Only what the unit tests need: the test executables (not the end-to-end tools).
mapfile -t targets < <(ninja -C "$dir" -t targets all | grep -oE '^tests/t_[a-z0-9_]+:' |
  sed 's|^tests/||; s|:$||' | sort -u)
start=$SECONDS
ninja -C "$dir" -j"$(nproc)" "${targets[@]}"
echo "== arm64: unit tests built in $((SECONDS - start)) s"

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
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" -L unit -E "$reexec" --timeout 900)
echo "== arm64: unit tests under qemu in $((SECONDS - start)) s"

if [ "${1:-}" != "--no-package" ]; then
  start=$SECONDS
  deb=$(ORVIX_CMAKE_ARGS_EXTRA="-DORVIX_ARM64_EXTRA=$extra" scripts/build-deb.sh --arch arm64 |
    tail -1)
  echo "== arm64: package built in $((SECONDS - start)) s: $deb"
  # The packaged daemon starts under qemu (in a namespace of its own: it takes the fixed
  # pid file before it reads the command line).
  smoke=$dir/smoke
  rm -rf "$smoke" && mkdir -p "$smoke"
  dpkg-deb -x "$deb" "$smoke"
  usage=$(/usr/bin/python3 tests/e2e/sandbox/netns.py -- \
    "$(command -v qemu-aarch64-static)" "$smoke/usr/sbin/orvix-proxy" -h 2>&1)
  grep -q "config_file" <<<"$usage" || { echo "$usage" >&2; exit 1; }
fi
