#!/usr/bin/python3
"""The Debian package: installed with dpkg on a throw-away copy of this machine's root
(sandbox/rootfs.py), upgraded with exactly the self-upgrade's `apt-get install orvix-proxy`
(empty input, no options) from a local file repository, purged, and checked by lintian.

The package is the session's `deb` (conftest.py: $ORVIX_DEB, or built once per run with
scripts/build-deb.sh, sandbox/package.py). A second version for the upgrade is the same
package repacked under a higher version.

Runs inside its own network and mount namespace (sandbox/netns.py).
"""

import os
import shutil
import socket
import stat
import subprocess

import pytest

import rootfs
from local_link import LocalServer

HERE = os.path.dirname(os.path.abspath(__file__))

REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
CONFIG = "/etc/orvix/orvixProxy.yaml"
UNIT = "/lib/systemd/system/orvix-proxy.service"


def deb_field(path, field):
    return subprocess.run(["dpkg-deb", "-f", path, field], capture_output=True, text=True,
                          check=True).stdout.strip()


def repack(src, version, out_dir):
    """`src` under another version."""
    tree = os.path.join(out_dir, "tree-" + version)
    subprocess.run(["dpkg-deb", "-R", src, tree], check=True)
    ctl = os.path.join(tree, "DEBIAN", "control")
    with open(ctl) as f:
        lines = [("Version: %s\n" % version) if l.startswith("Version:") else l for l in f]
    with open(ctl, "w") as f:
        f.writelines(lines)
    out = os.path.join(out_dir, "orvix-proxy_%s.deb" % version)
    subprocess.run(["dpkg-deb", "-Zxz", "-b", tree, out], check=True, capture_output=True)
    shutil.rmtree(tree)
    return out


def installed_version(root):
    r = root.run(["dpkg-query", "-W", "-f=${Version} ${Status}", "orvix-proxy"])
    return r.stdout.strip()


def install(root, deb_path):
    root.put("/pkg/" + os.path.basename(deb_path), deb_path)
    r = root.run(["dpkg", "-i", "/pkg/" + os.path.basename(deb_path)])
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def test_install_creates_binary_unit_and_private_config(tmp_path, deb):
    root = rootfs.Root(tmp_path)
    install(root, deb)
    assert installed_version(root) == deb_field(deb, "Version") + " install ok installed"
    assert os.access(root.path("/usr/sbin/orvix-proxy"), os.X_OK)
    # Enabled at boot.
    assert os.path.islink(root.path("/etc/systemd/system/multi-user.target.wants/"
                                    "orvix-proxy.service"))
    # The configuration: the default, root only (it will hold the broker password), and
    # not a conffile (no upgrade may stop at a question about it).
    st = os.stat(root.path(CONFIG))
    assert stat.S_IMODE(st.st_mode) == 0o600
    with open(root.path(CONFIG)) as f, open(root.path("/usr/share/orvix-proxy/orvixProxy.yaml")) as d:
        assert f.read() == d.read()
    r = root.run(["dpkg-query", "-W", "-f=${Conffiles}", "orvix-proxy"])
    assert r.stdout.strip() == ""

    unit = open(root.path(UNIT)).read()
    for line in ("Type=notify", "Restart=always", "TimeoutStartSec=infinity", "WatchdogSec="):
        assert line in unit
    if shutil.which("systemd-analyze"):
        r = root.run(["systemd-analyze", "verify", UNIT])
        assert "orvix-proxy.service" not in r.stderr, r.stderr


def test_docs_hold_the_tested_alert_rules(tmp_path, deb):
    """The example alert rules among the package's docs are the tree's, which
    test_alert_rules.py checks with promtool and against the daemon's metrics."""
    subprocess.run(["dpkg-deb", "-x", deb, str(tmp_path)], check=True)
    doc = tmp_path / "usr" / "share" / "doc" / "orvix-proxy" / "orvix-proxy-alerts.yml"
    with open(os.path.join(REPO, "docs", "orvix-proxy-alerts.yml")) as f:
        assert doc.read_text() == f.read()


def test_installed_daemon_starts_with_the_units_command(tmp_path, deb):
    """ExecStart of the installed unit, with a socket standing in for systemd: READY=1 once
    the local server is there."""
    root = rootfs.Root(tmp_path)
    install(root, deb)
    exec_start = next(l for l in open(root.path(UNIT)) if l.startswith("ExecStart="))
    cmd = exec_start.strip()[len("ExecStart="):].split()
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(root.path("/run/notify"))
    notify.settimeout(30)
    local = LocalServer()
    env = dict(os.environ, NOTIFY_SOCKET="/run/notify", WATCHDOG_USEC="2000000")
    d = root.popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert notify.recv(64) == b"READY=1"
        assert notify.recv(64) == b"WATCHDOG=1"
        assert open(root.path("/run/orvix_proxy.pid")).read() == str(d.pid)
    finally:
        d.terminate()
        d.wait(10)
        local.stop()
        notify.close()


def test_upgrade_by_apt_get_is_silent_and_keeps_settings(tmp_path, deb):
    root = rootfs.Root(tmp_path)
    install(root, deb)
    # The operator's settings, as the daemon writes them back.
    mine = open(root.path(CONFIG)).read().replace('broker_password: ""',
                                                  "broker_password: operator-secret")
    mine = mine.replace("log_level: info", "log_level: debug")
    with open(root.path(CONFIG), "w") as f:
        f.write(mine)
    newer = repack(deb, deb_field(deb, "Version") + "+up1", str(tmp_path))
    root.local_repo([newer])
    env = {k: v for k, v in os.environ.items() if k != "DEBIAN_FRONTEND"}
    r = root.run(["apt-get", "update"], env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    # Exactly what the daemon runs: no options, empty standard input.
    r = root.run(["apt-get", "install", "orvix-proxy"], env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "already the newest version" not in r.stdout
    assert installed_version(root) == deb_field(newer, "Version") + " install ok installed"
    assert open(root.path(CONFIG)).read() == mine
    assert stat.S_IMODE(os.stat(root.path(CONFIG)).st_mode) == 0o600
    # And once more: nothing newer, as the daemon's check expects.
    r = root.run(["apt-get", "install", "orvix-proxy"], env=env)
    assert r.returncode == 0
    assert "already the newest version" in r.stdout


def test_purge_removes_config_but_not_the_operators_ca(tmp_path, deb):
    root = rootfs.Root(tmp_path)
    install(root, deb)
    with open(root.path("/etc/orvix/broker-ca.pem"), "w") as f:
        f.write("operator's CA\n")
    r = root.run(["dpkg", "--purge", "orvix-proxy"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists(root.path(CONFIG))
    assert not os.path.exists(root.path("/usr/sbin/orvix-proxy"))
    assert os.path.exists(root.path("/etc/orvix/broker-ca.pem"))


@pytest.mark.skipif(not shutil.which("lintian"), reason="lintian not installed")
def test_lintian_reports_no_errors(deb):
    r = subprocess.run(["lintian", "--allow-root", "--tag-display-limit", "0", deb],
                       capture_output=True, text=True, timeout=600)
    errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
    assert not errors, r.stdout
