#!/usr/bin/python3
"""The daemon's main job in a local sandbox: a TLS MQTT broker (mosquitto), a simulated
cloud (an HTTPS load balancer and a cloud peer that answers joins and token requests), a
simulated local server, and the real daemon, all inside a private network namespace.

    demo.py --bin build/proxy/orvix-proxy [--seconds N] [--at-rest N]

Prints the daemon's log and what the local server hears, and ends after N seconds (or at
Ctrl-C). Exit status 0 once the local server has been told that the cloud is online.

--at-rest N: quiet; once the daemon is online, watches it at rest for N seconds and prints
what it cost meanwhile: CPU time, wake-ups (context switches) of each thread, memory.
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402

UUID = "5f0c2a9e-demo-4b1d-9c77-000000000001"
VERSION = "2.10.3"
BROKER_PASSWORD = "demo-broker-password-0123456"
REQ_SALT = "demoReqSalt1"            # 12 characters
RESP_SALT = "demoRespSalt12345678"   # 20 characters


def _threads(pid):
    """{tid: (name, voluntary + involuntary context switches)} of a process."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            switches = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[tid] = (name, switches)
        except OSError:
            pass  # the thread ended meanwhile
    return out


def _cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def _memory(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = line.split(":")[1].strip()
    return out


def at_rest_report(pid, seconds):
    """What the daemon costs while nothing happens: CPU, wake-ups per thread, memory."""
    time.sleep(2)  # let the start-up settle
    cpu0, th0 = _cpu_seconds(pid), _threads(pid)
    time.sleep(seconds)
    cpu1, th1 = _cpu_seconds(pid), _threads(pid)
    lines = ["[at rest] %.0f s online and idle: CPU %.3f s (%.3f%% of one core)"
             % (seconds, cpu1 - cpu0, 100 * (cpu1 - cpu0) / seconds)]
    per_name = {}
    for tid, (name, sw) in th1.items():
        before = th0.get(tid, (name, 0))[1]
        n, total = per_name.get(name, (0, 0))
        per_name[name] = (n + 1, total + sw - before)
    lines.append("[at rest] wake-ups per thread (context switches in %.0f s):" % seconds)
    for name, (n, total) in sorted(per_name.items(), key=lambda kv: -kv[1][1]):
        lines.append("[at rest]   %-16s x%d  %6d  (%.2f/s)" % (name, n, total, total / seconds))
    mem = _memory(pid)
    lines.append("[at rest] memory: RSS %s, peak %s, threads %s"
                 % (mem.get("VmRSS"), mem.get("VmHWM"), mem.get("Threads")))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=float, default=0, help="0: run until Ctrl-C")
    ap.add_argument("--at-rest", type=float, default=0,
                    help="watch the online daemon at rest this long, then report and end")
    args = ap.parse_args()
    quiet = args.at_rest > 0
    binary = os.path.abspath(args.bin)

    netns.ensure()
    import broker
    import certs
    import cloud_peer
    import lb_server

    work = tempfile.mkdtemp(prefix="orvix-demo-")
    ca = certs.make_ca(work, "Orvix Demo CA")
    cert, key = certs.make_cert(work, ca, "server", hosts=("localhost", "127.0.0.1"))
    netns.trust_ca(ca.cert)  # the load balancer is checked against the system's roots

    b = broker.Broker(os.path.join(work, "broker"), tls_port=1884, plain_port=1883,
                      cert=cert, key=key, users={"web": BROKER_PASSWORD, "cloud": "peer"})
    b.start()
    peer = cloud_peer.CloudPeer(port=1883, username="cloud", password="peer")
    peer.start()
    lb = lb_server.LbServer(port=443, cert=cert, key=key, request_salt=REQ_SALT,
                            response_salt=RESP_SALT, broker="tcps://localhost:1884",
                            client_id=7)
    lb.start()

    local = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(HERE, "local_server.py"), "--port", "18086",
         "--answer-server-info", UUID, VERSION],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        preexec_fn=netns.die_with_parent)

    config = os.path.join(work, "orvixProxy.yaml")
    with open(config, "w") as f:
        f.write("log_level: debug\n"
                "cloud_server:\n"
                "  host: localhost\n"
                "  broker_password: %s\n"
                "  lb_request_salt: %s\n"
                "  lb_response_salt: %s\n"
                "  broker_ca_file: %s\n" % (BROKER_PASSWORD, REQ_SALT, RESP_SALT, ca.cert))

    online = threading.Event()

    def watch_local():
        for line in local.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("event") == "recv":
                if not quiet:
                    print("[local server] heard " + ev.get("data", ""), flush=True)
                try:
                    msg = json.loads(ev.get("data", ""))
                except ValueError:
                    continue
                if msg.get("id") in (1, 9) and msg.get("state", msg.get("cloud_state")) == 2:
                    online.set()

    threading.Thread(target=watch_local, daemon=True).start()

    daemon = subprocess.Popen([binary, "-config_file", config], stderr=subprocess.PIPE,
                              text=True, preexec_fn=netns.die_with_parent)

    def watch_daemon():
        for line in daemon.stderr:
            if not quiet:
                print("[orvix-proxy] " + line.rstrip("\n"), flush=True)

    threading.Thread(target=watch_daemon, daemon=True).start()

    deadline = time.monotonic() + args.seconds if args.seconds > 0 else None
    try:
        if quiet:
            if not online.wait(60):
                return 1
            print(at_rest_report(daemon.pid, args.at_rest), flush=True)
            return 0
        while deadline is None or time.monotonic() < deadline:
            if daemon.poll() is not None:
                break
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    finally:
        if online.is_set():
            print("[demo] the local server was told: cloud online (state 2)", flush=True)
        else:
            print("[demo] the cloud did not come online", flush=True)
        daemon.terminate()
        daemon.wait()
        local.kill()
        peer.stop()
        lb.stop()
        b.close()
    return 0 if online.is_set() else 1


if __name__ == "__main__":
    sys.exit(main())
