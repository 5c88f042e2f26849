#!/usr/bin/python3
"""WebSocket tunnel through the whole daemon against the bare tunnel through the same broker.

    /usr/bin/python3 bench/ws_tunnel_bench.py [--bin build/proxy/orvix-proxy]
        [--bare build/bench/bare_tunnel] [--responder build/bench/mqtt_bench]
        [--rounds 3] [--quick]
    BENCH_PERF=/tmp/tunnel.perf ... also records a CPU profile (perf) of the daemon and of the
    bare tunnel (/tmp/tunnel.perf.bare) during round 0's latency run (BENCH_PERF_FIG=echo_1
    ...: another figure's).

Runs in a private network namespace (tests/e2e/sandbox/netns.py): mosquitto (TLS for the
daemon, the bare tunnel and the echo peer, plain TCP for the cloud side), the scripted load
balancer and local server, the scripted tunnel endpoint (tests/e2e/sandbox/tunnel_server.py,
Python websockets) and the daemon at log level info. The cloud side is one paho client in
this process. Two floors, each a process of its own connected over TLS like the daemon:

    daemon:  cloud -> broker -> daemon -> local echo (ws) -> daemon -> broker -> cloud
    bare:    cloud -> broker -> bench/bare_tunnel -> local echo (ws) -> ... -> cloud
    echo:    cloud -> broker -> echo peer (bench/mqtt_bench --responder) -> broker -> cloud

Figures: round-trip latency of one message at a time (p50, p90, p99); echo throughput with
16 messages in flight per session (one session, 50 sessions); local -> cloud throughput
(the local side sends as fast as it can); for each, the process's CPU time per frame (user
+ system from /proc/PID/stat, frames counted both ways), its most threads and largest
resident set; threads and resident memory for 100 open idle sessions. Daemon and bare
tunnel run each figure in turn, alternating which goes first, for --rounds rounds; the echo
peer runs in round 0 only. The answers' bodies and order are asserted. The goals against
the bare tunnel (median of the rounds: p50 <= 1.1x, p99 <= 1.3x, rates >= 0.9x, CPU per
frame <= 1.25x) are printed with the load average, since the machine may be shared.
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
BARE_UUID = "5a1b-ws-tunnel-bare"  # the bare tunnel listens on its own topics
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
        env = dict(os.environ, ORVIX_BENCH_PASSWORD=PASSWORD)
        self.bare = subprocess.Popen([args.bare, "ssl://localhost:1884", ca.cert, BARE_UUID],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     text=True, preexec_fn=netns.die_with_parent)
        if self.bare.stdout.readline().strip() != "ready":
            raise SystemExit("bare tunnel did not start")
        self.next_seq = 1

    def close(self):
        self.echo.close()
        self.bare.stdin.close()
        self.bare.wait(10)
        self.daemon.terminate()
        self.daemon.wait(10)
        self.tunnel.stop()
        self.local.stop()
        self.joiner.stop()
        self.lb.stop()
        self.broker.close()

    # --- sessions ---
    def uuid_of(self, kind):
        return UUID if kind == "daemon" else BARE_UUID

    def open(self, script, n=1, kind="daemon"):
        out = []
        infos = []
        for _ in range(n):
            seq = self.next_seq
            self.next_seq = self.next_seq % 0xfff0 + 1
            infos.append(self.cloud.send("s/i/%s/6" % self.uuid_of(kind), "s/r/bench/", seq,
                                         script.encode()))
            out.append(seq)
        for i in infos:
            i.wait_for_publish(10)
        for seq in out:
            self.cloud.wait_count("s/r/bench/7", seq, 1)
        return out

    def close_sessions(self, seqs, kind="daemon"):
        for seq in seqs:
            self.cloud.send("s/i/%s/8" % self.uuid_of(kind), "s/r/bench/", seq, b"")
        for seq in seqs:
            self.cloud.wait_count("s/r/bench/9", seq, 2)

    def pid_of(self, kind):
        return {"daemon": self.daemon.pid, "bare": self.bare.pid, "echo": self.echo.proc.pid}[kind]

    # --- measurements ---
    def latency(self, n, kind):
        if kind != "echo":
            seq = self.open("echo", kind=kind)[0]
            topic, rt, back = "s/i/%s/10" % self.uuid_of(kind), "s/r/bench/", "s/r/bench/11"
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
        self.check_order(back, seq, have, [b"lat-%d" % i for i in range(n)])
        if kind != "echo":
            self.close_sessions([seq], kind)
        rtts.sort()
        q = lambda p: rtts[min(len(rtts) - 1, int(p * len(rtts)))]
        return {"p50_ms": round(q(0.5), 3), "p90_ms": round(q(0.9), 3), "p99_ms": round(q(0.99), 3)}

    def check_order(self, back, seq, have, want):
        with self.cloud.cv:
            got = [b for _, b in self.cloud.got.get((back, seq), [])[have:]]
        assert got == want, "%s %d: %d answers, first wrong at %r" % (
            back, seq, len(got), next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), None))

    def echo_rate(self, sessions, per_session, kind):
        if kind != "echo":
            seqs = self.open("echo", sessions, kind)
            topic, rt, back = "s/i/%s/10" % self.uuid_of(kind), "s/r/bench/", "s/r/bench/11"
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
        for s in seqs:
            self.check_order(back, s, base[s], [b"m-%d" % i for i in range(per_session)])
        if kind != "echo":
            self.close_sessions(seqs, kind)
        return round(sessions * per_session / dt)

    def local_to_cloud(self, sessions, per_session, kind):
        back = "s/r/bench/11" if kind != "echo" else "bench/r/11"
        t0 = time.monotonic()
        if kind != "echo":
            seqs = self.open("flood:%d" % per_session, sessions, kind)
        else:
            seqs = list(range(2000, 2000 + sessions))
            self.echo.flood("bench/r/", seqs[0], sessions, per_session)
        base = {s: self.cloud.count(back, s) for s in seqs} if kind == "echo" else {s: 0 for s in seqs}
        stop = threading.Event()
        if kind != "echo":
            # Traffic towards the cloud does not count as activity: keep the sessions open.
            def pinger():
                while not stop.wait(3.0):
                    for s in seqs:
                        self.cloud.send("s/i/%s/12" % self.uuid_of(kind), "s/r/bench/", s, b"")
            pt = threading.Thread(target=pinger, daemon=True)
            pt.start()
        try:
            for s in seqs:
                self.cloud.wait_count(back, s, base[s] + per_session, timeout=120)
        finally:
            stop.set()
        dt = time.monotonic() - t0
        if kind != "echo":
            pt.join()
            self.close_sessions(seqs, kind)
        else:
            self.echo.flooded()
        return round(sessions * per_session / dt)

    def per_session_cost(self, kind, n=100):
        pid = self.pid_of(kind)
        warm = self.open("silent", kind=kind)
        self.close_sessions(warm, kind)
        time.sleep(0.5)
        t0, r0 = status(pid)
        seqs = self.open("silent", n, kind)
        time.sleep(1.0)
        t1, r1 = status(pid)
        self.close_sessions(seqs, kind)
        return {"threads_before": t0, "threads_with_%d" % n: t1,
                "rss_kb_before": r0, "rss_kb_with_%d" % n: r1,
                "rss_kb_per_session": round((r1 - r0) / n, 1)}


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU time of a process (all its threads, ended ones included)."""
    with open("/proc/%d/stat" % pid) as f:
        data = f.read()
    fields = data[data.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status(pid):
    vals = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            vals[k] = v.strip()
    return int(vals["Threads"]), int(vals["VmRSS"].split()[0])


class Peak:
    """Most threads and largest resident set of a process, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.threads, self.rss = pid, 0, 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _read(self):
        t, r = status(self.pid)
        self.threads, self.rss = max(self.threads, t), max(self.rss, r)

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


def measured(b, kind, what, fn, frames, profile=False):
    """fn() -> figure; with CPU per frame (us), peak threads and RSS of the process. With
    `profile` and BENCH_PERF set, a perf profile of the run goes to BENCH_PERF (daemon) or
    BENCH_PERF.bare (bare tunnel)."""
    pid = b.pid_of(kind)
    prof = None
    out = os.environ.get("BENCH_PERF")
    if profile and out and kind != "echo":
        prof = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(pid), "-o",
                                 out + (".bare" if kind == "bare" else "")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    c0 = cpu_seconds(pid)
    with Peak(pid) as pk:
        v = fn()
    cpu = (cpu_seconds(pid) - c0) * 1e6 / frames
    if prof:
        prof.send_signal(2)
        prof.wait(30)
    return {"value": v, "cpu_us": round(cpu, 1), "threads": pk.threads, "rss_kb": pk.rss}


def median(vals):
    s = sorted(vals)
    return s[len(s) // 2]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "proxy", "orvix-proxy"))
    p.add_argument("--responder", default=os.path.join(ROOT, "build", "bench", "mqtt_bench"))
    p.add_argument("--bare", default=os.path.join(ROOT, "build", "bench", "bare_tunnel"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    k = 0.2 if args.quick else 1.0
    n_lat, n_e1, n_e50, n_u1, n_u50 = (int(1000 * k), int(4000 * k), int(200 * k), int(20000 * k),
                                       int(1000 * k))
    b = Bench(args)
    rows = []  # (round, kind, figure, measured dict)
    cost = {}
    load = [os.getloadavg()[0]]
    try:
        for kind in ("daemon", "bare"):
            cost[kind] = b.per_session_cost(kind)
            b.latency(50, kind)  # warm-up
        for rnd in range(args.rounds):
            order = ("daemon", "bare") if rnd % 2 == 0 else ("bare", "daemon")
            kinds = order + (("echo",) if rnd == 0 else ())
            # Each figure of the round for both processes in turn, so that both see the same
            # moment of a shared machine.
            for fig, fn, frames in (
                    ("latency", lambda kd: b.latency(n_lat, kd), 2 * n_lat),
                    ("echo_1", lambda kd: b.echo_rate(1, n_e1, kd), 2 * n_e1),
                    ("echo_50", lambda kd: b.echo_rate(50, n_e50, kd), 2 * 50 * n_e50),
                    ("up_1", lambda kd: b.local_to_cloud(1, n_u1, kd), n_u1),
                    ("up_50", lambda kd: b.local_to_cloud(50, n_u50, kd), 50 * n_u50)):
                for kind in kinds:
                    m = measured(b, kind, fig, lambda: fn(kind), frames,
                                 profile=(rnd == 0 and fig == os.environ.get("BENCH_PERF_FIG",
                                                                             "latency")))
                    rows.append((rnd, kind, fig, m))
                    print(json.dumps({"round": rnd, "kind": kind, "figure": fig, **m}), flush=True)
            load.append(os.getloadavg()[0])
    finally:
        b.close()

    def get(rnd, kind, fig):
        return next(m for r, kd, f, m in rows if r == rnd and kd == kind and f == fig)

    print("\nper process, at rest and with 100 idle sessions: %s" % json.dumps(cost))
    print("load average (1 min) during the runs: %s" % " ".join("%.1f" % x for x in load))
    print("\n%-3s %-8s %-6s %9s %9s %9s %8s %7s %8s" % ("rnd", "figure", "kind", "p50/rate",
                                                     "p99 ms", "cpu us/f", "threads", "RSS kB", ""))
    for r, kd, f, m in rows:
        v = m["value"]
        print("%-3d %-8s %-6s %9s %9s %9.1f %8d %7d" % (
            r, f, kd, ("%.3f" % v["p50_ms"]) if f == "latency" else v,
            ("%.3f" % v["p99_ms"]) if f == "latency" else "", m["cpu_us"], m["threads"], m["rss_kb"]))
    goals = [("latency", "p50", lambda m: m["value"]["p50_ms"], 1.1, "<="),
             ("latency", "p99", lambda m: m["value"]["p99_ms"], 1.3, "<="),
             ("echo_1", "rate", lambda m: m["value"], 0.9, ">="),
             ("echo_50", "rate", lambda m: m["value"], 0.9, ">="),
             ("up_1", "rate", lambda m: m["value"], 0.9, ">="),
             ("up_50", "rate", lambda m: m["value"], 0.9, ">=")]
    for fig in ("latency", "echo_1", "echo_50", "up_1", "up_50"):
        goals.append((fig, "cpu/frame", lambda m: m["cpu_us"], 1.25, "<="))
    print("\ndaemon/bare tunnel, per round and median of %d rounds:" % args.rounds)
    misses = []
    for fig, name, f, lim, op in goals:
        ratios = [f(get(r, "daemon", fig)) / f(get(r, "bare", fig)) for r in range(args.rounds)]
        med = median(ratios)
        ok = med <= lim if op == "<=" else med >= lim
        print("  %-8s %-9s %s  median %.2f (goal %s %s)%s" % (
            fig, name, " ".join("%.2f" % x for x in ratios), med, op, lim, "" if ok else "  MISS"))
        if not ok:
            misses.append("%s %s %.2f" % (fig, name, med))
    print("\ndaemon/echo responder (round 0): p50 %.2f, echo_1 %.2f, echo_50 %.2f, up_1 %.2f, up_50 %.2f"
          % (get(0, "daemon", "latency")["value"]["p50_ms"] / get(0, "echo", "latency")["value"]["p50_ms"],
             *(get(0, "daemon", f)["value"] / get(0, "echo", f)["value"]
               for f in ("echo_1", "echo_50", "up_1", "up_50"))))
    if misses:
        print("goals missed: " + "; ".join(misses))


if __name__ == "__main__":
    main()
