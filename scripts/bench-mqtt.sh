#!/usr/bin/env bash
# Benchmarks the messaging client's correlated requests against a bare Paho C client doing
# the same publish/await-response loop, through a local mosquitto, inside a private network
# namespace (nothing binds on the host).
#
#   scripts/bench-mqtt.sh [BUILD_DIR]      (default: build; needs target mqtt_bench built)
#
# Prints Google Benchmark's table, then the rate of our client relative to the bare one
# (sequential and 32 in flight) and the client side's resident set size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/mqtt_bench"
if [ ! -x "$bench" ]; then
  echo "missing $bench (ninja -C $build mqtt_bench)" >&2
  exit 1
fi
export ORVIX_BENCH_BIN="$(realpath "$bench")"
exec /usr/bin/python3 - <<'EOF'
import json, os, subprocess, sys, tempfile
sys.path.insert(0, "tests/e2e/sandbox")
import netns
netns.ensure()
import broker

d = tempfile.mkdtemp(prefix="bench-mqtt-")
password = "bench-broker-password"
b = broker.Broker(d, plain_port=1883, users={"web": password},
                  extra_conf="max_inflight_messages 0\nmax_queued_messages 100000\nset_tcp_nodelay true")
b.start()
url = "tcp://127.0.0.1:1883"
bin_ = os.environ["ORVIX_BENCH_BIN"]
os.environ["ORVIX_BENCH_PASSWORD"] = password
resp = subprocess.Popen([bin_, "--responder", url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        preexec_fn=netns.die_with_parent)
if resp.stdout.readline().strip() != b"ready":
    sys.exit("responder did not start")
out = os.path.join(d, "result.json")
env = dict(os.environ, ORVIX_BENCH_BROKER=url)
rc = subprocess.call([bin_, "--benchmark_out=" + out, "--benchmark_out_format=json"], env=env)
resp.stdin.close()
resp.wait(10)
b.stop()
if rc != 0:
    sys.exit(rc)
with open(out) as f:
    res = {r["name"]: r for r in json.load(f)["benchmarks"]}
def rate(prefix):
    r = [v for k, v in res.items() if k.startswith(prefix)]
    return r[0]["items_per_second"] if r else 0.0
for mode in ("sequential", "inflight32"):
    ours, bare = rate("OurClient/" + mode), rate("BarePaho/" + mode)
    print("%-11s our client %9.0f req/s, bare Paho %9.0f req/s, ratio %.3f" % (mode, ours, bare, ours / bare if bare else 0))
rss = [v.get("rss_kb") for k, v in res.items() if k.startswith("OurClient/")]
print("client side RSS after our client's runs: %s kB" % ", ".join("%.0f" % x for x in rss if x))
EOF
