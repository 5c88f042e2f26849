#!/usr/bin/env bash
# Shows the daemon's main job in a local sandbox (broker, simulated cloud and local server,
# all in a private network namespace), step by step, with orvix-cloudctl as the cloud's
# side. Options go to the demo: --interactive keeps the sandbox up for orvix-cloudctl
# commands; --at-rest N measures the idle daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build orvix-proxy orvix-cloudctl
exec /usr/bin/python3 tests/e2e/sandbox/demo.py --bin build/proxy/orvix-proxy \
  --cloudctl build/tools/cloudctl/orvix-cloudctl "$@"
