#!/usr/bin/python3
"""The one bounded wait of the end-to-end tests and their sandbox.

    from waits import wait_for
    v = wait_for(cond, timeout, "what is awaited")   # cond()'s first true value
    with self._cv:                                     # a threading.Condition signalled on news
        m = wait_for(lambda: ..., timeout, "...", cv=self._cv, error=TimeoutError)

Never a fixed sleep: the condition is re-checked until it holds or `timeout` seconds have
passed, then `error` ("timed out waiting for <what>") is raised. `what` may be a function,
called only then, for a message that shows the state at the end.
"""

import time


def wait_for(cond, timeout=60.0, what="condition", cv=None, error=AssertionError):
    """cond()'s first true value; `error` after `timeout` seconds. With `cv` (a
    threading.Condition the caller holds) the pauses between checks wait on it, so that a
    notification ends them early; otherwise cond() is re-checked every 50 ms."""
    deadline = time.monotonic() + timeout
    while True:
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
