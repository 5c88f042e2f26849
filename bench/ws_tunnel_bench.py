#!/usr/bin/python3
"""WebSocket tunnel through the whole daemon against a bare echo through the same broker.

    /usr/bin/python3 bench/ws_tunnel_bench.py [--bin build/proxy/orvix-proxy]
        [--responder build/bench/mqtt_bench] [--quick]

Runs in a private network namespace (tests/e2e/sandbox/netns.py): mosquitto (TLS for the
daemon and the echo peer, plain TCP for the cloud side), the scripted load balancer and
local server, the scripted tunnel endpoint (tests/e2e/sandbox/tunnel_server.py, Python
websockets) and the daemon at log level info. The cloud side is one paho client in this
process; the bare echo is the C echo responder (bench/mqtt_bench --responder) in its own
process, connected over TLS like the daemon.

    tunnel:  cloud -> broker -> daemon -> local echo (ws) -> daemon -> broker -> cloud
    bare:    cloud -> broker -> echo peer (Paho C, TLS) -> broker -> cloud

Figures: round-trip latency of one message at a time (p50, p90, p99); echo throughput with
16 messages in flight per session (one session, 50 sessions); local -> cloud throughput
(the local side sends as fast as it can; the bare peer publishes as fast as it can);
threads and resident memory of the daemon for 100 open idle sessions.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
import lb_server  # noqa: E402
from daemon import PID_FILE, Lines, wait_for  # noqa: E402
from local_link import LocalServer  # noqa: E402
from tunnel_link import TunnelServer  # noqa: E402

UUID = "5a1b-ws-tunnel-bench"
PASSWORD = "broker-pass-0123456789-abcdef"
PEER_PASSWORD = "cloud-peer-pass"
REQ_SALT, RESP_SALT = "q7Rt9pL2wXk4", "Zr8mN3vB6cQ1yH5tK0sD"
WINDOW = 16  # messages in flight per session (the daemon queues at most 20 per session)


def props(rt):
    p = Properties(PacketTypes.PUBLISH)
    p.ResponseTopic = rt
    return p


def nodelay(c):
    """Like the broker (set_tcp_nodelay) and the daemon: no Nagle delay on the peer's socket."""
    c.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def req(seq, body):
    return b"06%04x" % seq + body


class Cloud:
    """The cloud side: publishes requests, collects what comes back per (topic, seq)."""

    def __init__(self, client_id, port=1883):
        self.cv = threading.Condition()
        self.got = {}  # (topic, seq) -> list of (time, body)
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.c.username_pw_set("cloud", PEER_PASSWORD)
        self.c.max_inflight_messages_set(2000)
        self.c.max_queued_messages_set(0)
        self.c.on_message = self.on_message
        ready = threading.Event()
        self.c.on_subscribe = lambda *a, **k: ready.set()
        self.c.connect("127.0.0.1", port, keepalive=60, clean_start=True)
        nodelay(self.c)
        self.c.loop_start()
        self.c.subscribe([("s/r/#", SubscribeOptions(qos=1, noLocal=True)),
                          ("bench/r/#", SubscribeOptions(qos=1, noLocal=True))])
        ready.wait(10)

    def on_message(self, client, userdata, msg):
        p = bytes(msg.payload)
        seq = int(p[2:6], 16)
        with self.cv:
            self.got.setdefault((msg.topic, seq), []).append((time.monotonic(), p[8:]))
            self.cv.notify_all()

    def count(self, topic, seq):
        with self.cv:
            return len(self.got.get((topic, seq), ()))

    def wait_count(self, topic, seq, n, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cv:
            while len(self.got.get((topic, seq), ())) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%s %d: %d of %d" % (topic, seq, len(self.got.get((topic, seq), ())), n))
                self.cv.wait(left)
            return self.got[(topic, seq)]

    def send(self, topic, rt, seq, body):
        return self.c.publish(topic, req(seq, body), qos=1, properties=props(rt))


class EchoPeer:
    """The bare echo: bench/mqtt_bench --responder in its own process (Paho C, TLS to the
    broker like the daemon), answering bench/i/# on the request's Response Topic + 11."""

    def __init__(self, bin_, ca):
        env = dict(os.environ, ORVIX_BENCH_PASSWORD=PASSWORD, ORVIX_BENCH_CA=ca)
        self.proc = subprocess.Popen([bin_, "--responder", "ssl://localhost:1884", "bench/i/#", "11"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     text=True, preexec_fn=netns.die_with_parent)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("echo responder did not start")

    def flood(self, rt, first_seq, sessions, n):
        """n answers for each of `sessions` sequence numbers from first_seq on, as fast as
        the broker takes them (the responder keeps 64 unacknowledged)."""
        self.proc.stdin.write("flood %s %d %d %d\n" % (rt, first_seq, sessions, n))
        self.proc.stdin.flush()

    def flooded(self):
        assert self.proc.stdout.readline().strip() == "flooded"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


class Bench:
    def __init__(self, args):
        self.args = args
        d = tempfile.mkdtemp(prefix="ws-tunnel-bench-")
        ca = certs.make_ca(os.path.join(d, "ca"), "Bench CA")
        cert, key = certs.make_cert(os.path.join(d, "ca"), ca, "server", ("localhost", "127.0.0.1"))
        netns.trust_ca(ca.cert)
        self.broker = broker.Broker(os.path.join(d, "broker"), tls_port=1884, cert=cert, key=key,
                                    plain_port=1883, users={"web": PASSWORD, "cloud": PEER_PASSWORD},
                                    extra_conf="max_inflight_messages 0\nmax_queued_messages 100000\n"
                                               "set_tcp_nodelay true")
        self.broker.start()
        self.lb = lb_server.LbServer(8443, cert, key, REQ_SALT, RESP_SALT,
                                     broker="tcps://localhost:1884", client_id=7)
        self.lb.start()
        self.tunnel = TunnelServer()  # on 18081, listening
        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)
        cfg = os.path.join(d, "orvixProxy.yaml")
        with open(cfg, "w") as f:
            f.write("log_level: info\npprof_port: 19104\ncloud_server:\n  host: 127.0.0.1:8443\n"
                    "  broker_password: %s\n  lb_request_salt: %s\n  lb_response_salt: %s\n"
                    "  broker_ca_file: %s\n" % (PASSWORD, REQ_SALT, RESP_SALT, ca.cert))
        # Answers the daemon's join; sees only what the daemon publishes on its own topics.
        self.joiner = cloud_peer.CloudPeer(1883, "cloud", PEER_PASSWORD, client_id="bench-joiner",
                                           subscribe="s/o/#")
        self.joiner.start()
        self.local = LocalServer(18086, identity=(UUID, "2.10.2"))
        self.daemon = subprocess.Popen([args.bin, "-config_file", cfg], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True, errors="replace",
                                       preexec_fn=netns.die_with_parent)
        self.daemon_err = Lines(self.daemon.stderr)
        online = '{"id":9,"token":"cloud-token-join","state":2}'
        wait_for(lambda: online in self.local.received_id(9), 30, "daemon online")
        self.cloud = Cloud("bench-cloud")
        self.echo = EchoPeer(args.responder, ca.cert)
        self.next_seq = 1

    def close(self):
        self.echo.close()
        self.daemon.terminate()
        self.daemon.wait(10)
        self.tunnel.stop()
        self.local.stop()
        self.joiner.stop()
        self.lb.stop()
        self.broker.close()

    # --- sessions ---
    def open(self, script, n=1):
        out = []
        infos = []
        for _ in range(n):
            seq = self.next_seq
            self.next_seq += 1
            infos.append(self.cloud.send("s/i/%s/6" % UUID, "s/r/bench/", seq, script.encode()))
            out.append(seq)
        for i in infos:
            i.wait_for_publish(10)
        for seq in out:
            self.cloud.wait_count("s/r/bench/7", seq, 1)
        return out

    def close_sessions(self, seqs):
        for seq in seqs:
            self.cloud.send("s/i/%s/8" % UUID, "s/r/bench/", seq, b"")
        for seq in seqs:
            self.cloud.wait_count("s/r/bench/9", seq, 2)

    # --- measurements ---
    def latency(self, n, tunnel):
        if tunnel:
            seq = self.open("echo")[0]
            topic, rt, back = "s/i/%s/10" % UUID, "s/r/bench/", "s/r/bench/11"
        else:
            seq = 1
            topic, rt, back = "bench/i/1", "bench/r/", "bench/r/11"
        have = self.cloud.count(back, seq)
        rtts = []
        for i in range(n):
            t0 = time.monotonic()
            self.cloud.send(topic, rt, seq, b"lat-%d" % i)
            got = self.cloud.wait_count(back, seq, have + i + 1)
            rtts.append((got[-1][0] - t0) * 1000)
        if tunnel:
            self.close_sessions([seq])
        rtts.sort()
        q = lambda p: rtts[min(len(rtts) - 1, int(p * len(rtts)))]
        return {"p50_ms": round(q(0.5), 3), "p90_ms": round(q(0.9), 3), "p99_ms": round(q(0.99), 3)}

    def echo_rate(self, sessions, per_session, tunnel):
        if tunnel:
            seqs = self.open("echo", sessions)
            topic, rt, back = "s/i/%s/10" % UUID, "s/r/bench/", "s/r/bench/11"
        else:
            seqs = list(range(1000, 1000 + sessions))
            topic, rt, back = "bench/i/1", "bench/r/", "bench/r/11"
        base = {s: self.cloud.count(back, s) for s in seqs}
        sent = {s: 0 for s in seqs}
        t0 = time.monotonic()
        done = 0
        deadline = t0 + 120
        while done < len(seqs):
            if time.monotonic() > deadline:
                lost = {s: sent[s] - (self.cloud.count(back, s) - base[s]) for s in seqs}
                raise TimeoutError("echo: unanswered per session %r" % lost)
            done = 0
            for s in seqs:
                got = self.cloud.count(back, s) - base[s]
                while sent[s] < per_session and sent[s] - got < WINDOW:
                    self.cloud.send(topic, rt, s, b"m-%d" % sent[s])
                    sent[s] += 1
                if got >= per_session:
                    done += 1
            with self.cloud.cv:
                self.cloud.cv.wait(0.002)
        dt = time.monotonic() - t0
        if tunnel:
            self.close_sessions(seqs)
        return round(sessions * per_session / dt)

    def local_to_cloud(self, sessions, per_session, tunnel):
        back = "s/r/bench/11" if tunnel else "bench/r/11"
        t0 = time.monotonic()
        if tunnel:
            seqs = self.open("flood:%d" % per_session, sessions)
        else:
            seqs = list(range(2000, 2000 + sessions))
            self.echo.flood("bench/r/", seqs[0], sessions, per_session)
        stop = threading.Event()
        if tunnel:
            # Traffic towards the cloud does not count as activity: keep the sessions open.
            def pinger():
                while not stop.wait(3.0):
                    for s in seqs:
                        self.cloud.send("s/i/%s/12" % UUID, "s/r/bench/", s, b"")
            pt = threading.Thread(target=pinger, daemon=True)
            pt.start()
        try:
            for s in seqs:
                self.cloud.wait_count(back, s, per_session, timeout=120)
        finally:
            stop.set()
        dt = time.monotonic() - t0
        if tunnel:
            pt.join()
            self.close_sessions(seqs)
        else:
            self.echo.flooded()
        return round(sessions * per_session / dt)

    def per_session_cost(self, n=100):
        pid = self.daemon.pid

        def status():
            vals = {}
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    k, _, v = line.partition(":")
                    vals[k] = v.strip()
            return int(vals["Threads"]), int(vals["VmRSS"].split()[0])

        warm = self.open("silent")
        self.close_sessions(warm)
        time.sleep(0.5)
        t0, r0 = status()
        seqs = self.open("silent", n)
        time.sleep(1.0)
        t1, r1 = status()
        self.close_sessions(seqs)
        return {"threads_before": t0, "threads_with_%d" % n: t1,
                "rss_kb_before": r0, "rss_kb_with_%d" % n: r1,
                "rss_kb_per_session": round((r1 - r0) / n, 1)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "proxy", "orvix-proxy"))
    p.add_argument("--responder", default=os.path.join(ROOT, "build", "bench", "mqtt_bench"))
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    k = 0.2 if args.quick else 1.0
    b = Bench(args)
    res = {}
    try:
        res["cost"] = b.per_session_cost()
        for tunnel in (False, True):
            name = "tunnel" if tunnel else "bare"
            b.latency(50, tunnel)  # warm-up
            res[name + "_latency"] = b.latency(int(1000 * k), tunnel)
            res[name + "_echo_1"] = b.echo_rate(1, int(5000 * k), tunnel)
            res[name + "_echo_50"] = b.echo_rate(50, int(200 * k), tunnel)
            res[name + "_up_1"] = b.local_to_cloud(1, int(20000 * k), tunnel)
            res[name + "_up_50"] = b.local_to_cloud(50, int(1000 * k), tunnel)
            print(json.dumps({k2: v for k2, v in res.items() if k2.startswith(name)}), flush=True)
    finally:
        b.close()
    for key in ("echo_1", "echo_50", "up_1", "up_50"):
        res["ratio_" + key] = round(res["tunnel_" + key] / res["bare_" + key], 2)
    res["ratio_p50"] = round(res["tunnel_latency"]["p50_ms"] / res["bare_latency"]["p50_ms"], 2)
    print(json.dumps(res, indent=2))


if __name__ == "__main__":
    main()
