#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. Release build and the Debian package: unit tests and end-to-end tests (real daemon,
#      broker, scripted peers; the package installed on a throw-away root), then a short
#      soak (scripts/soak.sh);
#   2. ASan+UBSan build and TSan build: unit tests, and the end-to-end files that run the
#      daemon built there (all but the package's: see san_e2e_skip below);
#   3. arm64: the package cross-built with the unit tests, those run under qemu-user
#      (scripts/test-arm64.sh; ORVIX_SKIP_ARM64=1 leaves this stage out);
#   4. a short run of every fuzzer.
# The package and the builds of stages 2 to 4 run in the background at the lowest CPU
# priority while the stages before them test (see background_builds below).
# Build folders: build/, build-deb/, build-asan/, build-tsan/, build-arm64/, build-fuzz/ (kept
# for incremental runs); the background builds' output: build-logs/.
#
# It ends, also when a stage fails, with a table of the stages (result, tests passed,
# failed and skipped, time) and a last line "N passed, M failed": the tests of all stages
# (CTest's counts for the unit tests, pytest's for the end-to-end files, one per fuzzer and
# for the soak; a stage that fails without a failed test, e.g. a build, counts as one
# failed). The exit status is 0 only when every stage passed.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."

jobs=$(nproc)
logs=build-logs
build() {  # dir type [extra cmake args...]
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null &&
    ninja -C "$dir" -j"$jobs"
}

# The stages, their counts and the closing summary.
. scripts/test-stages.sh

# ---- the background builds -----------------------------------------------------------

# The builds after the first, one after the other, in order of need. Each leaves
# build-logs/<name>.log, <name>.seconds and then <name>.ok or <name>.failed; the first
# failure ends the chain.
background_builds() {
  local b start
  for b in deb asan tsan arm64 fuzz; do
    if [ "$b" = arm64 ] && [ -n "${ORVIX_SKIP_ARM64:-}" ]; then continue; fi
    start=$SECONDS
    if (
      case $b in
        deb) scripts/build-deb.sh ;;  # its last line: the package's path
        asan) build build-asan Asan -DORVIX_BUILD_BENCH=OFF ;;
        tsan) build build-tsan Tsan -DORVIX_BUILD_BENCH=OFF ;;
        arm64) scripts/test-arm64.sh --build ;;
        fuzz) scripts/fuzz-smoke.sh build-fuzz 0 ;;
      esac
    ) >"$logs/$b.log" 2>&1; then
      echo $((SECONDS - start)) >"$logs/$b.seconds"
      touch "$logs/$b.ok"
    else
      echo $((SECONDS - start)) >"$logs/$b.seconds"
      touch "$logs/$b.failed"
      return 1
    fi
  done
}
if [ "${1:-}" = --background-builds ]; then
  background_builds
  exit
fi

# ---- the run -------------------------------------------------------------------------

stage_names=("installing packages" "release build" "release unit tests"
  "release end-to-end tests" "soak" "package build" "package end-to-end tests"
  "asan build" "asan unit tests" "asan end-to-end tests"
  "tsan build" "tsan unit tests" "tsan end-to-end tests"
  "arm64 build" "arm64 unit tests under qemu" "fuzzer build" "fuzzers")

mkdir -p "$logs"
rm -f "$logs"/stage-*.out
builds_pid=""
finish() {
  local status=$?
  if [ -n "$builds_pid" ]; then kill -- -"$builds_pid" 2>/dev/null || true; fi
  summary
  exit "$status"
}
trap finish EXIT

install_all() {
  scripts/install-deps.sh
  if [ -z "${ORVIX_SKIP_ARM64:-}" ]; then scripts/install-deps.sh --arm64; fi
}
stage "installing packages" build -- install_all
stage "release build" build -- build build Release

# The other builds go to the background now, at nice 19: the test stages below mostly wait
# on their peers and timers, and the builds take the CPU they leave idle, while a test stage
# keeps nearly all the CPU it asks for (nice 19 weighs 15 against its 1024). A stage that
# needs one of them waits for it (await). The chain has a process group of its own, ended
# with this script.
rm -rf "$logs"/*.log "$logs"/*.ok "$logs"/*.failed "$logs"/*.seconds "$logs/skipped-e2e"
setsid nice -n 19 "$self" --background-builds &
builds_pid=$!
await() {  # name: waits for the background build `name` and prints its output
  until [ -e "$logs/$1.ok" ]; do
    if [ -e "$logs/$1.failed" ] || ! kill -0 "$builds_pid" 2>/dev/null; then
      [ -e "$logs/$1.ok" ] && break
      echo "== the $1 build failed ($logs/$1.log):"
      tail -n 80 "$logs/$1.log" 2>/dev/null || true
      return 1
    fi
    sleep 1
  done
  cat "$logs/$1.log"
}
# A background build's stage: its time is the build's own; the note says how long the run
# waited for it.
build_stage() {  # stage-name build-name
  local waited=$SECONDS status=0
  set +e
  (set -e; await "$2") 2>&1 | tee "$logs/stage-$2.out"
  status=${PIPESTATUS[0]}
  set -e
  waited=$((SECONDS - waited))
  local took
  took=$(cat "$logs/$2.seconds" 2>/dev/null || echo "$waited")
  if [ "$status" = 0 ]; then
    record "$1" passed - - - "$took" "in the background; waited $waited s"
    echo "== $1: passed in $took s (waited $waited s)"
  else
    record "$1" FAILED 0 1 0 "$took" "in the background; log $logs/$2.log"
    echo "== $1: FAILED"
    exit 1
  fi
}

# The unit tests compute, the end-to-end files mostly wait on their peers and timers: those
# run several at a time (each in namespaces of its own). The files that test the Debian
# package run once it is built.
e2e_jobs=$((jobs * 2))
package_e2e='^e2e_test_(package|systemd_unit|self_upgrade)$'
skipped=$logs/skipped-e2e
# What the end-to-end files of the last run in $1 skipped, with the reasons (pytest -rs;
# ctest shows a passing test's output only in its log), kept for the summary.
note_skips() {
  grep -ah "^SKIPPED \[" "$1/Testing/Temporary/LastTest.log" >>"$skipped" || true
}
in_build() { (cd build && "$@" --no-tests=error); }
stage "release unit tests" ctest -- in_build ctest --output-on-failure -j"$jobs" -L unit \
  --timeout 900
stage "release end-to-end tests" pytest build -- in_build ctest --output-on-failure \
  -j"$e2e_jobs" -L e2e -E "$package_e2e" --timeout 900
note_skips build

# A short soak (about 3 minutes: 2 of fault cycles, and the samples at rest): faults under
# load; any finding fails the run.
stage "soak" one -- scripts/soak.sh --minutes 2

build_stage "package build" deb
ORVIX_DEB=$(tail -n 1 "$logs/deb.log")
export ORVIX_DEB
stage "package end-to-end tests" pytest build -- in_build ctest --output-on-failure \
  -j"$e2e_jobs" -R "$package_e2e" --timeout 900
note_skips build
echo "== skipped end-to-end tests:"
if [ -s "$skipped" ]; then cat "$skipped"; else echo "(none)"; fi

# Sanitizer builds of the unit tests and of the daemon under the end-to-end files; a finding
# fails the run. ORVIX_SANITIZERS_ADVISORY=1 has findings reported without failing it (for a
# look at a toolchain's new reports).
advisory=${ORVIX_SANITIZERS_ADVISORY:-}
# Left out of the sanitizer end-to-end runs: the files that test the Debian package (its
# daemon is the package's Release build, not the one of the build folder): the package
# itself, the unit under a real systemd, and the self-upgrade.
san_e2e_skip=$package_e2e
# Sanitizer runtimes: stop at the first report (the end-to-end sandbox fails a test whose
# daemon's standard error holds one); TSan needs a non-randomised layout on newer kernels.
# The daemon runs several times slower there: the sandbox's waits get a longer bound.
san_ctest() {  # ctest arguments; in $dir, the build of sanitizer $san
  if ! (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ORVIX_E2E_WAIT_SCALE=3 \
      setarch "$(uname -m)" -R ctest --no-tests=error --output-on-failure "$@"); then
    if [ -n "$advisory" ]; then
      echo "== $san: findings above (advisory run, not failing the build)"
    else
      return 1
    fi
  fi
}
for san in asan tsan; do
  dir=build-$san
  build_stage "$san build" "$san"
  stage "$san unit tests" ctest -- san_ctest -j"$jobs" -L unit --timeout 900
  stage "$san end-to-end tests" pytest "$dir" -- san_ctest -j"$e2e_jobs" -L e2e \
    -E "$san_e2e_skip"
  echo "== $san: skipped end-to-end tests:"
  grep -ah "^SKIPPED \[" "$dir/Testing/Temporary/LastTest.log" || echo "(none)"
done

if [ -z "${ORVIX_SKIP_ARM64:-}" ]; then
  build_stage "arm64 build" arm64
  stage "arm64 unit tests under qemu" ctest -- scripts/test-arm64.sh --test
fi

build_stage "fuzzer build" fuzz
stage "fuzzers" fuzz -- scripts/fuzz-smoke.sh build-fuzz 10
