#!/usr/bin/python3
"""The daemon behind a shaped uplink, run by hand (root, for the private namespaces):

    /usr/bin/python3 bench/uplink_bench.py [--bin build/proxy/orvix-proxy]
        [--lines good,congested,backup] [--relays 20] [--echo 100]

Needs Debian's vde2 (vde_switch, wirefilter): `apt-get install vde2` (not in
scripts/install-deps.sh: CI does not run this benchmark). This kernel has no netem, so the
path is shaped in user space: wirefilter between two tap devices.

Two network namespaces: the benchmark's own (tests/e2e/sandbox/netns.py) is the cloud's,
with mosquitto (TLS for the daemon, plain TCP for the cloud's clients), the scripted load
balancer and the cloud-side clients; a second one, made here, is the school's, with the
daemon, the local server, the tunnel endpoint and the local HTTP server on its loopback.
Between them, the only link:

    cloud ns: tap "upc" 192.0.2.1 <- vde_switch --hub -> wirefilter -> tap "ups" 192.0.2.2 :school ns

(the hub runs as a child of the benchmark rather than with --daemon, so that it ends with
it; wirefilter, started detached as `setsid -f sh -c 'sleep infinity | wirefilter ...'`,
is ended by its process group)

(documentation addresses, which exist only on these two taps). wirefilter's delay, jitter,
loss and bandwidth apply to each direction; a line's round trip is twice its delay.

For each line: time from the daemon's start to online (its online notice on the local
link), the path's round trip (TCP handshakes, median), relays of small requests one at a
time (p50, p99, against the round trip), the first and the second relay with a 1 MiB answer
against the same bytes over a fresh plain TCP connection on the same path, a tunnel
session's echo rate (16 in flight), and what the daemon logged about its broker link
("connect timeout", "connection lost") and how often it came online. Answers and their
order are asserted. The shaping processes run detached (setsid) and are ended by their
process group when the line is done.
"""

import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SANDBOX = os.path.join(ROOT, "tests", "e2e", "sandbox")
sys.path.insert(0, SANDBOX)

import netns  # noqa: E402

netns.ensure()

import paho.mqtt.client as mqtt  # noqa: E402
from paho.mqtt.packettypes import PacketTypes  # noqa: E402
from paho.mqtt.properties import Properties  # noqa: E402
from paho.mqtt.subscribeoptions import SubscribeOptions  # noqa: E402

import broker  # noqa: E402
import certs  # noqa: E402
import cloud_peer  # noqa: E402
import http_recorder  # noqa: E402
import lb_server  # noqa: E402
from daemon import PID_FILE, Lines, wait_for  # noqa: E402
from local_link import LocalServer  # noqa: E402
from tunnel_link import TunnelServer  # noqa: E402

UUID = "uplink-bench-0001"
PASSWORD = "uplink-broker-pass-0123456789"
PEER_PASSWORD = "uplink-cloud-pass"
REQ_SALT, RESP_SALT = "q7Rt9pL2wXk4", "Zr8mN3vB6cQ1yH5tK0sD"
CLOUD_IP, SCHOOL_IP = "192.0.2.1", "192.0.2.2"
SCHOOL_NS = "orvix-uplink-school"
BIG = 1 << 20
PLAIN_PORT, RTT_PORT = 18100, 18101
ONLINE = '{"id":9,"token":"cloud-token-join","state":2}'

# name: (wirefilter arguments, what it stands for)
LINES = {
    "good": (["-d", "20", "-b", "1000000"], "RTT 40 ms, 8 Mbit/s"),
    "congested": (["-d", "75+25", "-b", "250000", "-l", "0.5"],
                  "RTT 150 +- 50 ms, 2 Mbit/s, 0.5 % loss each way"),
    "backup": (["-d", "400+150", "-b", "32000", "-l", "2.5"],
               "RTT 800 +- 300 ms, 256 kbit/s, 2.5 % loss each way (5 % a round trip)"),
    # Not in the default list: a short round trip with little bandwidth (a throttled plan).
    "throttled": (["-d", "30", "-b", "32000"], "RTT 60 ms, 256 kbit/s"),
}

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


class School:
    """Runs the calling thread in the school's namespace for a while: sockets, threads and
    children made meanwhile are the school's."""

    def __enter__(self):
        self.back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + SCHOOL_NS, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        return self

    def __exit__(self, *exc):
        if libc.setns(self.back, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
        os.close(self.back)


def sh(*cmd):
    subprocess.run(cmd, check=True)


class Path:
    """The shaped link: a hub with the cloud's tap, wirefilter from it to the school's tap."""

    def __init__(self, d, wf_args):
        self.d = d
        sock = os.path.join(d, "vde")
        self.wf_pid = os.path.join(d, "wirefilter.pid")
        # The hub as a child of ours (its console on a pipe we hold), so that it ends with us.
        self.switch = subprocess.Popen(["vde_switch", "--hub", "--tap", "upc", "--sock", sock],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(d, "switch.log"), "w"),
                                       preexec_fn=netns.die_with_parent)
        wait_for(lambda: subprocess.run(["ip", "link", "show", "upc"],
                                        capture_output=True).returncode == 0 and
                 os.path.exists(os.path.join(sock, "ctl")), 10, "cloud tap")
        sh("ip", "addr", "add", CLOUD_IP + "/24", "dev", "upc")
        sh("ip", "link", "set", "upc", "up")
        # wirefilter opens the school's tap itself, so it runs in the school's namespace; its
        # console wants an open input, which `sleep infinity` holds.
        inner = "echo $$ > %s; sleep infinity | wirefilter -v %s:tap://ups %s" % (
            self.wf_pid, sock, " ".join(wf_args))
        with open(os.path.join(d, "wirefilter.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", SCHOOL_NS, "setsid", "-f", "sh", "-c", inner],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        wait_for(lambda: subprocess.run(["ip", "netns", "exec", SCHOOL_NS, "ip", "link", "show",
                                         "ups"], capture_output=True).returncode == 0, 10,
                 "school tap")
        sh("ip", "netns", "exec", SCHOOL_NS, "ip", "addr", "add", SCHOOL_IP + "/24", "dev", "ups")
        sh("ip", "netns", "exec", SCHOOL_NS, "ip", "link", "set", "ups", "up")

    def close(self):
        try:
            os.killpg(int(open(self.wf_pid).read()), signal.SIGTERM)  # sh, sleep and wirefilter
        except (OSError, ValueError):
            pass
        self.switch.terminate()
        self.switch.wait(10)
        # The school's tap goes with wirefilter, the cloud's with the hub.
        wait_for(lambda: subprocess.run(["ip", "link", "show", "upc"],
                                        capture_output=True).returncode != 0, 10, "cloud tap gone")


class Cloud:
    """The cloud's client: requests with a head and a Response Topic, answers per topic and
    sequence number."""

    def __init__(self):
        self.cv = threading.Condition()
        self.got = {}  # (topic, seq) -> [(time, body)]
        self.c = mqtt.Client(client_id="uplink-cloud", protocol=mqtt.MQTTv5)
        self.c.username_pw_set("cloud", PEER_PASSWORD)
        self.c.max_inflight_messages_set(0)
        self.c.max_queued_messages_set(0)
        self.c.on_message = self._on_message
        ready = threading.Event()
        self.c.on_subscribe = lambda *a, **k: ready.set()
        self.c.connect("127.0.0.1", 1883, keepalive=60, clean_start=True)
        self.c.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.c.loop_start()
        self.c.subscribe("s/r/bench/#", options=SubscribeOptions(qos=1, noLocal=True))
        if not ready.wait(10):
            raise SystemExit("cloud client could not subscribe")

    def _on_message(self, c, u, msg):
        p = bytes(msg.payload)
        seq = int(p[2:6], 16)
        with self.cv:
            self.got.setdefault((msg.topic, seq), []).append((time.monotonic(), p[8:]))
            self.cv.notify_all()

    def send(self, msg_id, seq, body):
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = "s/r/bench/"
        return self.c.publish("s/i/%s/%d" % (UUID, msg_id), b"06%04x" % seq + body, qos=1,
                              properties=props)

    def count(self, topic, seq):
        with self.cv:
            return len(self.got.get((topic, seq), ()))

    def wait(self, topic, seq, n, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.got.get((topic, seq), ())) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%s %d: %d of %d" % (topic, seq,
                                                            len(self.got.get((topic, seq), ())), n))
                self.cv.wait(left)
            return self.got[(topic, seq)]


def plain_server():
    """In the school's namespace: PLAIN_PORT answers one byte with BIG bytes; RTT_PORT only
    accepts. Each in its own thread."""
    big = b"y" * BIG

    def serve(port, big_answer):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(16)

        def one(c):
            with c:
                if big_answer and c.recv(1):
                    c.sendall(big)
                    c.shutdown(socket.SHUT_WR)
                    c.recv(1)

        while True:
            c, _ = s.accept()
            threading.Thread(target=one, args=(c,), daemon=True).start()

    for port, b in ((PLAIN_PORT, True), (RTT_PORT, False)):
        threading.Thread(target=serve, args=(port, b), daemon=True).start()


def plain_tcp():
    """BIG bytes over a fresh TCP connection: seconds from the request byte to the last byte."""
    c = socket.create_connection((SCHOOL_IP, PLAIN_PORT), 30)
    c.settimeout(120)
    t0 = time.monotonic()
    c.sendall(b"g")
    n = 0
    while n < BIG:
        got = c.recv(1 << 16)
        if not got:
            break
        n += len(got)
    dt = time.monotonic() - t0
    c.close()
    assert n == BIG, n
    return dt


def round_trip(n=9):
    """Median TCP handshake time to the school's side (one round trip), ms."""
    out = []
    for _ in range(n):
        t0 = time.monotonic()
        socket.create_connection((SCHOOL_IP, RTT_PORT), 10).close()
        out.append((time.monotonic() - t0) * 1000)
    return sorted(out)[n // 2]


def pct(vals, p):
    s = sorted(vals)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


class Line:
    """One shaped line with everything on both sides of it."""

    def __init__(self, args, name, base):
        self.name = name
        self.d = os.path.join(base, name)
        os.makedirs(self.d)
        wf_args, self.what = LINES[name]
        sh("ip", "netns", "add", SCHOOL_NS)
        sh("ip", "netns", "exec", SCHOOL_NS, "ip", "link", "set", "lo", "up")
        self.path = Path(self.d, wf_args)
        self.started = []
        ca = certs.make_ca(os.path.join(self.d, "ca"), "Uplink CA")
        cert, key = certs.make_cert(os.path.join(self.d, "ca"), ca, "server",
                                    ("localhost", "127.0.0.1", CLOUD_IP))
        netns.trust_ca(ca.cert)  # the load balancer's certificate, as the school's box trusts it
        self.broker = broker.Broker(os.path.join(self.d, "broker"), tls_port=1884, cert=cert,
                                    key=key, plain_port=1883, host="0.0.0.0",
                                    users={"web": PASSWORD, "cloud": PEER_PASSWORD},
                                    extra_conf="max_inflight_messages 0\n"
                                               "max_queued_messages 100000\nset_tcp_nodelay true")
        self.broker.start()
        self.lb = lb_server.LbServer(8443, cert, key, REQ_SALT, RESP_SALT,
                                     broker="tcps://%s:1884" % CLOUD_IP, host="0.0.0.0")
        self.lb.start()
        self.joiner = cloud_peer.CloudPeer(1883, "cloud", PEER_PASSWORD, client_id="uplink-joiner",
                                           subscribe="s/o/#")
        self.joiner.start()
        self.cloud = Cloud()
        cfg = os.path.join(self.d, "orvixProxy.yaml")
        with open(cfg, "w") as f:
            f.write("log_level: info\ncloud_server:\n  host: %s:8443\n  broker_password: %s\n"
                    "  lb_request_salt: %s\n  lb_response_salt: %s\n  broker_ca_file: %s\n"
                    % (CLOUD_IP, PASSWORD, REQ_SALT, RESP_SALT, ca.cert))
        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)
        with School():
            self.local = LocalServer(18086, identity=(UUID, "2.10.2"))
            self.tunnel = TunnelServer()
            self.api = http_recorder.Recorder(18089)
            self.api.script["/api2/big"] = {"body": b"x" * BIG}
            self.api.script["/api2/echo"] = {"echo": True}
            self.api.start()
            plain_server()
            self.t_start = time.monotonic()
            self.daemon = subprocess.Popen([args.bin, "-config_file", cfg],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                           text=True, errors="replace",
                                           preexec_fn=netns.die_with_parent)
        self.err = Lines(self.daemon.stderr)

    def onlines(self):
        return sum(1 for t in self.local.received_id(9) if ONLINE in t)

    def close(self):
        self.daemon.terminate()
        self.daemon.wait(10)
        for x in (self.tunnel, self.local, self.joiner, self.lb):
            x.stop()
        self.api.stop()
        self.cloud.c.loop_stop()
        self.cloud.c.disconnect()
        self.broker.close()
        self.path.close()
        sh("ip", "netns", "del", SCHOOL_NS)


def relay(line, seq, path, data, timeout):
    body = json.dumps({"token": "t", "path": path, "data": data}, separators=(",", ":")).encode()
    t0 = time.monotonic()
    line.cloud.send(4, seq, body)
    got = line.cloud.wait("s/r/bench/5", seq, 1, timeout)
    return time.monotonic() - t0, got[0][1]


def run_line(args, name, base):
    res = {"line": name}
    line = Line(args, name, base)
    try:
        res["what"] = line.what
        try:
            wait_for(lambda: line.onlines() >= 1, args.online_timeout, "online")
            res["online_s"] = round(time.monotonic() - line.t_start, 2)
        except Exception:  # noqa: BLE001 (reported, the line goes on to the next)
            res["online_s"] = None
            return res
        res["rtt_ms"] = round(round_trip(), 1)
        seq = 1
        lat = []
        for i in range(args.relays):
            dt, body = relay(line, seq, "/echo", {"i": i}, 60)
            assert body == b'{"i":%d}' % i, (i, body[:40])
            lat.append(dt * 1000)
            seq += 1
        res["relay_p50_ms"] = round(pct(lat, 50), 1)
        res["relay_p99_ms"] = round(pct(lat, 99), 1)
        res["relay_p50_per_rtt"] = round(res["relay_p50_ms"] / res["rtt_ms"], 2)
        res["relay_p99_per_rtt"] = round(res["relay_p99_ms"] / res["rtt_ms"], 2)
        bigs, plains = [], []
        for _ in range(args.big):
            # A lost link may lose the answer (its publish discarded by the messaging
            # library): that is counted and shown, not a failure of the benchmark.
            try:
                dt, body = relay(line, seq, "/big", 1, 240)
                assert len(body) >= BIG and body.count(b"x") == BIG, len(body)
                bigs.append(round(dt, 2))
            except TimeoutError:
                bigs.append("lost")
            seq += 1
            plains.append(round(plain_tcp(), 2))
        res["big_relay_s"] = bigs
        res["big_plain_tcp_s"] = plains
        res["big_first_per_plain"] = (round(bigs[0] / plains[0], 2) if bigs[0] != "lost"
                                      else "lost")
        # A tunnel session: echo with 16 in flight.
        tseq = 0x8000
        line.cloud.send(6, tseq, b"echo")
        line.cloud.wait("s/r/bench/7", tseq, 1, 60)
        t0 = time.monotonic()
        sent = 0
        while True:
            got = line.cloud.count("s/r/bench/11", tseq)
            if got >= args.echo:
                break
            while sent < args.echo and sent - got < 16:
                line.cloud.send(10, tseq, b"e-%d" % sent)
                sent += 1
            with line.cloud.cv:
                line.cloud.cv.wait(0.01)
            if time.monotonic() - t0 > 300:
                raise TimeoutError("tunnel echo: %d of %d" % (got, args.echo))
        dt = time.monotonic() - t0
        with line.cloud.cv:
            bodies = [b for _, b in line.cloud.got[("s/r/bench/11", tseq)]]
        assert bodies == [b"e-%d" % i for i in range(args.echo)], "tunnel echo out of order"
        res["tunnel_echo_per_s"] = round(args.echo / dt, 1)
        line.cloud.send(8, tseq, b"")
        line.cloud.wait("s/r/bench/9", tseq, 2, 60)
    finally:
        lines = line.err.snapshot()
        res["connect_timeouts"] = sum("connect timeout" in x for x in lines)
        res["connections_lost"] = sum("connection lost" in x for x in lines)
        res["online_notices"] = line.onlines()
        res["secs"] = round(time.monotonic() - line.t_start, 1)
        with open(os.path.join(line.d, "daemon.log"), "w") as f:
            f.write("\n".join(lines) + "\n")
        line.close()
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "proxy", "orvix-proxy"))
    ap.add_argument("--lines", default="good,congested,backup")
    ap.add_argument("--relays", type=int, default=20)
    ap.add_argument("--big", type=int, default=2, help="1 MiB answers per line (first, second)")
    ap.add_argument("--echo", type=int, default=100)
    ap.add_argument("--online-timeout", type=float, default=120)
    args = ap.parse_args()
    base = tempfile.mkdtemp(prefix="uplink-bench-")
    print("load average %.1f; logs in %s" % (os.getloadavg()[0], base), flush=True)
    out = []
    for name in args.lines.split(","):
        r = run_line(args, name, base)
        out.append(r)
        print(json.dumps(r), flush=True)
    print("\n%-10s %8s %7s %9s %9s %12s %12s %6s %8s %4s %4s %4s" % (
        "line", "online s", "rtt ms", "p50/rtt", "p99/rtt", "1MiB relay s", "1MiB tcp s",
        "first", "echo/s", "ct", "lost", "on"))
    for r in out:
        print("%-10s %8s %7s %9s %9s %12s %12s %6s %8s %4d %4d %4d" % (
            r["line"], r.get("online_s"), r.get("rtt_ms", ""), r.get("relay_p50_per_rtt", ""),
            r.get("relay_p99_per_rtt", ""), "/".join(map(str, r.get("big_relay_s", []))),
            "/".join(map(str, r.get("big_plain_tcp_s", []))), r.get("big_first_per_plain", ""),
            r.get("tunnel_echo_per_s", ""), r["connect_timeouts"], r["connections_lost"],
            r["online_notices"]))
    print("load average %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
