#!/usr/bin/python3
"""The soak: the whole daemon online in the sandbox (online.py) with relays and tunnel
sessions kept going while faults are made, cycle after cycle, for a given time or number
of cycles. Run by scripts/soak.sh; standing alone:

    /usr/bin/python3 soak.py --minutes 3 | --hours 1 | --cycles 100 [--lb-down S]

Each cycle, in a calm moment (cloud client online, local server up): a batch of HTTP
relays and one tunnel session, every request of which must be answered; then a batch of
relays and a session left in flight while one fault is made, and the link must come back
on its own (no daemon restart). The faults, in turn:

    broker      the cloud's mosquitto killed (SIGKILL) and started again      every cycle
    local       the local server's link reset (RST)                             every cycle
    group       the group server's address changed (to the other of two brokers) every 5th
    half-open   the cloud broker's link silenced in both directions, no FIN or RST (a
                forwarder between the daemon and the broker stops passing bytes);
                the time until the daemon reports the loss is measured   every 10th (from the 2nd)
    lb-down     the load balancer stopped for --lb-down seconds, with a broker kill
                                                                 every 10th (from the 4th)

At rest (no request in flight, no session open) it samples the daemon's resident memory,
malloc's bytes in use and free (from its diagnostics page; chunks that glibc keeps in a
thread's cache count as in use), threads and open descriptors: at the start, after every
broker kill, at each hour and at the end; the start's and each hour's sample are printed as
they are taken. Each cycle prints one line as it ends: its faults, the time each took to
recover, and the replies lost. At the end it prints one block of figures, and exits 1 on a
finding: a reply lost for a request sent in a calm moment, a cycle not recovered within its
bound, a daemon that ended or was restarted, a secret or sanitizer report in its log
(logcheck.py), or thread or descriptor counts at rest at the end different from the start.
The resident memory's growth is printed always, start to end and hour by hour (anonymous
memory and mapped files apart), each figure saying whether it is judged. More than 1 % per
hour is a finding: in a run of two hours or more, in any whole hour after the first (which
holds the allocator caches' warm-up); in a run of 30 minutes to two hours, start to end; a
shorter run is not judged, and gets no rate per hour (minutes of warm-up scaled to an hour
say nothing).
"""

import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.request

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _HERE)

import netns  # noqa: E402

if not netns.inside():
    netns.ensure()

import broker  # noqa: E402
import certs  # noqa: E402
import cloud_peer  # noqa: E402
import http_recorder  # noqa: E402
import logcheck  # noqa: E402
import online  # noqa: E402
from daemon import wait_for  # noqa: E402
from online import GROUP_JOIN_BODY, PASSWORD, PEER_PASSWORD, PLAIN_PORT, TLS_PORT, UUID  # noqa: E402
from tunnel_link import TunnelServer  # noqa: E402

FORWARD_PORT = 1885          # the daemon reaches the cloud broker through the forwarder here
GROUP_IPS = ("127.0.0.2", "127.0.0.3")
TOKEN = "soak-relay-token-5f2c9e81a7"
BATCH = 16                   # relays per batch
RECOVER = 120.0              # bound of a recovery (after the fault has ended)
ANSWER = 60.0                # bound of an answer to a request sent in a calm moment
# Process-wide threads that start with their first use and stay for the process's life.
LAZY_SINGLETONS = ("mq-reaper", "http-pool", "ws-tunnel")
REST = 30.0                  # bound of the wait for counts to settle at rest
# At rest for the start, hourly and end samples: counts still for this long, past the HTTP
# pool's idle time-out (30 s), after which no idle relay connection is left open.
IDLE = 35.0
GROWTH_LIMIT = 1.0           # percent of resident memory per hour, where growth is judged
logcheck.add_secret(TOKEN)


class Forwarder:
    """TCP forwarder 127.0.0.1:listen -> 127.0.0.1:upstream. While silenced, it passes no
    byte in either direction and closes nothing: the connections are half-open, as behind
    a link that drops every packet. New connections are refused meanwhile (no answer to
    their SYN would be the same to the daemon: no connection)."""

    def __init__(self, listen, upstream):
        self.upstream = upstream
        self.silent = threading.Event()
        self._lock = threading.Lock()
        self._pairs = []
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", listen))
        self._sock.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            c, _ = self._sock.accept()
            if self.silent.is_set():
                c.close()
                continue
            try:
                u = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
                u.settimeout(None)
            except OSError:
                c.close()
                continue
            with self._lock:
                self._pairs.append((c, u))
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                while self.silent.is_set():  # hold it: nothing passes, nothing closes
                    time.sleep(0.05)
                b.sendall(data)
        except OSError:
            pass
        if self.silent.is_set():
            return  # the link's end is not passed on either
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def silence(self):
        self.silent.set()

    def restore(self):
        """Drops the silenced connections without a word to either side, then forwards
        again."""
        with self._lock:
            pairs, self._pairs = self._pairs, []
        for c, u in pairs:
            for s in (c, u):
                s.close()
        self.silent.clear()


class Soak(online.Sandbox):
    def prepare(self):
        # The cloud broker behind the forwarder; a second group server broker.
        self.fwd = Forwarder(FORWARD_PORT, TLS_PORT)
        self.lb.broker = "tcps://localhost:%d" % FORWARD_PORT
        cert, key = certs.make_cert(os.path.join(self.dir, "ca"), self.ca, "group2", (GROUP_IPS[1],))
        self.group_broker2 = broker.Broker(os.path.join(self.dir, "group-broker2"), tls_port=TLS_PORT,
                                           cert=cert, key=key, plain_port=PLAIN_PORT,
                                           host=GROUP_IPS[1],
                                           users={"web": PASSWORD, "cloud": PEER_PASSWORD})
        self.group_broker2.start()
        self.group_peer2 = cloud_peer.CloudPeer(PLAIN_PORT, "cloud", PEER_PASSWORD,
                                                host=GROUP_IPS[1], client_id="group-peer2")
        self.group_peer2.replies[2] = (0, GROUP_JOIN_BODY)
        self.group_peer2.start()
        self.api = http_recorder.Recorder(18089)
        self.api.start()
        self.tunnel = TunnelServer()
        return None


def heap(port):
    """The daemon's malloc figures from its diagnostics page, in KiB: in use, free, ..."""
    out = {}
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/debug/memory" % port, timeout=5) as r:
            text = r.read().decode("ascii", "replace")
    except OSError:
        return out
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("uordblks:", "fordblks:", "arena:", "hblkhd:"):
            out[parts[0][:-1]] = int(parts[1]) // 1024
    return out


def sample(pid, port):
    mem = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile"):
                mem[key] = int(line.split()[1])
    names = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                n = f.read().strip()
        except OSError:
            continue
        names[n] = names.get(n, 0) + 1
    return {"rss_kib": mem.get("VmRSS", 0), "anon_kib": mem.get("RssAnon", 0),
            "file_kib": mem.get("RssFile", 0), "threads": len(os.listdir("/proc/%d/task" % pid)),
            "fds": len(os.listdir("/proc/%d/fd" % pid)), "names": names, "heap": heap(port)}


class Run:
    def __init__(self, sb, args):
        self.sb = sb
        self.args = args
        self.seq = 0
        self.findings = []
        self.sent_calm = 0
        self.lost = []
        self.sent_fault = 0
        self.lost_fault = 0
        self.cycles = {}      # kind -> [made, recovered]
        self.half_open = []   # seconds until the loss was reported
        self.samples = []     # (label, seconds since start, sample)
        self.broker_rss = []  # rss at rest after each broker kill
        self.broker_heap = []  # malloc's bytes in use (KiB) at the same moments
        self.group_ip = 0
        self.t0 = time.monotonic()
        self.pid = sb.daemon.proc.pid

    # ---- load ----

    def next_seq(self):
        self.seq = self.seq % 0xfffe + 1
        return self.seq

    def send_relays(self, n):
        start = self.sb.peer.count()
        seqs = []
        infos = []
        for _ in range(n):
            s = self.next_seq()
            body = json.dumps({"token": TOKEN, "path": "/soak/%d" % s}).encode()
            infos.append(self.sb.peer.request(UUID, 4, body, seq=s, wait=False))
            seqs.append(s)
        for i in infos:
            i.wait_for_publish(10)
        return start, seqs

    def answered(self, start, seqs, timeout):
        want = set(seqs)

        def got():
            have = set()
            for m in self.sb.peer.messages()[start:]:
                if m["topic"] == "s/r/cloud/5" and m["head"] and m["head"]["seq"] in want:
                    have.add(m["head"]["seq"])
            return have
        try:
            wait_for(lambda: got() == want, timeout, "relay answers")
        except AssertionError:
            pass
        return want - got()

    def calm_traffic(self):
        start, seqs = self.send_relays(BATCH)
        self.sent_calm += len(seqs)
        missing = self.answered(start, seqs, ANSWER)
        if missing:
            self.lost.extend(sorted(missing))
            self.findings.append("%d of %d relays sent in a calm moment got no reply"
                                 % (len(missing), len(seqs)))
        # One tunnel session: connect, one text echoed, close; every step answered.
        rt = "s/r/soak%d/" % self.next_seq()
        s = self.seq
        self.sb.peer.request(UUID, 6, b"echo", seq=s, response_topic=rt)
        self.sent_calm += 1
        ok = self.wait_msg(rt + "7", s)
        if ok:
            self.sb.peer.request(UUID, 10, b"soak-text", seq=s, response_topic=rt)
            self.sent_calm += 1
            ok = self.wait_msg(rt + "11", s)
        if ok:
            self.sb.peer.request(UUID, 8, b"", seq=s, response_topic=rt)
            self.sent_calm += 1
            ok = self.wait_msg(rt + "9", s)
        if not ok:
            self.lost.append("tunnel %s" % rt)
            self.findings.append("tunnel session %s: a request got no reply" % rt)

    def wait_msg(self, topic, seq):
        try:
            wait_for(lambda: any(m["head"] and m["head"]["seq"] == seq
                                 for m in self.sb.peer.messages(topic)), ANSWER, topic)
            return True
        except AssertionError:
            return False

    def traffic_in_flight(self):
        """Relays and one open session left in flight across the fault (not judged)."""
        self.send_relays(BATCH)
        self.sent_fault += BATCH
        rt = "s/r/soakopen%d/" % self.next_seq()
        self.sb.peer.request(UUID, 6, b"talk", seq=self.seq, response_topic=rt, wait=False)
        return rt, self.seq

    def end_session(self, open_session):
        """Closes the session left open, if the fault has not ended it (its answer is not
        judged)."""
        rt, seq = open_session
        self.sb.peer.request(UUID, 8, b"", seq=seq, response_topic=rt)

    # ---- faults ----

    def cloud_seen(self):
        return len(self.sb.local.received_id(9))

    def wait_cloud_online(self, seen, timeout=RECOVER):
        online_info = online.cloud_info("cloud-token-join", 2)
        wait_for(lambda: self.sb.local.received_id(9)[seen:][-1:] == [online_info], timeout,
                 "cloud client online again")

    def fault_broker(self):
        seen = self.cloud_seen()
        self.sb.broker.kill()
        self.sb.broker.start()
        self.wait_cloud_online(seen)

    def fault_local(self):
        n = self.handshakes()
        self.sb.local.command(cmd="reset")
        wait_for(lambda: self.handshakes() > n, RECOVER, "local link back")

    def handshakes(self):
        return sum(1 for e in self.sb.local.events() if e.get("event") == "handshake")

    def fault_group(self):
        self.group_ip ^= 1
        ip = GROUP_IPS[self.group_ip]
        want = '{"id":18,"cloud_state":2,"token":"group-token-join"}'
        seen = len(self.sb.local.received_id(18))
        self.sb.local.command(cmd="group_server", ip=ip)
        wait_for(lambda: want in self.sb.local.received_id(18)[seen:], RECOVER,
                 "group server client online at " + ip)

    def fault_half_open(self):
        seen = self.cloud_seen()
        t = time.monotonic()
        self.sb.fwd.silence()
        try:
            wait_for(lambda: self.sb.local.received_id(9)[seen:], RECOVER,
                     "the silent link noticed")
            self.half_open.append(time.monotonic() - t)
        finally:
            self.sb.fwd.restore()
        self.wait_cloud_online(seen)

    def fault_lb_down(self):
        seen = self.cloud_seen()
        self.sb.lb.stop()
        try:
            self.sb.broker.kill()
            self.sb.broker.start()
            try:  # down for lb_down seconds, unless the daemon ends meanwhile
                wait_for(lambda: self.sb.daemon.proc.poll() is not None, self.args.lb_down)
            except AssertionError:
                pass
        finally:
            self.sb.lb.start()
        self.wait_cloud_online(seen)

    def cycle(self, k):
        """Cycle k: its faults one after the other; then one line saying how each went."""
        kinds = ["broker", "local"]
        if k % 5 == 2:
            kinds.append("group")
        if k % 10 == 1:
            kinds.append("half-open")
        if k % 10 == 3:
            kinds.append("lb-down")
        done = []  # "kind N.N s" per fault made
        lost_before = len(self.lost)
        ok = True
        for kind in kinds:
            self.calm_traffic()
            left = self.traffic_in_flight()
            made = self.cycles.setdefault(kind, [0, 0])
            made[0] += 1
            t = time.monotonic()
            try:
                getattr(self, "fault_" + kind.replace("-", "_"))()
                made[1] += 1
                done.append("%s %.1f s" % (kind, time.monotonic() - t))
            except AssertionError as e:
                self.findings.append("cycle %d, %s: not recovered (%s)" % (k, kind, e))
                done.append("%s NOT RECOVERED" % kind)
                ok = False
                break
            if self.sb.daemon.proc.poll() is not None:
                self.findings.append("the daemon ended (status %s)" % self.sb.daemon.proc.returncode)
                done.append("the daemon ENDED")
                ok = False
                break
            self.end_session(left)
            if kind == "broker":
                s = self.at_rest("broker kill %d" % made[0], keep=False)
                self.broker_rss.append(s["rss_kib"])
                self.broker_heap.append(s["heap"].get("uordblks", 0))
        lost = len(self.lost) - lost_before
        print("soak: cycle %d, done at %.1f min: %s%s; %s"
              % (k, (time.monotonic() - self.t0) / 60, ", ".join(done),
                 " (the time until each was recovered)" if ok else "",
                 "no reply lost" if not lost else "%d REPLIES LOST" % lost), flush=True)
        return ok

    # ---- samples ----

    def at_rest(self, label, keep=True, quiet=0.2):
        """A sample once every relay is answered, every session ended and the thread and
        descriptor counts have not moved for `quiet` seconds (bounded)."""
        still = {"counts": None, "since": 0.0}

        def settled():
            s = sample(self.pid, self.sb.pprof_port)
            now = time.monotonic()
            if (s["threads"], s["fds"]) != still["counts"]:
                still["counts"], still["since"] = (s["threads"], s["fds"]), now
                return None
            return s if now - still["since"] >= quiet else None
        s = wait_for(settled, quiet + REST, "counts at rest")
        if keep:
            self.samples.append((label, time.monotonic() - self.t0, s))
        return s


def fit_slope(ys):
    """The least-squares slope of ys over their index."""
    n = len(ys)
    mx, my = (n - 1) / 2.0, sum(ys) / float(n)
    return sum((x - mx) * (y - my) for x, y in enumerate(ys)) / \
        sum((x - mx) ** 2 for x in range(n))


def growth(a, b, seconds):
    """RSS growth from sample a to sample b: (percent, percent per hour)."""
    g = 100.0 * (b["rss_kib"] - a["rss_kib"]) / a["rss_kib"]
    return g, g / (seconds / 3600.0)


def judge_growth(run, start, end, elapsed):
    """Prints the RSS growth start to end and hour by hour, and judges it: a run of two hours
    or more on each whole hour after its first (the first holds the caches' warm-up), a run
    of 30 minutes to two hours start to end, a shorter one not at all (mostly warm-up)."""
    # Over the time between the two samples (the start's is taken after the warm-up).
    at = {label: t for label, t, _ in run.samples}
    between = at.get("end", elapsed) - at.get("start", 0.0)
    g, per_hour = growth(start, end, between)
    over = "RSS growth over %s, start to end: %+.2f %%" % (span(between), g)
    marks = [(label, t, s) for label, t, s in run.samples
             if label == "start" or label.startswith("hour ")]
    judged = []
    if len(marks) >= 3:
        print("%s (not judged as a whole: each hour after the first is, below)" % over)
        print("RSS growth hour by hour (judged from the second hour on, at most %.0f %% per "
              "hour; the first holds the caches' warm-up):" % GROWTH_LIMIT)
        for (la, ta, a), (lb, tb, b) in zip(marks, marks[1:]):
            gh, ph = growth(a, b, tb - ta)
            print("    %-7s -> %-7s %+.2f %% (anonymous %+.0f KiB, files %+.0f KiB)%s"
                  % (la, lb, gh, b["anon_kib"] - a["anon_kib"], b["file_kib"] - a["file_kib"],
                     "; not judged (warm-up)" if la == "start" else ""))
            if la != "start":
                judged.append(("from %s to %s" % (la, lb), ph))
    elif elapsed >= 1800:
        print("%s, %+.2f %% per hour (judged: at most %.0f %% per hour)"
              % (over, per_hour, GROWTH_LIMIT))
        judged.append(("start to end", per_hour))
    else:
        # No rate per hour: a few minutes' warm-up scaled to an hour says nothing.
        print("%s (not judged: a run under 30 minutes shows mostly the allocator's warm-up; "
              "runs of 30 minutes or more are judged)" % over)
    for what, ph in judged:
        if ph > GROWTH_LIMIT:
            run.findings.append("resident memory grew %.2f %% per hour %s" % (ph, what))


def span(seconds):
    """A run's length, in the unit that reads best."""
    if seconds < 3600:
        return "%.1f min" % (seconds / 60)
    return "%.2f h" % (seconds / 3600)


def fmt_kib(k):
    return "%.1f MiB" % (k / 1024.0)


def describe(label, t, s):
    h = s["heap"]
    return ("%-12s at %7.1f min: RSS %s (anonymous %s, files %s), threads %d, descriptors %d, "
            "heap in use %s, free %s"
            % (label, t / 60, fmt_kib(s["rss_kib"]), fmt_kib(s["anon_kib"]),
               fmt_kib(s["file_kib"]), s["threads"], s["fds"],
               fmt_kib(h.get("uordblks", 0)), fmt_kib(h.get("fordblks", 0))))


def progress(run):
    """The newest sample at once, for a long run watched by hand."""
    print("soak: " + describe(*run.samples[-1]), flush=True)


def log_rate(lines, seconds):
    """What the log costs the box's SD card: a line giving the warnings and errors per minute
    over the run, the bytes per minute, and the lines summing up held-back repeats."""
    levels = [l.split(" ", 3)[2] if l.count(" ") >= 3 else "" for l in lines]
    bad = sum(1 for v in levels if v in ("warning", "error"))
    summaries = sum(1 for l in lines if " more like this in " in l)
    minutes = max(seconds, 1.0) / 60.0
    return ("log: %d lines, %.0f warnings and errors a minute, %.0f bytes a minute, %d summaries "
            "of repeated lines" % (len(lines), bad / minutes,
                                   sum(len(l.encode()) + 1 for l in lines) / minutes, summaries))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--minutes", type=float)
    g.add_argument("--hours", type=float)
    g.add_argument("--cycles", type=int)
    p.add_argument("--lb-down", type=float, default=None,
                   help="seconds the load balancer stays down (default: 120, 15 for runs under 10 minutes)")
    p.add_argument("--log-level", default="debug")
    args = p.parse_args(argv)
    minutes = args.minutes if args.minutes is not None else (
        args.hours * 60 if args.hours is not None else None)
    if args.lb_down is None:
        args.lb_down = 15.0 if (minutes is not None and minutes < 10) or args.cycles else 120.0

    sb = Soak("soak-", log_level=args.log_level)
    run = Run(sb, args)
    stopped = False
    try:
        sb.wait_online()
        sb.join_group()
        print("soak: the daemon is online; cycle 0 warms up, then fault cycles %s, one line "
              "each" % ("for %s" % span(minutes * 60) if minutes is not None
                        else "up to cycle %d" % (args.cycles - 1)), flush=True)
        # Warm-up: one cycle (broker kill, local reset). The HTTP worker, the tunnel I/O and
        # the process-wide helpers start with their first use, not at rest.
        k = 0
        if not run.cycle(k):
            raise SystemExit("the warm-up cycle failed: %s" % run.findings)
        k += 1
        start = run.at_rest("start", quiet=IDLE)
        progress(run)
        hour = 1
        while True:
            if args.cycles is not None and k >= args.cycles:
                break
            if minutes is not None and time.monotonic() - run.t0 >= minutes * 60:
                break
            ok = run.cycle(k)
            k += 1
            if not ok:
                break
            if time.monotonic() - run.t0 >= hour * 3600:
                run.at_rest("hour %d" % hour, quiet=IDLE)
                progress(run)
                hour += 1
        if sb.daemon.proc.poll() is None:
            run.calm_traffic()
            end = run.at_rest("end", quiet=IDLE)
        else:
            end = None
        try:
            stopped = True
            sb.stop()  # the daemon's end and its log: no secret, no sanitizer report
        except AssertionError as e:
            run.findings.append(str(e).splitlines()[0])
        logf = os.path.join(sb.dir, "daemon.log")
    finally:
        if not stopped:
            sb.stop()
        for x in (sb.tunnel, sb.group_peer2):
            x.stop()
        sb.group_broker2.close()
        sb.api.stop()

    elapsed = time.monotonic() - run.t0
    print("==== soak: %.1f min, %d cycles, log %s ====" % (elapsed / 60, k, logf))
    made = sum(v[0] for v in run.cycles.values())
    rec = sum(v[1] for v in run.cycles.values())
    print("fault cycles recovered without a daemon restart: %d / %d (%.1f %%)"
          % (rec, made, 100.0 * rec / made if made else 0))
    for kind, (m, r) in sorted(run.cycles.items()):
        print("    %-10s %d / %d" % (kind, r, m))
    print("replies lost for requests sent online with the local server up: %d of %d"
          % (len(run.lost), run.sent_calm))
    print("requests left in flight across a fault (not judged): %d" % run.sent_fault)
    if run.half_open:
        print("half-open cloud link noticed after: %s s"
              % ", ".join("%.1f" % x for x in run.half_open))
    for sample_at in run.samples:
        print(describe(*sample_at))
    if len(run.broker_rss) >= 2:
        n = len(run.broker_rss)
        slope = fit_slope(run.broker_rss)
        print("RSS at rest after broker kills: first %s, last %s, %+.0f KiB per kill (fit over %d)"
              % (fmt_kib(run.broker_rss[0]), fmt_kib(run.broker_rss[-1]), slope, n))
        print("heap in use at the same moments: first %s, last %s, %+.1f KiB per kill (fit)"
              % (fmt_kib(run.broker_heap[0]), fmt_kib(run.broker_heap[-1]),
                 fit_slope(run.broker_heap)))
        # The whole series, so that a step (one kind of fault) is told from a slope.
        print("heap in use after each broker kill (KiB): %s" % " ".join(str(k) for k in run.broker_heap))
    if end:
        judge_growth(run, start, end, elapsed)
        for label, sample in (("start", start), ("end", end)):
            print("threads at rest by name, %s: %s" % (label, " ".join(
                "%s x%d" % (n, k) if k > 1 else n for n, k in sorted(sample["names"].items()))))
        # A process-wide helper that starts with its first use (the reaper's first release
        # on a marked thread may come with any kind of fault) and then stays is one thread
        # more, not a leak: it may appear once.
        for n in LAZY_SINGLETONS:
            if start["names"].get(n, 0) == 0 and end["names"].get(n, 0) == 1:
                end = dict(end, threads=end["threads"] - 1,
                           names={k: v for k, v in end["names"].items() if k != n})
                print("thread started on its first use since the start: %s (once, not judged)" % n)
        if (end["threads"], end["fds"]) != (start["threads"], start["fds"]):
            changed = sorted(n for n in set(start["names"]) | set(end["names"])
                             if start["names"].get(n, 0) != end["names"].get(n, 0))
            run.findings.append("threads/descriptors at rest: start %d/%d, end %d/%d; threads "
                                "whose count changed: %s" % (start["threads"], start["fds"],
                                                             end["threads"], end["fds"],
                                                             ", ".join(changed) or "-"))
    print(log_rate(sb.daemon.lines, elapsed))
    print("secrets in clear in the daemon's log: %s" % (
        "none" if not any("secret" in f for f in run.findings) else "FOUND"))
    if run.findings:
        print("FINDINGS:")
        for f in run.findings:
            print("    " + f)
        return 1
    print("no finding")
    return 0


if __name__ == "__main__":
    sys.exit(main())
