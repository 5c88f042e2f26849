#!/usr/bin/python3
"""systemd as PID 1 of a small machine of its own, for testing the installed unit under
the real service manager: a rootfs.Root booted in its own PID, mount and cgroup namespace
(the network namespace is the test's own).

    root = rootfs.Root(tmp_path)                 # the package installed into it first
    m = machine.Machine(root)                    # boots; the unit starts if it is enabled
    m.show("orvix-proxy.service", "ActiveState") # a property, as systemctl shows it
    m.systemctl("restart", "orvix-proxy.service")
    m.stop()                                     # everything in it is killed

The machine has only the units its packages install plus empty stand-ins for the targets
a service depends on by default (the host's own units are hidden), so booting starts
nothing but what the test installed. Its cgroup tree is a cgroup v2 child of the host's
unified hierarchy made for the machine and removed at stop(); no v1 hierarchy (memory,
pids, ...) is mounted inside, so the machine never moves anything out of the cgroups
the host put the test in. What systemd logs goes to <root>/run/machine-console.

available() tells whether this host can do it: systemd installed, and a writable cgroup
v2 hierarchy (mounted on its own, hybrid, or as the whole of /sys/fs/cgroup).
"""

import os
import shutil
import signal
import subprocess
import time

from daemon import wait_for

SYSTEMD = "/lib/systemd/systemd"
STUB_TARGETS = ("sysinit.target", "basic.target", "shutdown.target", "network.target",
                "network-online.target", "multi-user.target", "sockets.target",
                "timers.target", "paths.target", "local-fs.target", "swap.target",
                "emergency.target", "rescue.target", "default.target")


def _unified():
    """The host's cgroup v2 hierarchy, or None."""
    for line in open("/proc/self/mounts"):
        dev, path, fstype = line.split()[:3]
        if fstype == "cgroup2":
            return path
    return None


def _own_cgroup_v2():
    for line in open("/proc/self/cgroup"):
        if line.startswith("0::"):
            return line.strip()[3:]
    return "/"


def available():
    uni = _unified()
    return os.access(SYSTEMD, os.X_OK) and uni is not None and os.access(uni, os.W_OK)


class Machine:
    def __init__(self, root, timeout=30.0):
        self.root = root
        self.pid1 = None
        self._proc = None
        self._hide_host_units()
        uni = _unified()
        self.cgroup = os.path.join(uni + _own_cgroup_v2(), "orvix-machine-%d-%d" %
                                   (os.getpid(), int(time.monotonic() * 1000)))
        os.mkdir(self.cgroup)
        console = root.path("/run/machine-console")
        open(console, "w").close()
        r = root.root
        boot = ("echo $$ > {cg}/cgroup.procs && exec unshare --cgroup --pid --mount --fork "
                "--kill-child --propagation private sh -c '"
                "mount -t sysfs sysfs {r}/sys && mount -t cgroup2 cgroup2 {r}/sys/fs/cgroup && "
                "mount --bind {r}/run/machine-console {r}/dev/console && "
                "exec chroot {r} sh -c \"mount -t proc proc /proc && "
                "exec {sd} --system --unit=multi-user.target --log-target=console "
                "--show-status=no\" < /dev/null > {r}/run/machine-console 2>&1'").format(
                    cg=self.cgroup, r=r, sd=SYSTEMD)
        import netns
        self._proc = subprocess.Popen(["sh", "-c", boot], preexec_fn=netns.die_with_parent)
        # The machine's PID 1 as the host sees it: the child of unshare.
        self.pid1 = wait_for(self._find_pid1, timeout, "the machine's PID 1")
        def up():
            self.last = self.systemctl("is-system-running")
            return self.last.stdout.strip() in ("initializing", "starting", "running", "degraded")
        wait_for(up, timeout, "the machine's systemd up")

    def _hide_host_units(self):
        """Leaves only what packages installed into the root since it was made, plus the
        stand-in targets, in the unit folder."""
        units = self.root.path("/lib/systemd/system")
        ours = {}
        for name in os.listdir(units):
            p = os.path.join(units, name)
            if name.startswith("orvix-") and os.path.isfile(p):
                ours[name] = open(p).read()
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", units], check=True)
        # No units made from the host's init scripts either.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs",
                        self.root.path("/lib/systemd/system-generators")], check=True)
        for name, text in ours.items():
            with open(os.path.join(units, name), "w") as f:
                f.write(text)
        for t in STUB_TARGETS:
            with open(os.path.join(units, t), "w") as f:
                f.write("[Unit]\nDescription=%s (stand-in)\n" % t)
        # The host's enablement links would name units that are not there.
        wants = self.root.path("/etc/systemd/system")
        keep = {}
        for dirpath, _, files in os.walk(wants):
            for f in files:
                p = os.path.join(dirpath, f)
                if "orvix" in os.path.relpath(p, wants):
                    keep[os.path.relpath(p, wants)] = (os.path.islink(p) and os.readlink(p),
                                                       None if os.path.islink(p) else
                                                       open(p).read())
        shutil.rmtree(wants)
        os.makedirs(wants)
        for rel, (link, text) in keep.items():
            p = os.path.join(wants, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            if link:
                os.symlink(link, p)
            else:
                with open(p, "w") as f:
                    f.write(text)

    def _find_pid1(self):
        try:
            with open("/proc/%d/task/%d/children" % (self._proc.pid, self._proc.pid)) as f:
                kids = f.read().split()
        except OSError:
            return None
        if not kids:
            return None
        try:
            with open("/proc/%s/comm" % kids[0]) as f:
                if f.read().strip() != "systemd":
                    return None
        except OSError:
            return None
        return int(kids[0])

    def run(self, cmd, timeout=30):
        """`cmd` inside the machine (its mount and PID namespace, its root)."""
        return subprocess.run(["nsenter", "-t", str(self.pid1), "-m", "-p", "-r", "-w"] +
                              list(cmd), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def systemctl(self, *args):
        return self.run(["systemctl", "--no-pager"] + list(args))

    def show(self, unit, prop):
        return self.systemctl("show", "-P", prop, unit).stdout.strip()

    def host_pid(self, pid):
        """The host's PID of the machine's process `pid` (as the machine sees it)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/status" % entry) as f:
                    for line in f:
                        if line.startswith("NSpid:"):
                            ids = line.split()[1:]
                            if len(ids) >= 2 and ids[-1] == str(pid) and \
                                    self._in_machine(int(entry)):
                                return int(entry)
            except OSError:
                continue
        return None

    def _in_machine(self, pid):
        try:
            return os.readlink("/proc/%d/ns/pid" % pid) == \
                os.readlink("/proc/%d/ns/pid" % self.pid1)
        except OSError:
            return False

    def console(self):
        with open(self.root.path("/run/machine-console"), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.pid1:
            try:
                os.kill(self.pid1, signal.SIGKILL)  # ends the whole PID namespace
            except ProcessLookupError:
                pass
        if self._proc:
            self._proc.wait(10)
        # Its cgroup tree, leaves first, once the kernel has let go of the processes.
        def removed():
            for dirpath, _, _ in os.walk(self.cgroup, topdown=False):
                try:
                    os.rmdir(dirpath)
                except OSError:
                    return False
            return True
        wait_for(removed, 10, "the machine's cgroups removed")
