#!/usr/bin/env bash
# Shows the daemon's main job in a local sandbox (broker, simulated cloud and local server,
# all in a private network namespace), step by step, with orvix-cloudctl as the cloud's
# side. Options go to the demo: --interactive keeps the sandbox up for orvix-cloudctl
# commands; --at-rest N measures the idle daemon.
#
# It first installs what the demo uses (scripts/install-deps.sh --demo) and builds the
# daemon and orvix-cloudctl in build-demo/ (without the tests and benchmarks); their output
# goes to build-demo/setup.log, and one line per phase says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-demo
mkdir -p "$out"
log=$PWD/$out/setup.log
: >"$log"

phase() {  # what command...
  local what=$1 start=$SECONDS
  shift
  printf '[demo] %s ... ' "$what"
  if "$@" >>"$log" 2>&1 </dev/null; then
    echo "done ($((SECONDS - start)) s)"
  else
    echo "FAILED after $((SECONDS - start)) s; the end of $log:"
    tail -n 30 "$log" | sed 's/^/    /'
    exit 1
  fi
}
build() {
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_TESTS=OFF \
    -DORVIX_BUILD_BENCH=OFF ${launcher[@]+"${launcher[@]}"} &&
    ninja -C "$out" orvix-proxy orvix-cloudctl
}

echo "[demo] the installs' and the build's output: $log"
phase "installing the packages the demo uses (apt)" scripts/install-deps.sh --demo
phase "building orvix-proxy and orvix-cloudctl" build
exec /usr/bin/python3 tests/e2e/sandbox/demo.py --bin "$out/proxy/orvix-proxy" \
  --cloudctl "$out/tools/cloudctl/orvix-cloudctl" "$@"
