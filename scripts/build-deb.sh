#!/usr/bin/env bash
# Builds the Debian package orvix-proxy from this tree:
#   scripts/build-deb.sh [--arch arm64] [--version V]
# The tree is copied to build-deb/<arch>/orvix-proxy (a fixed path, so ccache hits on the
# next run) and built there with dpkg-buildpackage; the .deb ends up in build-deb/<arch>/
# and its path is printed last. --version overrides the package version (for tests that
# need two versions). With --arch the package is cross-built (crossbuild-essential-<arch>
# and the <arch> -dev packages, see scripts/install-deps.sh --arm64 and
# scripts/test-arm64.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch=$(dpkg --print-architecture)
version=""
while (($#)); do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "usage: $0 [--arch ARCH] [--version VERSION]" >&2; exit 2 ;;
  esac
done

out=$root/build-deb/$arch
src=$out/orvix-proxy
mkdir -p "$src"
# One build per folder at a time (parallel test files may each ask for the package).
exec 9>"$out/.lock"
flock 9
# Sources only: no build folders, no git metadata. The package's own build folder
# (obj-*) is kept between runs.
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude='./debian/.debhelper' \
  --exclude='./debian/orvix-proxy' --exclude='./debian/files' --exclude='./debian/*.substvars' \
  --exclude='./debian/debhelper-build-stamp' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
if [ -n "$version" ]; then
  (cd "$src" && dch_date=$(date -R) && {
    printf 'orvix-proxy (%s) stable; urgency=medium\n\n  * Test build.\n\n -- %s  %s\n\n' \
      "$version" "Orvix Proxy Developers <proxy@orvix.net>" "$dch_date"
    cat "$root/debian/changelog"
  } > debian/changelog)
else
  cp "$root/debian/changelog" "$src/debian/changelog"
fi

launcher=""
if command -v ccache >/dev/null; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
cross=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # Our toolchain file (multiarch libraries, pkg-config on the arm64 .pc files) over what
  # debhelper passes; -d: libyaml-cpp-dev:<arch> is unpacked, not installed
  # (ORVIX_CMAKE_ARGS_EXTRA=-DORVIX_ARM64_EXTRA=..., see scripts/test-arm64.sh).
  cross=(-a"$arch" -d)
  launcher="$launcher -DCMAKE_TOOLCHAIN_FILE=$src/cmake/toolchain-$arch.cmake"
  launcher="$launcher -DPKG_CONFIG_EXECUTABLE=/usr/bin/pkg-config ${ORVIX_CMAKE_ARGS_EXTRA:-}"
fi
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" ORVIX_CMAKE_ARGS="$launcher" \
  dpkg-buildpackage -b -us -uc "${cross[@]}" >"$out/build.log" 2>&1) || {
  tail -40 "$out/build.log" >&2
  exit 1
}
ls "$out"/orvix-proxy_*.deb | grep -v dbgsym | tail -1
