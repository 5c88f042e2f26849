#!/usr/bin/python3
"""HTTP relay benchmark, run by hand (root, for the private namespace):

    /usr/bin/python3 bench/http_relay_bench.py [--build build] [--requests 2000]
    BENCH_PERF=/tmp/relay.perf ... also records a CPU profile of the daemon (perf) during
    the relay run at 64 in flight.

Inside a private network namespace it starts mosquitto (TLS for the daemon, plain TCP for
the benchmark's clients), the scripted load balancer and local link of the end-to-end
tests, a local HTTP server (tests/e2e/sandbox/http_recorder.py, own process, answers with
the request's body) on 127.0.0.1:18089 and the daemon, online. Then, from one cloud-side
client (Python paho, MQTT 5, QoS 1 with Response Topic, like the cloud):

  relay   message 4 through the broker and the daemon to the local server and back;
  echo    the same round trip through the broker answered by a bare Paho C echo responder
          (bench/mqtt_bench --responder);
  direct  the same HTTP call made directly to the local server (keep-alive connections);

each at 1 and 64 requests in flight. The floor of a relay is echo + direct (latency) and
the lower of the two rates (throughput). During each run the daemon's resident set and
thread count are sampled. Last, 1000 relays are sent at once to a path that the local
server answers after 5 s: all must be answered, and the daemon's threads must not grow
with them.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "sandbox"))

import netns  # noqa: E402

netns.ensure()

import paho.mqtt.client as mqtt  # noqa: E402
from paho.mqtt.packettypes import PacketTypes  # noqa: E402
from paho.mqtt.properties import Properties  # noqa: E402
from paho.mqtt.subscribeoptions import SubscribeOptions  # noqa: E402

import broker  # noqa: E402
import certs  # noqa: E402
import daemon as daemon_mod  # noqa: E402
import lb_server  # noqa: E402
from local_link import LocalServer  # noqa: E402

UUID = "bench-http-relay-0001"
PASSWORD = "bench-broker-password-0123"
PEER_PASSWORD = "bench-cloud-pass"
REQ_SALT, RESP_SALT = "q7Rt9pL2wXk4", "Zr8mN3vB6cQ1yH5tK0sD"


class Sampler:
    """Largest resident set (kB) and thread count of a process, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.rss = 0
        self.threads = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _read(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    self.rss = max(self.rss, int(line.split()[1]))
                elif line.startswith("Threads:"):
                    self.threads = max(self.threads, int(line.split()[1]))

    def _run(self):
        while not self._stop.wait(0.02):
            self._read()

    def __enter__(self):
        self._read()
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self._read()


class CloudClient:
    """Requests with a hex head and a Response Topic; answers matched by sequence number."""

    def __init__(self, port):
        self.c = mqtt.Client(client_id="bench-cloud", protocol=mqtt.MQTTv5)
        self.c.username_pw_set("cloud", PEER_PASSWORD)
        self.c.max_inflight_messages_set(0)  # no client-side limit
        self.c.max_queued_messages_set(0)
        self._lock = threading.Condition()
        self._waiting = {}  # seq -> (sent time, callback)
        self._ready = threading.Event()
        self.c.on_connect = self._on_connect
        self.c.on_subscribe = lambda *a: self._ready.set()
        self.c.on_message = self._on_message
        self.c.connect("127.0.0.1", port, keepalive=30, clean_start=True)
        self.c.loop_start()
        if not self._ready.wait(10):
            raise SystemExit("cloud client could not subscribe")

    def _on_connect(self, c, u, f, rc, p=None):
        # Like the daemon's and the responder's connections: no Nagle delay.
        c.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.subscribe("s/r/bench/#", options=SubscribeOptions(qos=1, noLocal=True))

    def _on_message(self, c, u, msg):
        p = bytes(msg.payload)
        now = time.perf_counter()
        try:
            seq = int(p[2:6], 16)
        except ValueError:
            return
        with self._lock:
            entry = self._waiting.pop(seq, None)
        if entry:
            entry[1](now - entry[0], int(p[6:8], 16), p[8:])

    def send(self, topic, seq, body, cb):
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = "s/r/bench/"
        with self._lock:
            self._waiting[seq] = (time.perf_counter(), cb)
        self.c.publish(topic, b"06%04x" % seq + body, qos=1, properties=props)

    def run(self, topic, n, inflight, body_of, expect):
        """n requests, `inflight` at a time, request i carrying body_of(i) and expecting the
        answer expect(i); returns (latencies, seconds, failed request numbers)."""
        sem = threading.Semaphore(inflight)
        done = threading.Event()
        lat, bad = [], []
        count = [0]
        lock = threading.Lock()

        def make_cb(i):
            def cb(dt, code, body):
                with lock:
                    lat.append(dt)
                    if code != 0 or body != expect(i):
                        bad.append(i)
                    count[0] += 1
                    if count[0] == n:
                        done.set()
                sem.release()
            return cb

        start = time.perf_counter()
        for i in range(n):
            sem.acquire()
            self.send(topic, i % 0xffff + 1, body_of(i), make_cb(i))
        if not done.wait(120):
            raise SystemExit("%s: only %d of %d answered" % (topic, count[0], n))
        return lat, time.perf_counter() - start, bad


def direct(n, inflight, body_of):
    """The same HTTP call, straight to the local server, from `inflight` threads."""
    lat, lock = [], threading.Lock()
    next_i = [0]

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", 18089)
        conn.connect()
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            with lock:
                i = next_i[0]
                next_i[0] += 1
            if i >= n:
                return
            body = body_of(i)
            t = time.perf_counter()
            conn.request("POST", "/api2/bench?access_token=t", body=body)
            got = conn.getresponse().read()
            dt = time.perf_counter() - t
            assert got == body
            with lock:
                lat.append(dt)

    start = time.perf_counter()
    ts = [threading.Thread(target=worker) for _ in range(inflight)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return lat, time.perf_counter() - start


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--requests", type=int, default=2000)
    args = ap.parse_args()
    bin_ = os.path.join(args.build, "proxy", "orvix-proxy")
    responder_bin = os.path.join(args.build, "bench", "mqtt_bench")

    d = tempfile.mkdtemp(prefix="bench-http-relay-")
    ca = certs.make_ca(os.path.join(d, "ca"), "Bench CA")
    cert, key = certs.make_cert(os.path.join(d, "ca"), ca, "server", ("localhost", "127.0.0.1"))
    netns.trust_ca(ca.cert)
    b = broker.Broker(os.path.join(d, "broker"), tls_port=1884, cert=cert, key=key, plain_port=1883,
                      users={"web": PASSWORD, "cloud": PEER_PASSWORD},
                      extra_conf="max_inflight_messages 0\nmax_queued_messages 100000\n"
                                 "set_tcp_nodelay true")
    b.start()
    lb = lb_server.LbServer(8443, cert, key, REQ_SALT, RESP_SALT, broker="tcps://localhost:1884")
    lb.start()
    server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "tests", "e2e", "sandbox", "http_recorder.py"),
         "18089", "/api2/slow=5"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        preexec_fn=netns.die_with_parent)
    assert server.stdout.readline().strip() == b"ready"
    if os.path.exists(daemon_mod.PID_FILE):
        os.unlink(daemon_mod.PID_FILE)
    conf = os.path.join(d, "orvixProxy.yaml")
    with open(conf, "w") as f:
        f.write("log_level: info\ncloud_server:\n  host: 127.0.0.1:8443\n  broker_password: %s\n"
                "  lb_request_salt: %s\n  lb_response_salt: %s\n  broker_ca_file: %s\n"
                % (PASSWORD, REQ_SALT, RESP_SALT, ca.cert))
    peer_for_join = __import__("cloud_peer").CloudPeer(1883, "cloud", PEER_PASSWORD,
                                                        client_id="bench-joiner",
                                                        subscribe="s/o/+/2")
    peer_for_join.start()
    local = LocalServer(18086, identity=(UUID, "2.10.2"))
    os.environ["ORVIX_BIN"] = bin_
    dmn = daemon_mod.Daemon("-config_file", conf)
    daemon_mod.wait_for(
        lambda: '{"id":9,"token":"cloud-token-join","state":2}' in local.received_id(9),
        what="daemon online")
    peer_for_join.stop()  # from here on the echo responder answers s/o/+/2
    env = dict(os.environ, ORVIX_BENCH_PASSWORD=PASSWORD)
    responder = subprocess.Popen([responder_bin, "--responder", "tcp://127.0.0.1:1883"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                 preexec_fn=netns.die_with_parent)
    assert responder.stdout.readline().strip() == b"ready"
    client = CloudClient(1883)
    pid = dmn.proc.pid

    def body_of(i):
        return json.dumps({"token": "t", "path": "/bench", "data": {"i": i}},
                          separators=(",", ":")).encode()

    def answer_of(i):
        return b'{"i":%d}' % i

    n = args.requests
    relay_topic, echo_topic = "s/i/%s/4" % UUID, "s/o/%s/2" % UUID
    rows = {}
    for inflight in (1, 64):
        # A warm-up before each measured run.
        client.run(relay_topic, 200, inflight, body_of, answer_of)
        prof = None
        if os.environ.get("BENCH_PERF") and inflight == 64:  # a CPU profile of the daemon
            prof = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(pid), "-o",
                                     os.environ["BENCH_PERF"]], stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        with Sampler(pid) as s:
            lat, secs, bad = client.run(relay_topic, n, inflight, body_of, answer_of)
        if prof:
            prof.send_signal(2)
            prof.wait(30)
        assert not bad, bad[:5]
        rows[("relay", inflight)] = (lat, secs, s.rss, s.threads)
        client.run(echo_topic, 200, inflight, body_of, body_of)
        lat, secs, bad = client.run(echo_topic, n, inflight, body_of, body_of)
        assert not bad, bad[:5]
        rows[("echo", inflight)] = (lat, secs, 0, 0)
        direct(200, inflight, answer_of)
        lat, secs = direct(n, inflight, answer_of)
        rows[("direct", inflight)] = (lat, secs, 0, 0)

    print("\n%-8s %8s %10s %10s %12s %10s %8s" % ("path", "inflight", "p50 ms", "p99 ms", "req/s",
                                                 "RSS kB", "threads"))
    for (kind, inflight), (lat, secs, rss, threads) in sorted(rows.items(), key=lambda x: (x[0][1], x[0][0])):
        print("%-8s %8d %10.3f %10.3f %12.0f %10s %8s" % (
            kind, inflight, pct(lat, 50) * 1e3, pct(lat, 99) * 1e3, len(lat) / secs,
            rss or "", threads or ""))
    for inflight in (1, 64):
        r, e, h = rows[("relay", inflight)], rows[("echo", inflight)], rows[("direct", inflight)]
        p50 = pct(r[0], 50) / (pct(e[0], 50) + pct(h[0], 50))
        p99 = pct(r[0], 99) / (pct(e[0], 99) + pct(h[0], 99))
        rate = (len(r[0]) / r[1]) / min(len(e[0]) / e[1], len(h[0]) / h[1])
        print("in flight %2d: relay/floor p50 %.2f  p99 %.2f  throughput %.2f" % (inflight, p50, p99, rate))

    # 1000 relays waiting at once on a local server that answers after 5 s.
    slow = json.dumps({"token": "t", "path": "/slow", "data": 1}).encode()
    with Sampler(pid) as idle:
        pass
    with Sampler(pid) as s:
        lat, secs, bad = client.run(relay_topic, 1000, 1000, lambda i: slow, lambda i: b"1")
    print("1000 in flight (5 s server): answered %d, wrong %d, all in %.2f s, p50 %.2f s, "
          "daemon RSS max %d kB (before %d), threads max %d (before %d)"
          % (len(lat), len(bad), secs, pct(lat, 50), s.rss, idle.rss, s.threads, idle.threads))

    responder.stdin.close()
    server.stdin.close()
    dmn.stop()
    local.stop()
    lb.stop()
    b.stop()


if __name__ == "__main__":
    main()
