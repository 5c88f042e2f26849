#!/usr/bin/env bash
# Runs the daemon's main job in a local sandbox (broker, simulated cloud and local server,
# all in a private network namespace). Options go to the sandbox, e.g. --seconds 30.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build orvix-proxy
exec /usr/bin/python3 tests/e2e/sandbox/demo.py --bin build/proxy/orvix-proxy "$@"
