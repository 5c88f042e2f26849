#!/usr/bin/python3
"""The one bounded wait of the end-to-end tests and their sandbox.

    from waits import wait_for
    v = wait_for(cond, timeout, "what is awaited")   # cond()'s first true value
    with self._cv:                                     # a threading.Condition signalled on news
        m = wait_for(lambda: ..., timeout, "...", cv=self._cv, error=TimeoutError)

Never a fixed sleep: the condition is re-checked until it holds or `timeout` seconds have
passed, then `error` ("timed out waiting for <what>") is raised. `what` may be a function,
called only then, for a message that shows the state at the end.

$ORVIX_E2E_WAIT_SCALE (a number, default 1) stretches every bound: a sanitizer build of the
daemon runs several times slower. Checks added with add_check() run at every round of every
wait (daemon.py: a started daemon that has ended with a sanitizer report fails the wait at
once, with the report, instead of letting it run out its bound).
"""

import os
import signal
import subprocess
import time

WAIT_SCALE = float(os.environ.get("ORVIX_E2E_WAIT_SCALE") or 1)
_checks = []


def add_check(check):
    """check() runs at every round of every wait; it raises to end the wait."""
    _checks.append(check)


def wait_for(cond, timeout=60.0, what="condition", cv=None, error=AssertionError):
    """cond()'s first true value; `error` after `timeout` seconds. With `cv` (a
    threading.Condition the caller holds) the pauses between checks wait on it, so that a
    notification ends them early; otherwise cond() is re-checked every 50 ms."""
    deadline = time.monotonic() + timeout * WAIT_SCALE
    while True:
        for check in _checks:
            check()
        v = cond()
        if v:
            return v
        left = deadline - time.monotonic()
        if left <= 0:
            raise error("timed out waiting for " + (what() if callable(what) else what))
        if cv is not None:
            cv.wait(min(left, 0.5))
        else:
            time.sleep(min(left, 0.05))


def end_child(proc, sig=signal.SIGTERM, timeout=10.0):
    """Ends a child process still running: `sig`, then up to `timeout` seconds (scaled) for
    it to end, then SIGKILL. True when it ended by itself within the bound."""
    if proc.poll() is not None:
        return True
    proc.send_signal(sig)
    try:
        proc.wait(timeout * WAIT_SCALE)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False
