#!/usr/bin/python3
"""Runs tests/tools/mqtt_probe (one messaging client of the library) and talks to it.

    import probe
    p = probe.Probe(["--mode", "client", "--uuid", "u1", "--lb-id", "7",
                     "--broker", "tcps://localhost:1884", "--password", pw, "--ca", ca])
    p.wait_event(lambda e: e.get("event") == "state" and e["state"] == 2, timeout=15)
    r = p.command("sync s/o/u1/2 1 3 {}", "sync", timeout=10)   # -> result dict
    p.send("req s/o/u1/9 1 body")                               # no waiting
    p.wait_log(r"connect count:9, wait", timeout=80)            # a library log line
    p.states()                                                  # every state reported
    p.close()                                                   # quit, bounded wait, kill;
                                                                # checks the log (logcheck.py)

The binary is $ORVIX_BUILD_DIR/tests/tools/mqtt_probe (default: build/ of the repo).
Events and command results are the JSON lines of its standard output; log lines are its
standard error ("YYYY-MM-DD HH:MM:SS level message").
"""

import json
import os
import re
import subprocess
import threading

import logcheck
import netns
from waits import wait_for

_REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def binary():
    build = os.environ.get("ORVIX_BUILD_DIR") or os.path.join(_REPO, "build")
    return os.path.join(build, "tests", "tools", "mqtt_probe")


class Probe:
    def __init__(self, args, log_level="debug", env=None):
        if "--password" in args[:-1]:
            logcheck.add_secret(args[list(args).index("--password") + 1])
        cmd = [binary()] + list(args) + ["--log-level", log_level]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, preexec_fn=netns.die_with_parent)
        self._cv = threading.Condition(threading.RLock())
        self._events = []
        self._logs = []
        self._threads = [threading.Thread(target=self._read_out, daemon=True),
                         threading.Thread(target=self._read_err, daemon=True)]
        for t in self._threads:
            t.start()

    def _read_out(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            try:
                ev = json.loads(line)
            except ValueError:
                ev = {"event": "garbage", "line": line}
            with self._cv:
                self._events.append(ev)
                self._cv.notify_all()

    def _read_err(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cv:
                self._logs.append(line)
                self._cv.notify_all()

    # --- events -----------------------------------------------------------------------
    def events(self):
        with self._cv:
            return list(self._events)

    def states(self):
        return [e["state"] for e in self.events() if e.get("event") == "state"]

    def requests(self):
        return [e for e in self.events() if e.get("event") == "request"]

    def wait_event(self, pred, timeout=10.0, start=0):
        def found():
            e = next((e for e in self._events[start:] if pred(e)), None)
            if e is None and self.proc.poll() is not None and not self._pending_output():
                raise TimeoutError("probe ended; events: %r" % self._events[-20:])
            return e

        with self._cv:
            return wait_for(found, timeout,
                            lambda: "a probe event; events: %r" % self._events[-20:],
                            cv=self._cv, error=TimeoutError)

    def _pending_output(self):
        return any(t.is_alive() for t in self._threads)

    def wait_state(self, state, timeout=10.0, start=0):
        return self.wait_event(lambda e: e.get("event") == "state" and e["state"] == state, timeout, start)

    def event_count(self):
        with self._cv:
            return len(self._events)

    # --- commands ---------------------------------------------------------------------
    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def command(self, line, name=None, timeout=10.0):
        """Sends a command and returns its result (the next result line of that command)."""
        name = name or line.split(" ", 1)[0]
        start = self.event_count()
        self.send(line)
        return self.wait_event(lambda e: e.get("cmd") == name, timeout, start)

    # --- logs -------------------------------------------------------------------------
    def logs(self):
        with self._cv:
            return list(self._logs)

    def log_messages(self):
        """The log lines without their time stamp: "level message"."""
        return [l[20:] if re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", l) else l for l in self.logs()]

    def wait_log(self, pattern, timeout=10.0, start=0):
        rx = re.compile(pattern)

        def found():
            for i, l in enumerate(self._logs[start:], start):
                m = rx.search(l)
                if m:
                    return i, m
            return None

        with self._cv:
            return wait_for(found, timeout, lambda: "a probe log line matching %r; last lines:\n%s"
                            % (pattern, "\n".join(self._logs[-30:])), cv=self._cv,
                            error=TimeoutError)

    def log_count(self):
        with self._cv:
            return len(self._logs)

    # --- end --------------------------------------------------------------------------
    def close(self, timeout=30.0):
        """Quits (the probe disconnects if it has not) and waits; returns the exit status.
        AssertionError when its log holds a sanitizer report or a secret in clear."""
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise TimeoutError("probe did not end within %.0f s" % timeout)
        for t in self._threads:
            t.join(5)
        logcheck.check(self.logs(), "mqtt_probe")
        return self.proc.returncode
