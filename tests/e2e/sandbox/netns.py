#!/usr/bin/python3
"""Private network and mount namespace for tests that bind fixed ports or paths.

Inside the namespace only the loopback interface exists (and is up), /run is a private
tmpfs (so the daemon's fixed pid file /var/run/orvix_proxy.pid and fixed ports such as
1884 or 18086 never meet another test's), and a test CA can be added to the system's
trusted bundle without touching the host.

Command line:
    netns.py [--ca CA.pem]... -- COMMAND [ARG...]
        Runs COMMAND inside a fresh namespace (lo up, tmpfs on /run, each CA appended to
        /etc/ssl/certs/ca-certificates.crt by a bind mount). Exit status is COMMAND's.

From Python (a script such as the demo; the end-to-end test modules are moved in by
tests/e2e/conftest.py before they are imported):
    import netns
    netns.ensure()          # at import time: moves the running process into a fresh
                            # namespace (unshare(2), no re-exec: pytest's output stays
                            # where it was) unless it already runs in one
    netns.inside()          # True inside a namespace made by this module
    netns.die_with_parent   # a Popen preexec_fn: the child gets SIGKILL when the test
                            # process ends, so nothing outlives the namespace's owner
    netns.trust_ca(path)    # inside only: adds the PEM file at `path` to the trusted
                            # bundle (system bundle + CA, bind-mounted over the bundle)

Needs root (or user namespaces) and util-linux `unshare`, iproute2 `ip`, `mount`.
Every process started inside dies with the namespace (`--kill-child`).
"""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile

_ENV_INSIDE = "ORVIX_NETNS_OUTER"  # holds the outer network namespace's id once inside
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
_HERE = os.path.dirname(os.path.abspath(__file__))


def _netns_id():
    return os.readlink("/proc/self/ns/net")


def inside():
    """True when this process runs in a namespace made by this module."""
    outer = os.environ.get(_ENV_INSIDE)
    return bool(outer) and outer != _netns_id()


def _setup_inside(cas):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run"], check=True)
    for ca in cas:
        trust_ca(ca)


def trust_ca(path):
    """Adds the CA certificate(s) in `path` to the trusted bundle of this namespace."""
    if not inside():
        raise RuntimeError("trust_ca outside a private namespace would change the host")
    with open(SYSTEM_BUNDLE, "rb") as f:
        bundle = f.read()
    with open(path, "rb") as f:
        extra = f.read()
    # The new bundle lives on the private /run, so it goes away with the namespace.
    fd, merged = tempfile.mkstemp(prefix="ca-bundle-", suffix=".crt", dir="/run")
    with os.fdopen(fd, "wb") as f:
        f.write(bundle)
        if not bundle.endswith(b"\n"):
            f.write(b"\n")
        f.write(extra)
    os.chmod(merged, 0o644)
    subprocess.run(["mount", "--bind", merged, SYSTEM_BUNDLE], check=True)


def _unshare_prefix():
    return ["unshare", "--net", "--mount", "--fork", "--kill-child", "--propagation", "private"]


_CLONE_NEWNS = 0x00020000
_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """Popen preexec_fn: SIGKILL to the child when its parent ends."""
    _libc().prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def ensure(cas=()):
    """Moves the running process into a fresh network and mount namespace (lo up, private
    tmpfs on /run, the given CAs trusted), unless it already runs in one."""
    if inside():
        return
    outer = _netns_id()
    if _libc().unshare(_CLONE_NEWNET | _CLONE_NEWNS) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "unshare: " + os.strerror(err))
    os.environ[_ENV_INSIDE] = outer
    # Mounts made from now on must not propagate back to the host: private first.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    _setup_inside(cas)


def run(cmd, cas=(), **kwargs):
    """Runs `cmd` (a list) inside a fresh namespace and returns its CompletedProcess."""
    env = dict(kwargs.pop("env", None) or os.environ)
    env[_ENV_INSIDE] = _netns_id()
    argv = [sys.executable, os.path.abspath(__file__)]
    for ca in cas:
        argv += ["--ca", ca]
    return subprocess.run(_unshare_prefix() + argv + ["--"] + list(cmd), env=env, **kwargs)


def main(argv):
    cas = []
    i = 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] == "--ca" and i + 1 < len(argv):
            cas.append(argv[i + 1])
            i += 2
        else:
            sys.stderr.write("usage: netns.py [--ca CA.pem]... -- COMMAND [ARG...]\n")
            return 2
    cmd = argv[i + 1:]
    if not cmd:
        sys.stderr.write("usage: netns.py [--ca CA.pem]... -- COMMAND [ARG...]\n")
        return 2
    if not inside():
        env = dict(os.environ)
        env[_ENV_INSIDE] = _netns_id()
        args = [sys.executable, os.path.abspath(__file__)]
        for ca in cas:
            args += ["--ca", ca]
        os.execvpe(_unshare_prefix()[0], _unshare_prefix() + args + ["--"] + cmd, env)
    _setup_inside(cas)
    os.execvp(cmd[0], cmd)
    return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
