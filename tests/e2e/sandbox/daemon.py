#!/usr/bin/python3
"""The daemon under test as a child process, for end-to-end tests. Every wait is bounded
(60 s unless told): a step takes well under a second normally.

    import daemon
    d = daemon.Daemon("-config_file", path)   # starts daemon.BIN; standard error collected
    d = daemon.Daemon(..., env={...})          # with that environment instead of ours
    d.wait_line("text", timeout=60)             # waits (bounded) for a line containing text
    d.has("text"); d.lines                      # what it has written so far
    d.stop()                                    # SIGTERM, then waits for the end; checks it
    d.stop(status=2)                            # it has ended by itself, with status 2
    daemon.wait_for(cond, timeout, what)        # polls cond until it is true, bounded; fails
                                                # at once when a started daemon has ended
                                                # with a sanitizer report
    daemon.Lines(stream)                        # collects another child's output lines

BIN is $ORVIX_BIN, or the Release build's binary. $ORVIX_E2E_WAIT_SCALE (a number, default 1)
stretches every bound of wait_for and of the stop: a sanitizer build of the daemon runs
several times slower, and the bounds are there to end a stuck test, not to time one.

A stop is checked (AssertionError): the daemon must still run and end by our SIGTERM (or,
with `status`, have ended by itself with that status), and its standard error must hold no
sanitizer report and no secret in clear (sandbox/logcheck.py). The secrets of the
configuration file it is given are learnt at its start.
"""

import os
import signal
import subprocess
import threading
import weakref

import logcheck
import netns
import waits
from waits import wait_for  # noqa: F401 (also for the tests: from daemon import wait_for)

_HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("ORVIX_BIN") or os.path.join(_HERE, "..", "..", "..", "build", "proxy",
                                                   "orvix-proxy")
PID_FILE = "/var/run/orvix_proxy.pid"
WAIT_SCALE = waits.WAIT_SCALE

# Daemons started and not yet seen to end: a sanitizer build stops at its first finding, and
# a wait on anything the daemon would have done then fails with the report at once.
_watched = weakref.WeakSet()
_watched_lock = threading.Lock()


def _check_watched():
    with _watched_lock:
        daemons = list(_watched)
    for d in daemons:
        d._check_ended()


waits.add_check(_check_watched)

class Lines:
    """Lines of a child's output, collected by a thread."""

    def __init__(self, stream):
        self._lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self._lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self._lock:
            return list(self._lines)

    def join(self, timeout):
        self._thread.join(timeout)


class Daemon:
    """The daemon with the given arguments, its standard error collected line by line."""

    def __init__(self, *args, env=None):
        if "-config_file" in args[:-1]:
            logcheck.add_config_secrets(args[args.index("-config_file") + 1])
        self._stopped = False
        self.proc = subprocess.Popen([BIN] + list(args), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=env,
                                     # a logged request body may hold any bytes
                                     errors="backslashreplace",
                                     preexec_fn=netns.die_with_parent)
        self._err = Lines(self.proc.stderr)
        with _watched_lock:
            _watched.add(self)

    @property
    def lines(self):
        return self._err.snapshot()

    def has(self, text):
        return any(text in l for l in self.lines)

    def wait_line(self, text, timeout=60.0):
        return wait_for(lambda: self.has(text), timeout, "daemon line " + repr(text))

    def _check_ended(self):
        """AssertionError when the daemon has ended with a sanitizer report in its log."""
        if self.proc.poll() is None:
            return
        with _watched_lock:
            _watched.discard(self)
        self._err.join(5)
        reports = logcheck.sanitizer_reports(self.lines)
        assert not reports, "daemon: ended with a sanitizer report in its log:\n%s" % "\n".join(
            reports[:20])

    def stop(self, status=None):
        """Ends the daemon and checks how it ended (see above); a second call only returns."""
        if self._stopped:
            return
        self._stopped = True
        with _watched_lock:
            _watched.discard(self)
        ended = self.proc.poll()
        if ended is None:
            waits.end_child(self.proc, signal.SIGTERM, 10)
        self._err.join(5)
        logcheck.check(self.lines, "daemon")
        if status is None:
            assert ended is None, "the daemon had ended before it was stopped, status %d" % ended
            assert self.proc.returncode == -signal.SIGTERM, \
                "the daemon did not end by SIGTERM: status %d" % self.proc.returncode
        else:
            assert ended == status, "the daemon's end: status %r, not %d" % (ended, status)
