#!/usr/bin/python3
"""What one broker connection leaves behind in Paho C and OpenSSL, run by hand (root, for
the private namespace):

    /usr/bin/python3 bench/reconnect_memory.py [--build build] [--count 100] [--every 25]
                                               [--tcache off|on|both]

Inside a private network namespace it starts mosquitto with TLS (the end-to-end sandbox's
broker and test CA) and runs bench/reconnect_residue: a Paho C client that connects over
TLS (verified, user and password, MQTT 5, as the daemon's) and then disconnects, `--count`
times, printing malloc's bytes in use after every `--every` connections, while a second
client stays connected. By default without glibc's per-thread cache
(GLIBC_TUNABLES=glibc.malloc.tcache_count=0): chunks held in a thread's cache count as in
use, so with it (`--tcache on`, as the daemon runs) the figures show the cache filling up
as well, and without it only what stays allocated. One connection and its end take about
2.5 s here: the default run takes about 13 minutes.

    new      a new handle per connection, disconnected (the daemon's reconnection makes
             a new messaging client each time)
    reuse    one handle connected again and again
    lost     a new handle per connection, whose connection is lost: the broker is killed
             (SIGKILL) and started again after each connect, as in the soak

For each it prints the bytes in use after each step and the growth per connection between
the first sample and the last (the first `--every` connections are the warm-up).
"""

import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANDBOX = os.path.join(ROOT, "tests", "e2e", "sandbox")
sys.path.insert(0, SANDBOX)

import netns  # noqa: E402

netns.ensure()

import broker  # noqa: E402
import certs  # noqa: E402

PORT = 8883
USER = "web"
PASSWORD = "reconnect-bench-5d1e"


def run(binary, ca, mosq, mode, count, every, tcache):
    env = dict(os.environ)
    if not tcache:
        env["GLIBC_TUNABLES"] = "glibc.malloc.tcache_count=0"
    args = [binary, "ssl://127.0.0.1:%d" % PORT, ca, USER, PASSWORD,
            "reuse" if mode == "reuse" else "new", str(count), str(every)]
    if mode == "lost":
        args.append("--lost")
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                         env=env, preexec_fn=netns.die_with_parent)
    samples = []
    for line in p.stdout:
        if line.startswith("connected "):
            mosq.kill()
            mosq.start()
        elif line.startswith("after "):
            n = int(line.split()[1].rstrip(":"))
            samples.append((n, int(line.split()[4])))
    status = p.wait()
    if not mosq.running():
        mosq.start()
    return status, samples


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--every", type=int, default=25)
    ap.add_argument("--tcache", choices=("off", "on", "both"), default="off")
    args = ap.parse_args()
    binary = os.path.join(args.build, "bench", "reconnect_residue")
    work = tempfile.mkdtemp(prefix="reconnect-memory-")
    ca = certs.make_ca(os.path.join(work, "ca"))
    cert, key = certs.make_cert(os.path.join(work, "ca"), ca)
    mosq = broker.Broker(os.path.join(work, "broker"), tls_port=PORT, cert=cert, key=key,
                         users={USER: PASSWORD})
    mosq.start()
    try:
        print("%-6s %-8s %s" % ("mode", "tcache", "bytes in use after N connections; "
                                "growth per connection after the first sample"))
        for mode in ("new", "reuse", "lost"):
            for tcache in {"off": (False,), "on": (True,), "both": (True, False)}[args.tcache]:
                status, samples = run(binary, ca.cert, mosq, mode, args.count, args.every, tcache)
                steps = "  ".join("%d: %d" % s for s in samples)
                per = ""
                if len(samples) >= 2:
                    (n0, b0), (n1, b1) = samples[0], samples[-1]
                    per = "%+.0f B" % ((b1 - b0) / float(n1 - n0))
                print("%-6s %-8s %s  ->  %s%s" % (mode, "on" if tcache else "off", steps, per,
                                                 "" if status == 0 else "  (status %d)" % status))
                sys.stdout.flush()
    finally:
        mosq.close()


if __name__ == "__main__":
    main()
