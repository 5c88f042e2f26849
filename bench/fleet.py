#!/usr/bin/python3
"""A fleet of daemons against one broker and one load balancer, measured. Run by hand as
root (it makes its own namespaces; nothing touches the host's ports or files):

    /usr/bin/python3 bench/fleet.py [--daemons 200] [--restarts 1] [--outage 0] [--json FILE]

Layout: the run has a network and mount namespace of its own (sandbox netns.ensure). In it
a bridge (10.77.0.1/16) carries mosquitto (TLS :1884 for the daemons, plain :1883 for the
cloud peer), the scripted load balancer (HTTPS :8443, a client ID per UUID) and one cloud
peer that answers every join. Each daemon runs in a network namespace of its own (a veth
pair into the bridge, its own loopback) and a mount namespace of its own (a private /run
for its fixed pid file), with its own UUID and configuration file. One process
(sandbox/fleet_local.py) serves every daemon's local WebSocket endpoint on that daemon's
own loopback and reports each daemon's cloud state as the daemon tells it (message 9).

A daemon counts as online when it has told its local server "online" (state 2): that is
after its join was answered, exactly.

Measured and printed:
  cold start    all daemons launched at once: time until each is online (from the first
                launch), the peak per second of load-balancer calls, of TCP connections
                accepted by the broker and of MQTT connections accepted (broker log);
  memory        once all are online: RSS and PSS summed over the daemons (PSS shares the
                libraries' pages fairly between them), the broker's, the local stand-in's
                and this driver's (load balancer + cloud peer) RSS;
  restart       the broker stopped (SIGTERM) and started again (after `--outage` seconds):
                time until every daemon is online again, and a histogram per second,
                from the stop, of daemons that noticed the loss, load-balancer calls,
                broker TCP accepts, MQTT connections accepted and daemons back online.
The broker's log has whole-second Unix time stamps, so its columns are binned by wall
second (up to one second off against the others, which are exact).

At the end every daemon must still run; its log (kept in the run's folder) is checked for
secrets in clear, and its warnings and errors are counted by message.
"""

import argparse
import collections
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid as uuidlib

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "tests", "e2e", "sandbox"))

import netns  # noqa: E402

netns.ensure()

import broker  # noqa: E402
import certs  # noqa: E402
import cloud_peer  # noqa: E402
import lb_server  # noqa: E402
import logcheck  # noqa: E402
from daemon import BIN  # noqa: E402

HUB_IP = "10.77.0.1"
NET_BITS = 16
BRIDGE = "fleetbr0"
TLS_PORT = 1884
PLAIN_PORT = 1883
LB_PORT = 8443
LOCAL_PORT = 18086
VERSION = "2.10.2"
PASSWORD = "broker-pass-0123456789-abcdef"
PEER_PASSWORD = "cloud-peer-pass"
REQ_SALT = "q7Rt9pL2wXk4"
RESP_SALT = "Zr8mN3vB6cQ1yH5tK0sD"
logcheck.add_secret(PASSWORD, PEER_PASSWORD, REQ_SALT, RESP_SALT)

ONLINE = 2
OFFLINE = 0


def node_ip(i):
    n = i + 2
    return "10.77.%d.%d" % (n // 256, n % 256)


def ip_batch(lines, netns_name=None):
    cmd = ["ip"] + (["-n", netns_name] if netns_name else []) + ["-batch", "-"]
    subprocess.run(cmd, input="\n".join(lines) + "\n", text=True, check=True)


def make_network(n):
    """The bridge and n namespaces fl0..fl<n-1>, each with eth0 on the bridge and lo up."""
    lines = ["link add %s type bridge" % BRIDGE,
             "addr add %s/%d dev %s" % (HUB_IP, NET_BITS, BRIDGE),
             "link set %s up" % BRIDGE]
    for i in range(n):
        lines += ["netns add fl%d" % i,
                  "link add fv%d type veth peer name eth0 netns fl%d" % (i, i),
                  "link set fv%d master %s" % (i, BRIDGE),
                  "link set fv%d up" % i]
    ip_batch(lines)
    for i in range(n):
        ip_batch(["addr add %s/%d dev eth0" % (node_ip(i), NET_BITS), "link set eth0 up",
                  "link set lo up"], "fl%d" % i)


class LocalStandIn:
    """sandbox/fleet_local.py for every daemon; keeps the state events per UUID."""

    def __init__(self, workdir, uuids):
        spec = os.path.join(workdir, "local-spec.txt")
        with open(spec, "w") as f:
            for i, u in enumerate(uuids):
                f.write("/run/netns/fl%d %s\n" % (i, u))
        self.events = []  # (t, uuid, kind, state)
        self._cv = threading.Condition()
        self._ready = False
        self.opened_at = None
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(_HERE, "..", "tests", "e2e", "sandbox", "fleet_local.py"),
             "--port", str(LOCAL_PORT), "--version", VERSION, "--spec", spec, "--hold"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=netns.die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait(lambda: self._ready, 60, "local stand-in ready"):
            raise RuntimeError("the local stand-in did not start")

    def open(self):
        """Opens every endpoint at once; returns the (monotonic) time they listen."""
        self.proc.stdin.write("open\n")
        self.proc.stdin.flush()
        if not self.wait(lambda: self.opened_at is not None, 60, "local stand-in listening"):
            raise RuntimeError("the local stand-in did not open its endpoints")
        return self.opened_at

    def _read(self):
        for line in self.proc.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            with self._cv:
                if e.get("event") == "ready":
                    self._ready = True
                elif e.get("event") == "listening":
                    self.opened_at = e["t"]
                elif e.get("event") == "state":
                    self.events.append((e["t"], e["uuid"], "state", e["state"]))
                elif e.get("event") in ("linked", "closed"):
                    self.events.append((e["t"], e["uuid"], e["event"], None))
                self._cv.notify_all()

    def wait(self, cond, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cv:
            while not cond():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cv.wait(min(left, 1.0))
        return True

    def snapshot(self):
        with self._cv:
            return list(self.events)

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)


def online_times(events, uuids, since, need_loss):
    """uuid -> monotonic time it went online after `since` (and, with need_loss, after it
    had reported the loss), for those that did; the latest state must still be online."""
    out = {}
    lost = set()
    for t, u, kind, state in events:
        if kind != "state" or t < since:
            continue
        if state == OFFLINE:
            lost.add(u)
            out.pop(u, None)
        elif state == ONLINE and (u in lost or not need_loss):
            out.setdefault(u, t)
        else:
            out.pop(u, None)
    return {u: t for u, t in out.items() if u in uuids}


def loss_times(events, since):
    out = {}
    for t, u, kind, state in events:
        if kind == "state" and state == OFFLINE and t >= since:
            out.setdefault(u, t)
    return out


# The daemons' listener and client IDs only (the cloud peer uses the plain listener).
_BROKER_LINE = re.compile(r"^(\d+): (?:(New connection) from \S+ on port %d\.|"
                          r"(New client connected) from \S+ as school__)" % TLS_PORT, re.M)


def broker_counts(text, wall_origin):
    """Per second (relative to wall_origin) counts of TCP accepts and MQTT connections
    accepted, from the broker's log text."""
    accepts, mqtt = collections.Counter(), collections.Counter()
    for m in _BROKER_LINE.finditer(text):
        sec = int(m.group(1)) - int(wall_origin)
        (accepts if m.group(2) else mqtt)[sec] += 1
    return accepts, mqtt


def per_second(times, origin):
    c = collections.Counter()
    for t in times:
        c[int((t - origin) // 1)] += 1
    return c


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def mem_of(pid):
    """(rss kB, pss kB) of a process, from smaps_rollup."""
    rss = pss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def cpu_of(pid):
    """User + system CPU seconds of a process so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def threads_of(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def waves(counter):
    """Runs of consecutive non-empty seconds: [(first second, last second, total)]."""
    out = []
    for sec in sorted(counter):
        if counter[sec] == 0:
            continue
        if out and sec == out[-1][1] + 1:
            out[-1] = (out[-1][0], sec, out[-1][2] + counter[sec])
        else:
            out.append((sec, sec, counter[sec]))
    return out


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Fleet:
    def __init__(self, args):
        self.args = args
        self.n = args.daemons
        self.dir = tempfile.mkdtemp(prefix="orvix-fleet-")
        self.uuids = [str(uuidlib.uuid4()) for _ in range(self.n)]
        self.ids = {u: i + 1 for i, u in enumerate(self.uuids)}
        self.procs = []
        self.results = {"daemons": self.n, "dir": self.dir}

        t = time.monotonic()
        make_network(self.n)
        self.results["network_setup_s"] = round(time.monotonic() - t, 2)
        ca = certs.make_ca(os.path.join(self.dir, "ca"), "Fleet Test CA")
        cert, key = certs.make_cert(os.path.join(self.dir, "ca"), ca, "server", (HUB_IP,))
        netns.trust_ca(ca.cert)  # the load balancer is reached through the system's trust store
        self.ca = ca
        self.broker = broker.Broker(os.path.join(self.dir, "broker"), tls_port=TLS_PORT, cert=cert,
                                    key=key, plain_port=PLAIN_PORT, host=HUB_IP,
                                    users={"web": PASSWORD, "cloud": PEER_PASSWORD})
        self.broker.start()
        self.lb = lb_server.LbServer(LB_PORT, cert, key, REQ_SALT, RESP_SALT,
                                     broker="tcps://%s:%d" % (HUB_IP, TLS_PORT), host=HUB_IP)
        self.lb.client_id_of = lambda u: self.ids.get(u, 0)
        self.lb.start()
        self.peer = cloud_peer.CloudPeer(PLAIN_PORT, "cloud", PEER_PASSWORD, host=HUB_IP,
                                         subscribe="s/o/+/2")  # joins only: light at 200
        self.peer.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.peer.start()
        self.local = LocalStandIn(self.dir, self.uuids)

    def config(self, i):
        path = os.path.join(self.dir, "node%d.yaml" % i)
        with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("log_level: %s\n"
                    "pprof_port: 19102\n"
                    "cloud_server:\n"
                    "  host: %s:%d\n"
                    "  broker_password: %s\n"
                    "  lb_request_salt: %s\n"
                    "  lb_response_salt: %s\n"
                    "  broker_ca_file: %s\n" % (self.args.log_level, HUB_IP, LB_PORT, PASSWORD,
                                                REQ_SALT, RESP_SALT, self.ca.cert))
        return path

    def launch(self):
        configs = [self.config(i) for i in range(self.n)]
        start = time.monotonic()
        for i in range(self.n):
            err = open(os.path.join(self.dir, "node%d.log" % i), "w")
            # Own mount namespace (ip netns exec makes one) with a private /run: the pid file.
            p = subprocess.Popen(["ip", "netns", "exec", "fl%d" % i, "sh", "-c",
                                  'mount -t tmpfs -o mode=755 tmpfs /run && exec "$0" "$@"',
                                  BIN, "-config_file", configs[i]],
                                 stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL,
                                 preexec_fn=netns.die_with_parent)
            err.close()
            self.procs.append(p)
        return start, time.monotonic()

    def cpu(self):
        """CPU seconds used so far by all daemons and by the broker."""
        d = sum(cpu_of(p.pid) for p in self.procs if p.poll() is None)
        return d, cpu_of(self.broker.proc.pid) if self.broker.running() else 0.0

    def wait_logs(self, text, timeout):
        """Waits (bounded) until every daemon's log holds `text`; returns how many do."""
        seen = set()
        deadline = time.monotonic() + timeout
        while True:
            for i in range(self.n):
                if i not in seen:
                    with open(os.path.join(self.dir, "node%d.log" % i), errors="replace") as f:
                        if text in f.read():
                            seen.add(i)
            if len(seen) == self.n or time.monotonic() >= deadline:
                return len(seen)
            time.sleep(0.2)

    def wait_online(self, since, need_loss, timeout):
        want = set(self.uuids)
        self.local.wait(lambda: len(online_times(self.local.events, want, since, need_loss)) == self.n,
                        timeout, "fleet online")
        return online_times(self.local.snapshot(), want, since, need_loss)

    def traffic(self, t0, wall0, lb0, log0, on):
        """What the load balancer and the broker saw since t0, and when the daemons came
        online: the figures both phases report, and the per-second counts behind them."""
        lb_times = [r["time"] for r in self.lb.requests()[lb0:]]
        accepts, mqtt = broker_counts(self.broker.log()[log0:], wall0)
        lbs = per_second(lb_times, t0)
        onl = sorted(t - t0 for t in on.values())
        figures = {
            "online": len(on),
            "all_online_s": round(onl[-1], 2) if len(on) == self.n else None,
            "online_p50_s": round(pct(onl, 50), 2),
            "online_p90_s": round(pct(onl, 90), 2),
            "lb_calls": len(lb_times),
            "lb_peak_per_s": max(lbs.values(), default=0),
            "broker_accepts": sum(accepts.values()),
            "broker_accepts_peak_per_s": max(accepts.values(), default=0),
            "mqtt_connects": sum(mqtt.values()),
            "mqtt_connects_peak_per_s": max(mqtt.values(), default=0),
        }
        return figures, onl, lbs, accepts, mqtt

    def cold_start(self):
        t_launch = time.monotonic()
        self.launch()
        launched = time.monotonic() - t_launch
        # Every daemon is through its start-up and retries its local link: then the local
        # endpoints open for all at once, and the fleet's cloud side starts together.
        started = self.wait_logs("init websocket client failed", self.args.timeout)
        lb0 = len(self.lb.requests())
        log0 = self.broker.log_size()
        cpu0, bcpu0 = self.cpu()
        t0 = self.local.open()
        wall0 = time.time() - (time.monotonic() - t0)
        on = self.wait_online(t0, False, self.args.timeout)
        t_end = time.monotonic()
        cpu1, bcpu1 = self.cpu()
        figures, onl, lbs, accepts, mqtt = self.traffic(t0, wall0, lb0, log0, on)
        r = {
            "launch_s": round(launched, 2),
            "started": started,
            **figures,
            "waited_s": round(t_end - t0, 2),
            "daemons_cpu_s": round(cpu1 - cpu0, 1),
            "broker_cpu_s": round(bcpu1 - bcpu0, 1),
            "load": loadavg(),
            "histogram": self.histogram({}, lbs, accepts, mqtt, per_second(on.values(), t0)),
        }
        self.results["cold_start"] = r
        return r

    def memory(self):
        rss = pss = thr = 0
        alive = 0
        for p in self.procs:
            if p.poll() is None:
                a, b = mem_of(p.pid)
                rss += a
                pss += b
                thr += threads_of(p.pid)
                alive += 1
        r = {
            "daemons_alive": alive,
            "daemons_rss_kb": rss,
            "daemons_pss_kb": pss,
            "daemon_rss_avg_kb": rss // max(alive, 1),
            "daemon_pss_avg_kb": pss // max(alive, 1),
            "daemon_threads_total": thr,
            "broker_rss_kb": mem_of(self.broker.proc.pid)[0] if self.broker.running() else None,
            "local_standin_rss_kb": mem_of(self.local.proc.pid)[0],
            "driver_rss_kb": mem_of(os.getpid())[0],
        }
        self.results["memory"] = r
        return r

    def restart(self, k):
        lb0 = len(self.lb.requests())
        log0 = self.broker.log_size()
        wall0 = time.time()
        cpu0, _ = self.cpu()
        t0 = time.monotonic()
        self.broker.stop()
        if self.args.outage > 0:
            time.sleep(self.args.outage)  # the outage itself, not a wait on a condition
        self.broker.start()
        t_up = time.monotonic()
        bcpu0 = cpu_of(self.broker.proc.pid)
        on = self.wait_online(t0, True, self.args.timeout)
        cpu1, bcpu1 = self.cpu()
        events = self.local.snapshot()
        lost = loss_times(events, t0)
        figures, onl, lbs, accepts, mqtt = self.traffic(t0, wall0, lb0, log0, on)
        r = {
            "broker_down_s": round(t_up - t0, 2),
            "daemons_cpu_s": round(cpu1 - cpu0, 1),
            "broker_cpu_s": round(bcpu1 - bcpu0, 1),
            "noticed_loss": len(lost),
            "noticed_loss_max_s": round(max(lost.values()) - t0, 2) if lost else None,
            **figures,
            "online_first_s": round(onl[0], 2) if onl else None,
            "mqtt_connect_waves": waves(mqtt),
            "load": loadavg(),
            "histogram": self.histogram(per_second(lost.values(), t0), lbs, accepts, mqtt,
                                        per_second(on.values(), t0)),
        }
        self.results.setdefault("restarts", []).append(r)
        return r

    @staticmethod
    def histogram(lost, lbs, accepts, mqtt, online):
        secs = sorted(set(lost) | set(lbs) | set(accepts) | set(mqtt) | set(online))
        return [[s, lost.get(s, 0), lbs.get(s, 0), accepts.get(s, 0), mqtt.get(s, 0), online.get(s, 0)]
                for s in secs]

    def check_logs(self):
        """Every daemon still running; logs free of secrets; warnings/errors by message."""
        ended = []
        for i, p in enumerate(self.procs):
            if p.poll() is not None:
                ended.append((i, p.returncode))
        by_msg = collections.Counter()
        secret_faults = []
        for i in range(self.n):
            with open(os.path.join(self.dir, "node%d.log" % i), errors="backslashreplace") as f:
                lines = f.read().splitlines()
            try:
                logcheck.check(lines, "daemon %d" % i)
            except AssertionError as e:
                secret_faults.append(str(e)[:300])
            for line in lines:
                m = re.match(r"^\S+ \S+ \[?(warning|error|panic|fatal)\]?\s*(.*)$", line, re.I)
                if m:
                    by_msg[m.group(1).lower() + " " + re.sub(r"\d+", "N", m.group(2))[:60]] += 1
        self.results["ended_early"] = ended
        self.results["log_faults"] = secret_faults
        self.results["warnings"] = by_msg.most_common(12)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.local.stop()
        self.peer.stop()
        self.lb.stop()
        self.broker.close()


def print_histogram(rows):
    print("    %5s %6s %6s %8s %6s %7s" % ("s", "lost", "lb", "accepts", "mqtt", "online"))
    for row in rows:
        print("    %5d %6d %6d %8d %6d %7d" % tuple(row))


def report(res):
    c = res["cold_start"]
    print("fleet of %d daemons (run folder %s), network set up in %.1f s" %
          (res["daemons"], res["dir"], res["network_setup_s"]))
    print("cold start: %d daemons launched in %.2f s, %d waiting for their local server; from "
          "the local endpoints' opening: online %d/%d, all after %s s (p50 %.2f, p90 %.2f); load %s" %
          (res["daemons"], c["launch_s"], c["started"], c["online"], res["daemons"], c["all_online_s"], c["online_p50_s"],
           c["online_p90_s"], c["load"]))
    print("  CPU until all online: daemons %.1f s, broker %.1f s" % (c["daemons_cpu_s"], c["broker_cpu_s"]))
    print("  peaks per second: lb calls %d (of %d), broker TCP accepts %d (of %d), MQTT connects %d (of %d)" %
          (c["lb_peak_per_s"], c["lb_calls"], c["broker_accepts_peak_per_s"], c["broker_accepts"],
           c["mqtt_connects_peak_per_s"], c["mqtt_connects"]))
    print_histogram(c["histogram"])
    m = res["memory"]
    print("memory (all online): daemons RSS %.1f MB (%d kB each), PSS %.1f MB (%d kB each), "
          "%d threads; broker RSS %s kB; local stand-in RSS %d kB; driver RSS %d kB" %
          (m["daemons_rss_kb"] / 1024.0, m["daemon_rss_avg_kb"], m["daemons_pss_kb"] / 1024.0,
           m["daemon_pss_avg_kb"], m["daemon_threads_total"], m["broker_rss_kb"],
           m["local_standin_rss_kb"], m["driver_rss_kb"]))
    for k, r in enumerate(res.get("restarts", [])):
        print("broker restart %d: down %.2f s; %d noticed the loss (last at %s s); online %d/%d, "
              "all after %s s (first %s, p50 %.2f, p90 %.2f); load %s" %
              (k + 1, r["broker_down_s"], r["noticed_loss"], r["noticed_loss_max_s"], r["online"],
               res["daemons"], r["all_online_s"], r["online_first_s"], r["online_p50_s"],
               r["online_p90_s"], r["load"]))
        print("  CPU until all online: daemons %.1f s, broker %.1f s" % (r["daemons_cpu_s"], r["broker_cpu_s"]))
        print("  peaks per second: lb calls %d (of %d), broker TCP accepts %d (of %d), MQTT connects %d (of %d)" %
              (r["lb_peak_per_s"], r["lb_calls"], r["broker_accepts_peak_per_s"], r["broker_accepts"],
               r["mqtt_connects_peak_per_s"], r["mqtt_connects"]))
        print("  MQTT connection waves (first s, last s, connections): %s" % r["mqtt_connect_waves"])
        print_histogram(r["histogram"])
    print("daemons ended early: %s" % (res["ended_early"] or "none"))
    print("log faults: %s" % (res["log_faults"] or "none"))
    print("warnings and errors of all daemons, by message:")
    for msg, n in res["warnings"]:
        print("  %6d  %s" % (n, msg))


def main(argv):
    p = argparse.ArgumentParser(description="a fleet of daemons, measured")
    p.add_argument("--daemons", type=int, default=200)
    p.add_argument("--restarts", type=int, default=1, help="broker restarts measured")
    p.add_argument("--outage", type=float, default=0.0,
                   help="seconds the broker stays down at each restart")
    p.add_argument("--timeout", type=float, default=300.0, help="bound of each wait for the fleet")
    p.add_argument("--log-level", default="info")
    p.add_argument("--json", help="also write the figures to this file")
    args = p.parse_args(argv)
    if not os.access(BIN, os.X_OK):
        sys.exit("missing daemon binary %s" % BIN)
    fleet = Fleet(args)
    ok = False
    try:
        c = fleet.cold_start()
        if c["all_online_s"] is not None:
            time.sleep(2)  # let the fleet settle before its memory is read
            fleet.memory()
            for k in range(args.restarts):
                r = fleet.restart(k)
                if r["all_online_s"] is None:
                    break
            ok = all(r["all_online_s"] is not None for r in fleet.results.get("restarts", []))
        else:
            fleet.memory()
        fleet.check_logs()
        ok = ok and not fleet.results["ended_early"] and not fleet.results["log_faults"]
    finally:
        fleet.stop()
    report(fleet.results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(fleet.results, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
