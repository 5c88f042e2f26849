#!/usr/bin/python3
"""What the daemon is for, shown in a local sandbox: a TLS MQTT broker (mosquitto), a
simulated cloud (an HTTPS load balancer and a cloud peer that answers joins and token
requests), a simulated local server (its proxy link, a small HTTP API, an open API and a
tunnel endpoint), the real daemon, and orvix-cloudctl for every step the cloud takes, all
inside a private network and mount namespace.

    demo.py --bin build/proxy/orvix-proxy --cloudctl build/tools/cloudctl/orvix-cloudctl
            [--interactive] [--at-rest N]

Walks through the daemon's job step by step, each with a short heading, what happened and
the daemon's log of that step (dimmed), and ends with a summary of the steps. Exit status 0
when every step passed, 1 when one failed, 130 after Ctrl-C. Nothing is left behind: the
children die with the demo, the namespace with its last process, and the work folder is
removed.

--interactive: after the walk-through the sandbox stays up and the orvix-cloudctl commands
to try are printed; a shell inside the sandbox is opened when standard input is a terminal
(its end, or Ctrl-C otherwise, ends the sandbox).

--at-rest N: quiet; once the daemon is online, watches it at rest for N seconds and prints
what it cost meanwhile: CPU time, wake-ups (context switches) of each thread, memory.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402

SCHOOL_API = {
    "/api2/timetable/today": b'{"day":"Monday","lessons":["maths","physics","art"]}',
}
STEP_WAIT = 60.0  # bound of every wait of a step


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


class StepFailed(Exception):
    pass


class Demo:
    def __init__(self, cloudctl, color):
        self.cloudctl = cloudctl
        self.color = color
        self.results = []  # (heading, passed)
        self.sb = None
        self.interrupted = False  # ended by Ctrl-C
        self.extra = []  # what the demo started besides online.Sandbox

    # --- printing -----------------------------------------------------------------------
    def _style(self, code, text):
        return "\033[%sm%s\033[0m" % (code, text) if self.color else text

    def say(self, text=""):
        print(text, flush=True)

    def heading(self, n, text):
        self.say()
        self.say(self._style("1", "%d. %s" % (n, text)))

    def outcome(self, text):
        self.say("   " + text)

    def daemon_log(self, since, limit=8):
        """The daemon's lines from `since` on, dimmed and indented."""
        lines = self.sb.daemon.lines[since:]
        shown = lines[-limit:]
        if len(lines) > len(shown):
            self.say(self._style("2", "   | ... %d earlier lines" % (len(lines) - len(shown))))
        for line in shown:
            self.say(self._style("2", "   | " + line[:150]))

    # --- the sandbox --------------------------------------------------------------------
    def start(self):
        import http_recorder
        import online
        import tunnel_link
        from daemon import wait_for
        self.online, self.wait_for = online, wait_for
        self.sb = online.start("orvix-demo-", log_level="debug")
        sb = self.sb
        sb.api = http_recorder.Recorder(18089)
        for path, body in SCHOOL_API.items():
            sb.api.script[path] = {"body": body}
        sb.api.start()
        self.extra.append(sb.api)
        sb.open = http_recorder.Recorder(18090)
        sb.open.start()
        self.extra.append(sb.open)
        sb.tunnel = tunnel_link.TunnelServer()
        sb.pwfile = os.path.join(sb.dir, "cloud-password")
        with open(sb.pwfile, "w") as f:
            f.write(online.PEER_PASSWORD + "\n")
        self.env = dict(os.environ)
        self.env.update({
            "ORVIX_CLOUDCTL_BROKER": "tcps://localhost:%d" % online.TLS_PORT,
            "ORVIX_CLOUDCTL_CA": sb.ca.cert,
            "ORVIX_CLOUDCTL_USER": "cloud",
            "ORVIX_CLOUDCTL_PASSWORD_FILE": sb.pwfile,
            "ORVIX_CLOUDCTL_SCHOOL": online.UUID,
        })
        self.env.pop("ORVIX_CLOUDCTL_PASSWORD", None)

    def stop(self):
        if self.sb is None:
            return
        sb = self.sb
        for x in self.extra:
            try:
                x.stop()
            except Exception:  # noqa: BLE001 - everything else must still stop
                pass
        if getattr(sb, "tunnel", None):
            sb.tunnel.stop()
        try:
            sb.stop()
        except (AssertionError, TimeoutError):
            # After Ctrl-C the daemon had the terminal's SIGINT with the rest of the group:
            # its end is not the one a stop checks for (nor one its waits see come). Otherwise
            # the check stands.
            if not self.interrupted:
                raise
        finally:
            shutil.rmtree(sb.dir, ignore_errors=True)
            self.sb = None

    def ctl(self, *args, input=None):
        """orvix-cloudctl with the sandbox's connection settings; (status, stdout, stderr)."""
        r = subprocess.run([self.cloudctl] + list(args), input=input, capture_output=True,
                           env=self.env, timeout=STEP_WAIT, preexec_fn=netns.die_with_parent)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def ctl_json(self, *args):
        rc, out, err = self.ctl(*args, "--json")
        if rc != 0:
            raise StepFailed("orvix-cloudctl %s ended with status %d: %s"
                             % (args[0], rc, err.strip()))
        return json.loads(out.splitlines()[-1])

    # --- the steps ----------------------------------------------------------------------
    def step(self, n, heading, fn):
        self.heading(n, heading)
        since = len(self.sb.daemon.lines) if n > 1 else 0  # the first step: from the start
        try:
            fn()
            passed = True
        except (StepFailed, AssertionError, TimeoutError, ValueError, IndexError) as e:
            self.outcome(self._style("31", "FAILED: %s" % e))
            passed = False
        self.daemon_log(since)
        self.results.append((heading, passed))
        return passed

    def cloud_info_count(self):
        return len(self.sb.local.received_id(9))

    def step_online(self):
        sb = self.sb
        self.outcome("The daemon starts, reaches the local server's link and learns the "
                     "school's UUID.")
        sb.wait_online()
        lb = sb.lb.requests()[-1]
        self.outcome("The load balancer answered over HTTPS: client ID %d on broker %s "
                     "(the request's sign %s)." % (self.online.LB_CLIENT_ID,
                                                   "tcps://localhost:%d" % self.online.TLS_PORT,
                                                   "checked" if lb.get("sign_ok") else "WRONG"))
        joins = [a for a in sb.peer.answered if a[0]["topic"].endswith("/2")]
        if not joins:
            raise StepFailed("the cloud saw no join request")
        self.outcome("It joined as the school's proxy over MQTT 5 with TLS; the cloud answered "
                     "the join with an access token, and the local server was told: cloud "
                     "online.")
        st = self.ctl_json("status")
        if st.get("state") != 1:
            raise StepFailed("orvix-cloudctl status says state %s" % st.get("state"))
        self.outcome("orvix-cloudctl status: online, client ID %s, version %s (answered in %d ms)."
                     % (st["status"]["client_id"], st["status"]["version"], st["ms"]))

    def step_relay(self):
        sb = self.sb
        n = sb.api.count()
        self.outcome("$ orvix-cloudctl relay /timetable/today")
        r = self.ctl_json("relay", "/timetable/today", "--token", "cloud-token-join")
        req = sb.api.wait_requests(n + 1, timeout=STEP_WAIT)[n]
        want = SCHOOL_API["/api2/timetable/today"].decode()
        if r["code"] != 0 or r.get("body") != want:
            raise StepFailed("unexpected answer %r" % r)
        self.outcome("The school's server got %s %s and answered; the cloud got result %d %s "
                     "and the body %s, %d ms after asking."
                     % (req["method"], req["path"], r["code"], r["code_name"], r["body"], r["ms"]))

    def step_tunnel(self):
        self.outcome("$ orvix-cloudctl tunnel --first echo   (then types a line and Ctrl-D)")
        from daemon import Lines
        p = subprocess.Popen([self.cloudctl, "tunnel", "--first", "echo#demo", "--json"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env, text=True,
                             preexec_fn=netns.die_with_parent)
        out = Lines(p.stdout)
        try:
            events = lambda: [json.loads(l) for l in out.snapshot()]  # noqa: E731
            self.wait_for(lambda: any(e["event"] == "open" for e in events()), STEP_WAIT,
                          "tunnel open")
            line = "good morning from the cloud"
            start = time.monotonic()
            p.stdin.write(line + "\n")
            p.stdin.flush()
            self.wait_for(lambda: any(e.get("text") == line and e["event"] == "frame"
                                      for e in events()), STEP_WAIT, "the echo")
            took = (time.monotonic() - start) * 1000
            p.stdin.close()
            rc = p.wait(STEP_WAIT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        if rc != 0:
            raise StepFailed("orvix-cloudctl tunnel ended with status %d" % rc)
        self.outcome("A WebSocket session to the school's tunnel endpoint opened; the line "
                     "%r went there and came back in %.0f ms; Ctrl-D closed the session and "
                     "the proxy confirmed its end." % (line, took))

    def step_token(self):
        sb = self.sb
        self.outcome("$ orvix-cloudctl token --token demo-token-2")
        r = self.ctl_json("token", "--token", "demo-token-2", "--expire", "7200")
        if r.get("sent") != "yes":
            raise StepFailed("token not sent: %r" % r)
        self.wait_for(lambda: any('"token":"demo-token-2"' in m
                                  for m in sb.local.received_id(9)), STEP_WAIT,
                      "the new token at the local server")
        self.outcome("The proxy took the new token and handed it to the local server.")

    def step_broker(self):
        sb = self.sb
        seen = self.cloud_info_count()
        self.outcome("The broker is killed (SIGKILL) and started again.")
        start = time.monotonic()
        sb.broker.kill()
        sb.broker.start()
        sb.wait_online(seen=seen)
        took = time.monotonic() - start
        st = self.ctl_json("status")
        if st.get("state") != 1:
            raise StepFailed("orvix-cloudctl status says state %s" % st.get("state"))
        self.outcome("The daemon reconnected, joined again and told the local server it is "
                     "online, by itself, %.1f s after the broker went down; orvix-cloudctl "
                     "status: online." % took)

    def step_local(self):
        sb = self.sb
        from local_link import LocalServer
        self.outcome("The local server is stopped and started again.")
        start = time.monotonic()
        sb.local.stop()
        sb.local = LocalServer(self.online.LOCAL_PORT,
                               identity=(self.online.UUID, self.online.VERSION))
        # A new link gets the cloud's state in its initial data (ID 1).
        self.wait_for(lambda: any('"cloud_state":2' in m for m in sb.local.received_id(1)),
                      STEP_WAIT, "the restarted local server told: cloud online")
        took = time.monotonic() - start
        r = self.ctl_json("relay", "/timetable/today", "--token", "cloud-token-join")
        if r["code"] != 0:
            raise StepFailed("relay after the restart: %r" % r)
        self.outcome("The daemon linked up again within %.1f s and told the restarted server "
                     "that the cloud is online; a relayed call works again (%d ms)."
                     % (took, r["ms"]))

    def walk(self):
        steps = [
            ("The daemon goes online", self.step_online),
            ("A call from the cloud reaches the school's server and comes back", self.step_relay),
            ("A WebSocket session through the tunnel", self.step_tunnel),
            ("The cloud refreshes the access token", self.step_token),
            ("The broker dies; the daemon comes back online by itself", self.step_broker),
            ("The local server restarts; the link is restored", self.step_local),
        ]
        for i, (heading, fn) in enumerate(steps, 1):
            if not self.step(i, heading, fn) and i == 1:
                break  # nothing else can work without it
        self.say()
        self.say(self._style("1", "Summary"))
        for heading, passed in self.results:
            mark = self._style("32", "passed") if passed else self._style("31", "FAILED")
            self.say("   %-6s  %s" % (mark, heading))
        for heading, _ in steps[len(self.results):]:
            self.say("   %-6s  %s" % (self._style("31", "FAILED"), heading + " (not run)"))
        return len(self.results) == len(steps) and all(p for _, p in self.results)

    def interactive(self):
        sb = self.sb
        ctl_dir = os.path.dirname(os.path.abspath(self.cloudctl))
        exports = " ".join("%s=%s" % (k, self.env[k]) for k in sorted(self.env)
                           if k.startswith("ORVIX_CLOUDCTL_"))
        self.say()
        self.say(self._style("1", "The sandbox stays up. Commands to try:"))
        for cmd in ("orvix-cloudctl status",
                    "orvix-cloudctl relay /timetable/today --token cloud-token-join",
                    "orvix-cloudctl openapi /items --json",
                    "orvix-cloudctl tunnel --first echo        (type lines; Ctrl-D closes)",
                    "orvix-cloudctl token --token my-new-token",
                    "orvix-cloudctl watch                      (Ctrl-C ends)",
                    "orvix-cloudctl relay --help"):
            self.say("   " + cmd)
        self.say("with these settings (the password is read from its file):")
        self.say("   export " + exports)
        self.say("From another terminal, as root, enter the sandbox with:")
        self.say("   nsenter --net=/proc/%d/ns/net env PATH=%s:$PATH %s bash"
                 % (os.getpid(), ctl_dir, exports))
        if sys.stdin.isatty():
            self.say("A shell inside the sandbox follows; leave it (exit or Ctrl-D) to end "
                     "the sandbox.")
            env = dict(self.env, PATH=ctl_dir + ":" + os.environ.get("PATH", ""),
                       PS1="(orvix sandbox) \\w\\$ ")
            # Ctrl-C belongs to the shell and its commands meanwhile.
            old = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                subprocess.run(["bash", "--norc", "-i"], env=env)
            finally:
                signal.signal(signal.SIGINT, old)
        else:
            self.say("Ctrl-C ends the sandbox.")
            try:
                while sb.daemon.proc.poll() is None:
                    time.sleep(1)
            except KeyboardInterrupt:
                self.say()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--cloudctl", required=True)
    ap.add_argument("--interactive", action="store_true")
    ap.add_argument("--at-rest", type=float, default=0,
                    help="watch the online daemon at rest this long, then report and end")
    args = ap.parse_args()
    os.environ["ORVIX_BIN"] = os.path.abspath(args.bin)  # the sandbox's daemon
    cloudctl = os.path.abspath(args.cloudctl)

    # SIGTERM ends the demo like Ctrl-C, with the same clean-up.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    netns.ensure()
    demo = Demo(cloudctl, color=sys.stdout.isatty())
    rc = 1
    try:
        if args.at_rest <= 0:
            demo.say(demo._style("1", "orvix-proxy demo") + ": a school's proxy between the "
                     "cloud and the school's server, in a private sandbox")
            demo.say("(broker with TLS, load balancer, simulated cloud and local server; the "
                     "cloud's side is orvix-cloudctl)")
            print("[demo] starting the sandbox ... ", end="", flush=True)
        started = time.monotonic()
        demo.start()
        if args.at_rest <= 0:
            demo.say("done (%.1f s)" % (time.monotonic() - started))
        if args.at_rest > 0:
            demo.sb.wait_online()
            print(at_rest_report(demo.sb.daemon.proc.pid, args.at_rest), flush=True)
            return 0
        ok = demo.walk()
        rc = 0 if ok else 1
        demo.say()
        demo.say("All steps passed." if ok else "Some steps failed (see above).")
        if args.interactive:
            demo.interactive()
    except KeyboardInterrupt:
        print("\n[demo] stopped (Ctrl-C); cleaning up", flush=True)
        demo.interrupted = True
        rc = 130
    finally:
        # Clean-up must finish: a second Ctrl-C does not cut it short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        demo.stop()
    return rc


if __name__ == "__main__":
    sys.exit(main())
