#!/usr/bin/env bash
# Builds the Debian package orvix-proxy from this tree:
#   scripts/build-deb.sh [--arch arm64] [--version V]
# The tree is copied to build-deb/<arch>/orvix-proxy (a fixed path, so ccache hits on the
# next run) and built there with dpkg-buildpackage; the .deb ends up in build-deb/<arch>/
# and its path is printed last, on standard output (progress goes to standard error, the
# build's own output to build-deb/<arch>/build.log). --version overrides the package
# version (for tests that need two versions). With --arch the package is cross-built
# (crossbuild-essential-<arch> and the <arch> -dev packages, see
# scripts/install-deps.sh --arm64 and scripts/test-arm64.sh).
#
# Incremental: the package's CMake build folder (obj-*) is kept between runs and the tree
# is not cleaned before the build (dpkg-buildpackage -nc), so only what changed is compiled
# again. The copy keeps the files' times, so an unchanged file is not rebuilt.
#
# A compiler warning in the build fails it (the tree builds without warnings under the
# package's flags too), after the package is made; the build folder is then dropped, so
# that the next run compiles everything again and shows the warning again.
# ORVIX_DEB_ALLOW_WARNINGS=1 reports warnings without failing.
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

say() { echo "build-deb: $*" >&2; }
start=$SECONDS
out=$root/build-deb/$arch
src=$out/orvix-proxy
log=$out/build.log
mkdir -p "$src"
# One build per folder at a time (parallel test files may each ask for the package).
exec 9>"$out/.lock"
if ! flock -n 9; then
  say "waiting for another build of the $arch package"
  flock 9
fi
# Sources only: no build folders, no git metadata. Everything of the last copy goes but the
# package's own build folder (obj-*): files removed from the tree must not stay behind.
# A build folder is kept only when its build was checked for warnings (see below).
stamp=$out/warnings-checked
if [ ! -e "$stamp" ]; then rm -rf "$src"/obj-*; fi
incremental=no
if compgen -G "$src/obj-*" >/dev/null; then incremental=yes; fi
rm -f "$stamp"
find "$src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude='./debian/.debhelper' \
  --exclude='./debian/orvix-proxy' --exclude='./debian/files' --exclude='./debian/*.substvars' \
  --exclude='./debian/debhelper-build-stamp' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
if [ -n "$version" ]; then
  (cd "$src" && dch_date=$(date -R) && {
    printf 'orvix-proxy (%s) stable; urgency=medium\n\n  * Test build.\n\n -- %s  %s\n\n' \
      "$version" "Orvix Proxy Developers <proxy@orvix.net>" "$dch_date"
    cat "$root/debian/changelog"
  } > debian/changelog)
fi

launcher=""
if command -v ccache >/dev/null; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
cross=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  # Our toolchain file (multiarch libraries, pkg-config on the arm64 .pc files) over what
  # debhelper passes; -d: libyaml-cpp-dev:<arch> is unpacked, not installed
  # (ORVIX_CMAKE_ARGS_EXTRA=-DORVIX_ARM64_EXTRA=..., see scripts/test-arm64.sh).
  cross=(-a"$arch" -d)
  launcher="$launcher -DCMAKE_TOOLCHAIN_FILE=$src/cmake/toolchain-$arch.cmake"
  launcher="$launcher -DPKG_CONFIG_EXECUTABLE=/usr/bin/pkg-config ${ORVIX_CMAKE_ARGS_EXTRA:-}"
fi
if [ "$incremental" = yes ]; then
  say "building the $arch package, incrementally (log: $log)"
else
  say "building the $arch package from scratch (log: $log)"
fi
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" ORVIX_CMAKE_ARGS="$launcher" \
  dpkg-buildpackage -b -nc -us -uc "${cross[@]}" >"$log" 2>&1) || {
  tail -40 "$log" >&2
  say "FAILED after $((SECONDS - start)) s (log: $log)"
  exit 1
}
# The files compiled (ninja -v prints each command).
compiled=$(grep -acE '^\[[0-9]+/[0-9]+\] .* -c ' "$log" || true)
deb=$(ls "$out"/orvix-proxy_*.deb | grep -v dbgsym | tail -1)

# Compiler warnings ("FILE:LINE:COL: warning: ...", and the linker's).
if ! warnings=$(scripts/build-warnings.sh "$log"); then
  echo "$warnings" | sed 's/^/    /' >&2
  if [ -z "${ORVIX_DEB_ALLOW_WARNINGS:-}" ]; then
    rm -rf "$src"/obj-*
    say "FAILED: $(echo "$warnings" | wc -l) compiler warning(s) in the package build (above;" \
      "log: $log)"
    exit 1
  fi
  say "$(echo "$warnings" | wc -l) compiler warning(s) (above), allowed by" \
    "ORVIX_DEB_ALLOW_WARNINGS"
else
  touch "$stamp"
fi
say "built in $((SECONDS - start)) s ($compiled files compiled): $deb"
echo "$deb"
