#!/usr/bin/env bash
# The soak: the daemon (the Release build's, or $ORVIX_BIN) online in the end-to-end
# sandbox, relays and tunnel sessions kept going while brokers are killed, the local
# server's link is reset, the load balancer is down, the group server's address changes
# and the cloud broker's link goes half-open; then one block of figures (recovered
# cycles, lost replies, memory, threads and descriptors at rest).
#
#   scripts/soak.sh --minutes 2      # the short run of CI (about 3 minutes in all)
#   scripts/soak.sh --hours 3        # by hand (judged on each whole hour after the first)
#   scripts/soak.sh --cycles 100     # a number of fault cycles
#
# Exits non-zero on any finding (see tests/e2e/sandbox/soak.py).
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 tests/e2e/sandbox/soak.py "$@"
