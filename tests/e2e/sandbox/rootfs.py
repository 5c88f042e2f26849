#!/usr/bin/python3
"""A throw-away copy of this machine's root for package tests: an overlay whose lower
layer is / and whose upper layer is a tmpfs, with its own /proc, /dev, /run and (unless
private_tmp=False) /tmp.
Whatever dpkg and apt-get do in it is gone when the test's mount namespace ends; the
host's package database is never touched. Needs a mount namespace of the test's own
(netns.ensure()).

    root = rootfs.Root(tmp_path)
    root.run(["dpkg", "-i", "/pkg/orvix-proxy.deb"])   # chroot; CompletedProcess
    root.path("/etc/orvix/orvixProxy.yaml")            # host path of a file in the root
    root.put("/pkg/x.deb", host_file)                  # copies a file in
    root.local_repo([debs])                            # apt source: a local folder only
"""

import os
import shutil
import subprocess

import netns


def _mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


class Root:
    def __init__(self, tmp, private_tmp=True):
        if not netns.inside():
            raise RuntimeError("rootfs.Root needs the test's own mount namespace")
        base = os.path.join(str(tmp), "rootfs")
        os.makedirs(base)
        _mount("-t", "tmpfs", "tmpfs", base)
        for d in ("up", "work", "root"):
            os.mkdir(os.path.join(base, d))
        self.root = os.path.join(base, "root")
        _mount("-t", "overlay", "overlay", "-o",
               "lowerdir=/,upperdir=%s/up,workdir=%s/work" % (base, base), self.root)
        _mount("-t", "proc", "proc", self.path("/proc"))
        _mount("--rbind", "/dev", self.path("/dev"))
        _mount("-t", "tmpfs", "tmpfs", self.path("/run"))
        if private_tmp:
            _mount("-t", "tmpfs", "tmpfs", self.path("/tmp"))

    def path(self, p):
        """The host path of `p` inside the root."""
        return os.path.join(self.root, p.lstrip("/"))

    def put(self, p, src):
        os.makedirs(os.path.dirname(self.path(p)), exist_ok=True)
        shutil.copyfile(src, self.path(p))

    def run(self, cmd, timeout=300, **kwargs):
        """`cmd` inside the root, empty standard input, output captured as text."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("capture_output", True)
        return subprocess.run(["chroot", self.root] + list(cmd), text=True, timeout=timeout,
                              **kwargs)

    def popen(self, cmd, **kwargs):
        return subprocess.Popen(["chroot", self.root] + list(cmd), text=True,
                                preexec_fn=netns.die_with_parent, **kwargs)

    def local_repo(self, debs, folder="/srv/repo"):
        """Makes `debs` the only apt source: a flat file repository at `folder` (trusted,
        unsigned), every other source removed. apt-get update must still be run."""
        os.makedirs(self.path(folder), exist_ok=True)
        for d in debs:
            shutil.copy(d, self.path(folder))
        r = self.run(["sh", "-c", "cd %s && dpkg-scanpackages . /dev/null > Packages" % folder])
        assert r.returncode == 0, r.stderr
        for f in ("/etc/apt/sources.list",):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
        d = self.path("/etc/apt/sources.list.d")
        if os.path.isdir(d):
            shutil.rmtree(d)
        os.makedirs(d)
        with open(os.path.join(d, "local.list"), "w") as f:
            f.write("deb [trusted=yes] file:%s ./\n" % folder)
