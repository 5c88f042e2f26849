#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in a build directory of their own and
# runs each one for a short while, starting from the seed inputs under fuzz/corpus/<name>.
#
#   scripts/fuzz-smoke.sh BUILD_DIR [SECONDS] [TARGET...]
#
# SECONDS per target defaults to 20; without TARGETs every fuzz/*_fuzz.cpp is run.
# Exits non-zero when a build fails or a target finds a crash, leak or time-out; the input
# that did it is kept in BUILD_DIR/fuzz-artifacts/.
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

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DORVIX_BUILD_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j2 "${TARGETS[@]}"

mkdir -p "$BUILD/fuzz-artifacts"
failed=0
for t in "${TARGETS[@]}"; do
  name="${t%_fuzz}"
  corpus="$BUILD/fuzz-corpus/$name"
  mkdir -p "$corpus"
  if [ -d "$ROOT/fuzz/corpus/$name" ]; then
    cp -n "$ROOT/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "== $t: ${SECONDS_EACH}s"
  if "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$t-" "$corpus" \
      >"$BUILD/fuzz-artifacts/$t.log" 2>&1; then
    grep -E '^Done [0-9]+ runs' "$BUILD/fuzz-artifacts/$t.log" || true
  else
    failed=1
    echo "FAILED: $t (log: $BUILD/fuzz-artifacts/$t.log)"
    tail -n 40 "$BUILD/fuzz-artifacts/$t.log"
  fi
done
exit $failed
