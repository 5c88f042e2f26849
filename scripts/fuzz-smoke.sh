#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in a build directory of their own and
# runs each one for a short while, starting from the seed inputs under fuzz/corpus/<name>.
#
#   scripts/fuzz-smoke.sh BUILD_DIR [SECONDS] [TARGET...]
#
# SECONDS per target defaults to 20 (0: build only); without TARGETs every fuzz/*_fuzz.cpp
# is run.
# Exits non-zero when a build fails or a target finds a crash, leak, time-out or undefined
# behaviour, or has no seed inputs; the input that did it is kept in BUILD_DIR/fuzz-artifacts/.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS] [TARGET...]" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(mkdir -p "$1" && cd "$1" && pwd)"
SECONDS_EACH="${2:-20}"
shift $(( $# >= 2 ? 2 : 1 ))

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in "$ROOT"/fuzz/*_fuzz.cpp; do
    TARGETS+=("$(basename "$f" .cpp)")
  done
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DORVIX_BUILD_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
ninja -C "$BUILD" -j"$(nproc)" "${TARGETS[@]}"
[ "$SECONDS_EACH" = 0 ] && exit 0

mkdir -p "$BUILD/fuzz-artifacts"
rm -f "$BUILD"/fuzz-artifacts/*.status "$BUILD"/fuzz-artifacts/*.report
# Every sanitizer report ends the target's run (the build does not recover from any either).
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# One target's run; its report (and a FAILED line on any finding) on standard output.
run_target() {
  local t=$1 name="${1%_fuzz}"
  local corpus="$BUILD/fuzz-corpus/$name"
  mkdir -p "$corpus"
  # The seeds are part of the repository: a target without them is an error, not a blind run.
  if ! compgen -G "$ROOT/fuzz/corpus/$name/*" >/dev/null; then
    echo "FAILED: $t has no seed inputs in fuzz/corpus/$name"
    return 1
  fi
  cp "$ROOT/fuzz/corpus/$name"/* "$corpus"/
  echo "== $t: ${SECONDS_EACH}s"
  if "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$t-" "$corpus" \
      >"$BUILD/fuzz-artifacts/$t.log" 2>&1; then
    grep -E '^Done [0-9]+ runs' "$BUILD/fuzz-artifacts/$t.log" || true
  else
    echo "FAILED: $t (log: $BUILD/fuzz-artifacts/$t.log)"
    tail -n 40 "$BUILD/fuzz-artifacts/$t.log"
    return 1
  fi
}

# As many targets at a time as there are CPUs (each fuzzer runs on one); each one's report
# and exit status are kept in fuzz-artifacts/ and shown in the order of TARGETS.
for t in "${TARGETS[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  (
    status=0
    run_target "$t" >"$BUILD/fuzz-artifacts/$t.report" 2>&1 || status=1
    echo $status >"$BUILD/fuzz-artifacts/$t.status"
  ) &
done
wait
failed=0
for t in "${TARGETS[@]}"; do
  cat "$BUILD/fuzz-artifacts/$t.report"
  [ "$(cat "$BUILD/fuzz-artifacts/$t.status" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
