#!/usr/bin/python3
"""The self-upgrade for real: the packaged daemon, installed with dpkg on a throw-away root
(sandbox/rootfs.py), runs under a small supervisor loop (systemd is not PID 1 where the
tests run) with the unit's command line. A newer version of the package waits in a local
file repository, the root's only apt source. The cloud peer sends the upgrade command; the
daemon runs the real apt-get update and apt-get install orvix-proxy, ends with status 2, and
the supervisor starts the newly installed version, which comes online again. A second
command then finds the package current.

The package is the session's `deb` (conftest.py); the newer version is the
same package repacked under a higher version. Runs inside its own network and mount
namespace (sandbox/netns.py).
"""

import os

import online
import rootfs
import upgrade
from daemon import wait_for
from supervisor import Supervisor
from test_package import deb_field, install, installed_version, repack  # noqa: F401

CI_MUST_RUN = True  # a skip here fails in CI (sandbox/ci_must_run.py)


def supervised(root, env):
    """The installed daemon in `root` under a supervisor, with the unit's command line."""
    unit = open(root.path("/lib/systemd/system/orvix-proxy.service")).read()
    cmd = next(l for l in unit.splitlines() if l.startswith("ExecStart="))
    env = dict(env or os.environ)
    env["DEBIAN_FRONTEND"] = "noninteractive"  # as the unit sets it
    return Supervisor(["chroot", root.root] + cmd[len("ExecStart="):].split(), env=env)


def test_upgrade_command_installs_newer_version_and_supervisor_restarts_it(tmp_path, deb,
                                                                           monkeypatch):
    root = rootfs.Root(tmp_path, private_tmp=False)
    install(root, deb)
    # The packaged daemon must have the command: a missing log text fails, it is no reason to skip.
    assert b"recv get upgrade cmd now" in open(root.path("/usr/sbin/orvix-proxy"), "rb").read(), \
        "the packaged daemon has no self-upgrade command"
    old = deb_field(deb, "Version")
    new = old + "+up1"
    root.local_repo([repack(deb, new, str(tmp_path))])

    with upgrade.online_in(root, supervised, "self-upgrade-e2e-", monkeypatch) as up:
        sup = up.daemon
        up.request()
        wait_for(lambda: sup.exits, what="the daemon's end")
        assert sup.exits[0] == 2
        assert installed_version(root) == new + " install ok installed"
        # The supervisor started the new version: a second start-up, online again.
        up.wait_back_online()
        assert sup.runs == 2

        # Nothing newer now: the daemon says so and keeps running.
        up.sb.peer.request(online.UUID, upgrade.ID_UPGRADE, seq=2)
        sup.wait_line("is newest version :", timeout=upgrade.UPGRADE_WAIT)
        assert sup.exits == [2]
        assert sup.proc.poll() is None
