#!/usr/bin/python3
"""The cloud's upgrade command to the installed package's daemon, whatever supervises it
(sandbox/supervisor.py's loop, or systemd in sandbox/machine.py): the whole daemon online in
the sandbox (online.py), with the daemon started by the test's supervisor in place of
daemon.Daemon, on the sandbox's configuration put at the unit's path of the root.

    def run(root, env): return Supervisor([...])   # has daemon.Daemon's interface
    with upgrade.online_in(root, run, "self-upgrade-e2e-", monkeypatch) as up:
        up.daemon                # what run() returned
        up.request()             # the upgrade command; returns once the daemon says it
                                 # restarts for the new version
        ...                      # the supervisor's own view of the end (status 2) and restart
        up.wait_back_online()    # a second start-up, online again
    # the sandbox has stopped; no apt-get update had failed
"""

import contextlib

import online
from daemon import wait_for

ID_UPGRADE = 15
CONFIG = "/etc/orvix/orvixProxy.yaml"
CA = "/etc/orvix/broker-ca.pem"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
RESTARTING = "upgrade sucess, restart now, out:"  # the daemon's own spelling
UPGRADE_WAIT = 180.0  # apt-get update and install in the root


def configure_root(root, src):
    """Puts the sandbox's configuration file `src` into `root` at the unit's path, with the
    CA it names and the namespace's trusted bundle (which trusts the load balancer)."""
    text = open(src).read()
    ca = next(l.split(":", 1)[1].strip() for l in text.splitlines()
              if l.strip().startswith("broker_ca_file:"))
    root.put(CA, ca)
    root.put(BUNDLE, BUNDLE)
    with open(root.path(CONFIG), "w") as f:
        f.write(text.replace(ca, CA))


class Upgrade:
    """The sandbox `sb` once online, before the upgrade command."""

    def __init__(self, sb):
        self.sb = sb
        self.daemon = sb.daemon
        sb.wait_online()
        self._online = len(sb.local.received_id(9))

    def request(self):
        self.sb.peer.request(online.UUID, ID_UPGRADE)
        self.daemon.wait_line(RESTARTING, timeout=UPGRADE_WAIT)

    def wait_back_online(self):
        """The daemon started a second time and is online again."""
        wait_for(lambda: sum("proxy version:" in l for l in self.daemon.lines) == 2,
                 what="the second start")
        self.sb.wait_online(self._online)  # the second start's report


@contextlib.contextmanager
def online_in(root, run, prefix, monkeypatch):
    """online.start(prefix) with the daemon `run(root, env)` (env: the environment the
    sandbox gives it, None for the test's own), once the sandbox's configuration is in
    `root`; yields an Upgrade once online. Stops the sandbox at the end, then checks that no
    apt-get update had failed."""
    def start(*args, **kwargs):
        configure_root(root, args[args.index("-config_file") + 1])
        return run(root, kwargs.get("env"))
    monkeypatch.setattr(online, "Daemon", start)
    sb = online.start(prefix)
    try:
        yield Upgrade(sb)
    finally:
        sb.stop()
    assert "apt-get update failed" not in "\n".join(sb.daemon.lines)
