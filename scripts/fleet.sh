#!/usr/bin/env bash
# A fleet of daemons (default 200), each in network and mount namespaces of its own, against
# one broker and one load balancer, measured: time until all are online from a cold start
# and after broker restarts, peak rates of connections and load-balancer calls, memory.
# Needs root (the run makes its own namespaces; nothing binds on the host) and the daemon
# built (build/proxy/orvix-proxy, or $ORVIX_BIN).
#
#   scripts/fleet.sh [--daemons N] [--restarts K] [--outage SECONDS] [--json FILE]
#
# See bench/fleet.py for what is measured and how.
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/fleet.py "$@"
