#!/usr/bin/python3
"""HTTP relay benchmark, run by hand (root, for the private namespace):

    /usr/bin/python3 bench/http_relay_bench.py [--build build] [--requests 3000] [--rounds 2]
    BENCH_PERF=/tmp/relay.perf ... also records a CPU profile (perf, Debian's linux-perf) of
    the daemon during its relay run at 64 in flight (BENCH_PERF_AT=1: at 1 in flight) of
    round 0, and of the bare relay into /tmp/relay.perf.bare.

Inside a private network namespace it starts mosquitto (TLS for the daemon, the bare relay
and the echo responder, plain TCP for the benchmark's cloud-side client), the scripted load
balancer and local link of the end-to-end tests, a local HTTP server
(tests/e2e/sandbox/http_recorder.py, own process, answers with the request's body) on
127.0.0.1:18089 and the daemon, online. Then, from one cloud-side client (Python paho,
MQTT 5, QoS 1 with Response Topic, like the cloud):

  relay   message 4 through the broker and the daemon to the local server and back;
  bare    the same through bench/bare_relay (the thinnest relay with the same libraries:
          Paho C subscriber over TLS, one libcurl multi handle with kept-alive connections,
          the reply built with the messaging library): the second floor;
  echo    the same broker round trip answered by a bare Paho C echo responder over TLS
          (bench/mqtt_bench --responder);
  direct  the same HTTP call made directly to the local server (keep-alive connections);
  ssh     what an operator would set up instead: an OpenSSH reverse tunnel, sshd on
          127.0.0.1:2222 as the cloud's end and `ssh -N -R 18090:127.0.0.1:18089` as the
          school's; the cloud side calls 127.0.0.1:18090 as direct does (keep-alive
          connections, one per request in flight). Its CPU is the ssh client's. Needs
          Debian's openssh-client and openssh-server (`apt-get install openssh-client
          openssh-server`; not in scripts/install-deps.sh: CI does not run this benchmark);

each at 1 and 64 requests in flight, `--rounds` times (relay and bare alternate which goes
first). The first floor is echo + direct (latency) and the lower of their rates; the second
is the bare relay. For each run: p50, p99, rate, CPU time per request (user + system from
/proc/PID/stat before and after) of the relaying process, the broker and the local server,
the relaying process's largest resident set and thread count (sampled every 20 ms) against
its threads at rest, and the TCP connections opened in the namespace ("conns": the relay's
to the local server; direct's own). The goals against the bare relay are checked per round
and on the median of the rounds, and printed.

Resident memory is broken down by mapping (/proc/PID/smaps, Rss summed per backing file,
[heap], [stack] and anonymous) at rest, under load and with the 1000 slow relays waiting;
the libraries that only libcurl brings in are summed apart.

Last, 1000 relays are sent at once to a path that the local server answers after 5 s: the
script asserts that all are answered with their bodies and that the daemon's threads stay
within 4 of its threads at rest.
"""

import argparse
import http.client
import json
import os
import socket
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
BARE_UUID = "bench-bare-relay-0001"  # the bare relay listens on its own topic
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


def direct(n, inflight, body_of, port=18089):
    """The same HTTP call, straight to the local server (or to `port` that leads to it), from
    `inflight` threads, each with its own kept-alive connection."""
    lat, lock = [], threading.Lock()
    next_i = [0]

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port)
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


SSH_PORT, SSH_FORWARD = 2222, 18090


class SSHTunnel:
    """What an operator would set up instead: sshd on loopback as the cloud's end and
    `ssh -N -R 18090:127.0.0.1:18089` as the school's, so that the cloud side reaches the
    local server through 127.0.0.1:18090. Keys made here; defaults otherwise (ciphers,
    compression off)."""

    def __init__(self, d):
        d = os.path.join(d, "ssh")
        os.makedirs(d)
        for name in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(d, name)], check=True)
        os.makedirs("/run/sshd", exist_ok=True)  # privilege separation (a tmpfs of the namespace)
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s/host\nAuthorizedKeysFile %s/client.pub\n"
                    "PidFile %s/sshd.pid\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
                    "PasswordAuthentication no\nAllowTcpForwarding yes\nGatewayPorts no\n"
                    % (SSH_PORT, d, d, d))
        self.sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f",
                                      os.path.join(d, "sshd_config")],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "sshd.log"), "w"),
                                     preexec_fn=netns.die_with_parent)
        daemon_mod.wait_for(lambda: _listening(SSH_PORT), what="sshd listening")
        self.ssh = subprocess.Popen(
            ["ssh", "-N", "-i", os.path.join(d, "client"), "-p", str(SSH_PORT),
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
             "-R", "%d:127.0.0.1:18089" % SSH_FORWARD, "root@127.0.0.1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(d, "ssh.log"), "w"), preexec_fn=netns.die_with_parent)
        daemon_mod.wait_for(lambda: _listening(SSH_FORWARD), what="ssh -R forwarding")

    def close(self):
        for p in (self.ssh, self.sshd):
            p.terminate()
            p.wait(10)


def _listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close()
        return True
    except OSError:
        return False


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU time of a process (all its threads, ended ones included)."""
    with open("/proc/%d/stat" % pid) as f:
        data = f.read()
    fields = data[data.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def active_opens():
    """TCP connections opened in this network namespace so far (/proc/net/snmp)."""
    with open("/proc/net/snmp") as f:
        rows = [l.split() for l in f if l.startswith("Tcp:")]
    return int(rows[1][rows[0].index("ActiveOpens")])


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def smaps(pid, field="Rss"):
    """`field` (kB; Rss, Pss, Private_Dirty ...) summed per mapping kind: the backing file's
    name, [heap], [stack], [anon] ..."""
    out = {}
    key = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 1)[0]
            if not first.endswith(":"):  # a mapping's header: range perms offset dev inode [path]
                parts = line.split(None, 5)
                path = parts[5].strip() if len(parts) > 5 else ""
                key = os.path.basename(path) if path.startswith("/") else (path or "[anon]")
            elif first == field + ":":
                out[key] = out.get(key, 0) + int(line.split()[1])
    return out


def largest_mappings(pid, n=4):
    """The n mappings with the most Rss: (kB, address range, name)."""
    got = []
    head = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 1)[0]
            if not first.endswith(":"):
                parts = line.split(None, 5)
                head = (parts[0], parts[5].strip() if len(parts) > 5 else "[anon]")
            elif first == "Rss:":
                got.append((int(line.split()[1]), head[0], head[1]))
    return sorted(got, reverse=True)[:n]


def ldd(path):
    """The real file names of every shared library `path` loads (its whole closure)."""
    got = set()
    res = subprocess.run(["ldd", path], capture_output=True, text=True)
    for line in res.stdout.splitlines():
        if "=>" in line:
            target = line.split("=>", 1)[1].split("(")[0].strip()
            if target.startswith("/"):
                got.add(os.path.basename(os.path.realpath(target)))
    return got


def needed(path):
    res = subprocess.run(["readelf", "-d", path], capture_output=True, text=True)
    return [l.split("[", 1)[1].split("]")[0] for l in res.stdout.splitlines() if "(NEEDED)" in l]


def curl_chain(bin_):
    """libcurl and the libraries that only it brings into `bin_` (not needed by anything
    else the program links)."""
    libdirs = ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu",
               "/usr/lib/aarch64-linux-gnu"]

    def find(name):
        for d in libdirs:
            if os.path.exists(os.path.join(d, name)):
                return os.path.join(d, name)
        return None

    curl, others = set(), set()
    for name in needed(bin_):
        path = find(name)
        if not path:
            continue
        real = os.path.basename(os.path.realpath(path))
        if name.startswith("libcurl"):
            curl |= ldd(path) | {real}
        else:
            others |= ldd(path) | {real}
    return curl - others


class Snapshot:
    """A smaps breakdown of a process taken `after` seconds from now (in a thread)."""

    def __init__(self, pid, after):
        self.got = None
        self._t = threading.Timer(after, self._take, args=(pid,))
        self._t.start()

    def _take(self, pid):
        self.got = smaps(pid)

    def wait(self):
        self._t.join()
        return self.got


def print_breakdown(title, m, chain, top=12):
    total = sum(m.values())
    print("\n%s: Rss %d kB" % (title, total))
    for k, v in sorted(m.items(), key=lambda kv: -kv[1])[:top]:
        print("  %-36s %7d kB" % (k, v))
    in_chain = {k: v for k, v in m.items() if k in chain}
    print("  libcurl and what only it brings in: %d kB in %d mappings (%s)"
          % (sum(in_chain.values()), len(in_chain),
             ", ".join("%s %d" % kv for kv in sorted(in_chain.items(), key=lambda kv: -kv[1]))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--requests", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    bin_ = os.path.join(args.build, "proxy", "orvix-proxy")
    responder_bin = os.path.join(args.build, "bench", "mqtt_bench")
    bare_bin = os.path.join(args.build, "bench", "bare_relay")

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
    # The echo responder and the bare relay reach the broker like the daemon: TLS to
    # localhost:1884, verified against the test CA.
    env = dict(os.environ, ORVIX_BENCH_PASSWORD=PASSWORD, ORVIX_BENCH_CA=ca.cert)
    responder = subprocess.Popen([responder_bin, "--responder", "ssl://localhost:1884"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                 preexec_fn=netns.die_with_parent)
    assert responder.stdout.readline().strip() == b"ready"
    bare = subprocess.Popen([bare_bin, "ssl://localhost:1884", ca.cert, BARE_UUID],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                            preexec_fn=netns.die_with_parent)
    assert bare.stdout.readline().strip() == b"ready"
    client = CloudClient(1883)
    ssh = SSHTunnel(d)
    pid = dmn.proc.pid
    pids = {"relay": pid, "bare": bare.pid, "echo": responder.pid, "direct": None,
            "ssh": ssh.ssh.pid}
    chain = curl_chain(bin_)
    time.sleep(1.0)  # let the start-up settle before the figures at rest
    rest = {"relay": threads_of(pid), "bare": threads_of(bare.pid)}
    mem_rest = {"relay": smaps(pid), "bare": smaps(bare.pid)}
    # What of libcurl's chain is the process's own (Private_Dirty: relocations, data) and its
    # share of pages other processes map too (Pss); the rest of its Rss is clean file pages.
    chain_dirty = sum(v for k, v in smaps(pid, "Private_Dirty").items() if k in chain)
    chain_pss = sum(v for k, v in smaps(pid, "Pss").items() if k in chain)

    def body_of(i):
        return json.dumps({"token": "t", "path": "/bench", "data": {"i": i}},
                          separators=(",", ":")).encode()

    def answer_of(i):
        return b'{"i":%d}' % i

    n = args.requests
    topics = {"relay": "s/i/%s/4" % UUID, "bare": "s/i/%s/4" % BARE_UUID,
              "echo": "s/o/%s/2" % UUID}
    results = []  # dicts, one per measured run
    mem_load = {}

    def measure(kind, inflight, rnd):
        if kind in ("direct", "ssh"):
            direct(200, inflight, answer_of, SSH_FORWARD if kind == "ssh" else 18089)
        else:
            client.run(topics[kind], 200, inflight, body_of,
                       body_of if kind == "echo" else answer_of)
        p = pids[kind]
        prof = None
        perf_out = os.environ.get("BENCH_PERF")
        perf_at = int(os.environ.get("BENCH_PERF_AT", "64"))
        if perf_out and inflight == perf_at and rnd == 0 and kind in ("relay", "bare"):
            prof = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(p), "-o",
                                     perf_out + (".bare" if kind == "bare" else "")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        cpu0 = {k: cpu_seconds(v) for k, v in (("proc", p), ("broker", b.proc.pid),
                                                ("server", server.pid)) if v}
        load0 = os.getloadavg()[0]
        opens0 = active_opens()
        snap = Snapshot(p, 0.4) if (p and inflight == 64 and rnd == 0) else None
        if kind == "direct":
            lat, secs = direct(n, inflight, answer_of)
            s = None
        elif kind == "ssh":
            with Sampler(p) as s:
                lat, secs = direct(n, inflight, answer_of, SSH_FORWARD)
        else:
            with Sampler(p) as s:
                lat, secs, bad = client.run(topics[kind], n, inflight, body_of,
                                            body_of if kind == "echo" else answer_of)
            assert not bad, (kind, bad[:5])
        cpu1 = {k: cpu_seconds(v) for k, v in (("proc", p), ("broker", b.proc.pid),
                                                ("server", server.pid)) if v}
        if prof:
            prof.send_signal(2)
            prof.wait(30)
        if snap:
            mem_load[kind] = snap.wait()
        results.append({
            "round": rnd, "kind": kind, "inflight": inflight, "p50": pct(lat, 50) * 1e3,
            "p99": pct(lat, 99) * 1e3, "rate": len(lat) / secs,
            "cpu": {k: (cpu1[k] - cpu0[k]) * 1e6 / len(lat) for k in cpu0},  # us per request
            "rss": s.rss if s else 0, "threads": s.threads if s else 0,
            "rest": rest.get(kind, 0), "load": (load0 + os.getloadavg()[0]) / 2,
            "conns": active_opens() - opens0})

    for rnd in range(args.rounds):
        for inflight in (1, 64):
            order = ["relay", "bare"] if rnd % 2 == 0 else ["bare", "relay"]
            for kind in order + ["echo", "direct", "ssh"]:
                measure(kind, inflight, rnd)

    print("\n%-3s %-7s %3s %8s %8s %7s %9s %9s %9s %8s %8s %5s %5s" % (
        "rnd", "path", "in", "p50 ms", "p99 ms", "req/s", "cpu us/r", "mqtt us/r", "http us/r",
        "RSS kB", "threads", "conns", "load"))
    for r in results:
        print("%-3d %-7s %3d %8.3f %8.3f %7.0f %9s %9.0f %9.0f %8s %8s %5d %5.1f" % (
            r["round"], r["kind"], r["inflight"], r["p50"], r["p99"], r["rate"],
            "%.0f" % r["cpu"]["proc"] if "proc" in r["cpu"] else "", r["cpu"]["broker"],
            r["cpu"]["server"], r["rss"] or "",
            "%d/%d" % (r["threads"], r["rest"]) if r["threads"] else "", r["conns"], r["load"]))

    def row(rnd, kind, inflight):
        return next(r for r in results
                    if r["round"] == rnd and r["kind"] == kind and r["inflight"] == inflight)

    # Each goal per round, then on the median of the rounds' ratios (the machine is shared:
    # one disturbed run moves a ratio more than the code does).
    goals = [("p50", lambda r, b: r["p50"] / b["p50"], 1.1, "<="),
             ("p99", lambda r, b: r["p99"] / b["p99"], 1.3, "<="),
             ("throughput", lambda r, b: r["rate"] / b["rate"], 0.9, ">="),
             ("cpu", lambda r, b: r["cpu"]["proc"] / b["cpu"]["proc"], 1.25, "<="),
             ("threads", lambda r, b: r["threads"] - r["rest"], 4, "<=")]

    def verdict(name, v, lim, op):
        ok = v <= lim if op == "<=" else v >= lim
        shown = ("+%d" % v) if name == "threads" else ("%.2f" % v)
        return ok, "%s %s%s" % (name, shown, "" if ok else " MISS")

    misses = []
    print()
    for rnd in range(args.rounds):
        for inflight in (1, 64):
            r, bb = row(rnd, "relay", inflight), row(rnd, "bare", inflight)
            e, h = row(rnd, "echo", inflight), row(rnd, "direct", inflight)
            floor_rate = min(e["rate"], h["rate"])
            parts = [verdict(name, f(r, bb), lim, op)[1] for name, f, lim, op in goals]
            print("round %d, %2d in flight, relay/bare: %s" % (rnd, inflight, "  ".join(parts)))
            print("                   relay/(echo+direct): p50 %.2f  p99 %.2f  throughput %.2f;"
                  " bare/(echo+direct): p50 %.2f  p99 %.2f  throughput %.2f"
                  % (r["p50"] / (e["p50"] + h["p50"]), r["p99"] / (e["p99"] + h["p99"]),
                     r["rate"] / floor_rate, bb["p50"] / (e["p50"] + h["p50"]),
                     bb["p99"] / (e["p99"] + h["p99"]), bb["rate"] / floor_rate))
    print()
    for inflight in (1, 64):
        parts = []
        for name, f, lim, op in goals:
            vals = sorted(f(row(rnd, "relay", inflight), row(rnd, "bare", inflight))
                          for rnd in range(args.rounds))
            v = max(vals) if name == "threads" else vals[len(vals) // 2]
            ok, text = verdict(name, v, lim, op)
            parts.append(text)
            if not ok:
                misses.append("%d in flight: %s %s (goal %s %s)"
                              % (inflight, name, text.split()[1], op, lim))
        print("median of %d rounds (threads: the most), %2d in flight, relay/bare: %s"
              % (args.rounds, inflight, "  ".join(parts)))

    # The SSH reverse tunnel beside the relay: latency is not comparable (it has no broker
    # hop), CPU of the school's side is. Goal: the daemon's CPU per relay at 1 in flight at
    # most 2x the ssh client's.
    print()
    for inflight in (1, 64):
        rr = [(row(rnd, "relay", inflight), row(rnd, "ssh", inflight)) for rnd in range(args.rounds)]
        med = lambda f: sorted(f(r, q) for r, q in rr)[len(rr) // 2]
        cpu = med(lambda r, q: r["cpu"]["proc"] / q["cpu"]["proc"])
        print("median of %d rounds, %2d in flight, relay against ssh -R: p50 %.3f/%.3f ms  "
              "p99 %.3f/%.3f ms  req/s %.0f/%.0f  cpu us/r %.0f/%.0f (relay/ssh %.2f%s)"
              % (args.rounds, inflight, med(lambda r, q: r["p50"]), med(lambda r, q: q["p50"]),
                 med(lambda r, q: r["p99"]), med(lambda r, q: q["p99"]),
                 med(lambda r, q: r["rate"]), med(lambda r, q: q["rate"]),
                 med(lambda r, q: r["cpu"]["proc"]), med(lambda r, q: q["cpu"]["proc"]), cpu,
                 "" if inflight != 1 or cpu <= 2.0 else ", goal <= 2: MISS"))
        if inflight == 1 and cpu > 2.0:
            misses.append("1 in flight: CPU per relay %.2fx the ssh client's (goal <= 2)" % cpu)

    # 1000 relays waiting at once on a local server that answers after 5 s.
    slow = json.dumps({"token": "t", "path": "/slow", "data": 1}).encode()
    time.sleep(1.0)
    slow_rest = threads_of(pid)
    with Sampler(pid) as idle:
        pass
    snap = Snapshot(pid, 3.0)
    with Sampler(pid) as s:
        lat, secs, bad = client.run(relay_topic_of(UUID), 1000, 1000, lambda i: slow,
                                    lambda i: b"1")
    mem_slow = snap.wait()
    print("\n1000 in flight (5 s server): answered %d, wrong %d, all in %.2f s, p50 %.2f s, "
          "daemon RSS max %d kB (before %d), threads max %d (at rest %d)"
          % (len(lat), len(bad), secs, pct(lat, 50), s.rss, idle.rss, s.threads, slow_rest))
    time.sleep(2.0)
    mem_after = smaps(pid)
    big_after = largest_mappings(pid)

    print_breakdown("daemon at rest", mem_rest["relay"], chain)
    print_breakdown("daemon under load (64 in flight)", mem_load.get("relay", {}), chain)
    print_breakdown("daemon with 1000 slow relays waiting", mem_slow, chain)
    print_breakdown("daemon at rest after the runs", mem_after, chain)
    print("  largest single mappings: " + "; ".join("%s %s %d kB" % (name, rng, kb)
                                                   for kb, rng, name in big_after))
    print_breakdown("bare relay at rest", mem_rest["bare"], curl_chain(bare_bin))
    print_breakdown("bare relay under load (64 in flight)", mem_load.get("bare", {}),
                    curl_chain(bare_bin))
    print("\nlibraries only libcurl brings into the daemon: %s" % " ".join(sorted(chain)))
    print("their Pss at rest %d kB, Private_Dirty at rest %d kB" % (chain_pss, chain_dirty))

    ssh.close()
    responder.stdin.close()
    bare.stdin.close()
    bare.wait(10)
    server.stdin.close()
    dmn.stop()
    local.stop()
    lb.stop()
    b.stop()

    assert len(lat) == 1000 and not bad, "slow relays: %d answered, %d wrong" % (len(lat), len(bad))
    assert s.threads <= slow_rest + 4, "slow relays: threads %d, at rest %d" % (s.threads, slow_rest)
    if misses:
        print("\ngoals missed:\n  " + "\n  ".join(misses))


def relay_topic_of(uuid):
    return "s/i/%s/4" % uuid


if __name__ == "__main__":
    main()
