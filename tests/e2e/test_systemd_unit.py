#!/usr/bin/python3
"""The installed unit under the real service manager: the package is installed with dpkg on
a throw-away root (sandbox/rootfs.py), which then boots with systemd as its PID 1 in
namespaces of its own (sandbox/machine.py). The unit is the package's, enabled by its
maintainer scripts; a drop-in only shortens the watchdog interval (90 s in the unit) and
sends the daemon's standard error to a file, as there is no journal.

Start-up waits for the local server without a start timeout, readiness comes from the
daemon, the watchdog is fed while it runs, and a daemon that stops turning is ended by
the watchdog and started again. The self-upgrade runs the real apt-get inside the
hardened unit, and systemd starts the new version after the daemon's status 2.

Skipped where systemd or a writable cgroup v2 hierarchy is missing, except in CI (CI set),
where that is a failure. The package is the session's `deb` (conftest.py).
Runs inside its own network and mount namespace (sandbox/netns.py).
"""

import os
import signal

import pytest

import logcheck
import machine
import rootfs
import upgrade
from daemon import wait_for
from local_link import LocalServer
from test_package import deb_field, install, installed_version, repack  # noqa: F401

pytestmark = pytest.mark.skipif(not machine.available(),
                                reason="needs systemd and a writable cgroup v2 hierarchy")
CI_MUST_RUN = True  # CI has both: a skip there fails (sandbox/ci_must_run.py)

UNIT = "orvix-proxy.service"
LOG = "/run/orvix-proxy.log"
WATCHDOG_SEC = 3
RESTART_SEC = 5  # the unit's


def prepare(root):
    """The drop-in of every test here."""
    dropin = root.path("/etc/systemd/system/%s.d/test.conf" % UNIT)
    os.makedirs(os.path.dirname(dropin), exist_ok=True)
    with open(dropin, "w") as f:
        f.write("[Service]\nWatchdogSec=%ds\nStandardError=append:%s\nLimitCORE=0\n" %
                (WATCHDOG_SEC, LOG))


def read_log(root):
    try:
        with open(root.path(LOG), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class UnitRun:
    """The installed unit in a machine booted from `root`, read like daemon.Daemon."""

    def __init__(self, root):
        self.root = root
        self.machine = machine.Machine(root)

    @property
    def lines(self):
        return read_log(self.root).splitlines()

    def has(self, text):
        return text in read_log(self.root)

    def wait_line(self, text, timeout=60.0):
        wait_for(lambda: self.has(text), timeout, repr(text))

    def show(self, prop):
        return self.machine.show(UNIT, prop)

    def stop(self):
        self.machine.stop()
        logcheck.check(self.lines, "daemon under systemd")


def test_unit_waits_for_start_up_feeds_watchdog_and_restarts_a_stuck_daemon(tmp_path, deb):
    root = rootfs.Root(tmp_path)
    install(root, deb)
    prepare(root)
    m = machine.Machine(root)
    local = None

    def log():
        return read_log(root)

    def state():
        return m.show(UNIT, "ActiveState"), m.show(UNIT, "SubState")

    try:
        # Booted: the enabled unit is started, and stays starting while the local server
        # is not there (no start timeout ends it).
        wait_for(lambda: "init websocket client failed" in log(), 30, "the daemon waiting")
        assert state() == ("activating", "start")
        assert m.show(UNIT, "NotifyAccess") == "main"

        # Ready once the local server accepts the link.
        local = LocalServer()
        wait_for(lambda: state() == ("active", "running"), 60, "the unit active")
        first = m.show(UNIT, "MainPID")
        assert m.run(["cat", "/run/orvix_proxy.pid"]).stdout == first

        # Fed: the last feed's time moves on, round after round, and nothing restarts.
        seen = set()

        def fed(n):
            seen.add(m.show(UNIT, "WatchdogTimestampMonotonic"))
            return len(seen) >= n
        wait_for(lambda: fed(4), 5 * WATCHDOG_SEC, "watchdog feeds")
        assert m.show(UNIT, "NRestarts") == "0"
        assert state() == ("active", "running")

        # The daemon stops turning: after one interval without a feed the manager ends it
        # and, after the unit's restart delay, starts a new one.
        host_pid = m.host_pid(int(first))
        assert host_pid
        with open("/proc/%d/status" % host_pid) as f:
            assert "NoNewPrivs:\t1" in f.read()  # the unit's hardening is in force
        os.kill(host_pid, signal.SIGSTOP)
        wait_for(lambda: (m.show(UNIT, "Result"), m.show(UNIT, "SubState")) ==
                 ("watchdog", "auto-restart"), 4 * WATCHDOG_SEC, "the watchdog running out")
        wait_for(lambda: m.show(UNIT, "NRestarts") == "1", RESTART_SEC + 30, "a restart")
        wait_for(lambda: state() == ("active", "running"), 60, "the new daemon active")
        assert m.show(UNIT, "MainPID") != first
        assert log().count("proxy version:") == 2
    finally:
        if local:
            local.stop()
        m.stop()
    logcheck.check(log().splitlines(), "daemon under systemd")


def test_self_upgrade_under_the_hardened_unit(tmp_path, deb, monkeypatch):
    """The cloud's upgrade command: apt-get update and install run inside the unit (its
    hardening included), the daemon ends with status 2, and systemd starts the new version,
    which comes online again."""
    root = rootfs.Root(tmp_path, private_tmp=False)
    install(root, deb)
    prepare(root)
    new = deb_field(deb, "Version") + "+up1"
    root.local_repo([repack(deb, new, str(tmp_path))])

    with upgrade.online_in(root, lambda root, env: UnitRun(root), "unit-upgrade-e2e-",
                           monkeypatch) as up:
        run = up.daemon
        up.request()
        # Ended on purpose with status 2; restarted after the unit's delay.
        wait_for(lambda: (run.show("Result"), run.show("ExecMainStatus")) == ("exit-code", "2"),
                 RESTART_SEC, "the daemon's status 2")
        wait_for(lambda: run.show("NRestarts") == "1", RESTART_SEC + 30, "a restart")
        assert installed_version(root) == new + " install ok installed"
        up.wait_back_online()
        wait_for(lambda: run.show("ActiveState") == "active", 60, "the new daemon active")
