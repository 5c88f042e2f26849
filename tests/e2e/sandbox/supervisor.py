#!/usr/bin/python3
"""A small service supervisor for tests where systemd is not PID 1: runs a command, and
whenever it ends records its exit status and starts it again after `delay` seconds, like
the unit's Restart=always. Standard error of every run is collected, in order.

    s = Supervisor(["chroot", root, "/usr/sbin/orvix-proxy", "-config_file", path])
    s.wait_line("text"); s.lines; s.has("text")   # over all runs
    s.exits                                       # exit statuses of the ended runs
    s.runs                                        # how many runs were started
    s.stop()                                      # no more restarts; SIGTERM to the current run

Its interface is that of daemon.Daemon, so online.Sandbox can run the daemon through it. Its
stop is checked like the daemon's: the current run must still run and end by our SIGTERM,
and no run's standard error may hold a sanitizer report or a secret (sandbox/logcheck.py).
"""

import signal
import subprocess
import threading

import logcheck
import netns
from daemon import Lines, wait_for
from waits import end_child


class Supervisor:
    def __init__(self, cmd, delay=0.5, env=None):
        self._cmd = list(cmd)
        self._delay = delay
        self._env = env
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._outputs = []  # one Lines per run
        self.exits = []
        self.proc = None
        self._start()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _start(self):
        p = subprocess.Popen(self._cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=self._env,
                             preexec_fn=netns.die_with_parent)
        with self._lock:
            self.proc = p
            self._outputs.append(Lines(p.stderr))

    def _loop(self):
        while True:
            with self._lock:
                p = self.proc
            status = p.wait()
            with self._lock:
                self.exits.append(status)
            if self._stopping.wait(self._delay):
                return
            self._start()

    @property
    def runs(self):
        with self._lock:
            return len(self._outputs)

    @property
    def lines(self):
        with self._lock:
            outs = list(self._outputs)
        return [l for o in outs for l in o.snapshot()]

    def has(self, text):
        return any(text in l for l in self.lines)

    def wait_line(self, text, timeout=60.0):
        return wait_for(lambda: self.has(text), timeout, "supervised line " + repr(text))

    def stop(self):
        self._stopping.set()
        with self._lock:
            p = self.proc
        ended = p.poll()
        if ended is None:
            end_child(p, signal.SIGTERM, 10)
        self._thread.join(10)
        with self._lock:
            outs = list(self._outputs)
        for o in outs:
            o.join(5)
        logcheck.check(self.lines, "supervised daemon")
        assert ended is None, "the supervised daemon had ended before it was stopped, status %d" % ended
        assert p.returncode == -signal.SIGTERM, \
            "the supervised daemon did not end by SIGTERM: status %d" % p.returncode
