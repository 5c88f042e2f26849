#!/usr/bin/python3
"""A scripted apt-get for end-to-end tests of the self-upgrade.

    import fake_apt
    apt = fake_apt.FakeApt(workdir)     # makes workdir/bin/apt-get (put workdir/bin on PATH)
    apt.play(update="fail", install="newest")   # what the next calls do (read at each call)
    apt.calls()                          # every call so far: dicts, in order (see below)
    apt.hide() / apt.unhide()            # apt-get is missing from / back in workdir/bin
    apt.release()                        # lets a hanging call ("hang") go on

Each call appends one JSON line to workdir/calls.jsonl before it acts:
    {"t": <Unix time, float>, "args": [...], "stdin": <target of descriptor 0>,
     "fds": [<open descriptors>]}

Actions of "apt-get update": "ok" (a short index listing, status 0), "fail" (a lock error on
standard error, status 100), "spam" (5 MiB on standard output and 1 MiB on standard
error, status 0), "hang" (waits until release(), then status 0; not released within 120 s, status 99), "signal"
(killed by SIGKILL).
Actions of "apt-get install -y orvix-proxy": "newest" (the up-to-date notice, status 0),
"new" (a new version set up, status 0), "fail" (status 100), "signal".
"""

import json
import os
import signal
import sys
import time

from waits import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

UPDATE_OK = "Hit:1 http://deb.example.net bookworm InRelease\nReading package lists...\n"
INSTALL_NEWEST = ("Reading package lists...\nBuilding dependency tree...\n"
                  "orvix-proxy is already the newest version (1.3.6).\n"
                  "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n")
INSTALL_NEW = ("Reading package lists...\nUnpacking orvix-proxy (9.9.9) over (1.3.6) ...\n"
               "Setting up orvix-proxy (9.9.9) ...\n")
SPAM_LINE = "x" * 1023 + "\n"


class FakeApt:
    def __init__(self, workdir):
        self.dir = workdir
        self.bin = os.path.join(workdir, "bin")
        os.makedirs(self.bin, exist_ok=True)
        self.path = os.path.join(self.bin, "apt-get")
        with open(self.path, "w") as f:
            f.write("#!/usr/bin/python3\nimport sys\nsys.path.insert(0, %r)\n"
                    "import fake_apt\nfake_apt.main(%r)\n" % (HERE, workdir))
        os.chmod(self.path, 0o755)
        self.play()

    def play(self, update="ok", install="newest"):
        tmp = os.path.join(self.dir, "plan.json.tmp")
        with open(tmp, "w") as f:
            json.dump({"update": update, "install": install}, f)
        os.replace(tmp, os.path.join(self.dir, "plan.json"))
        try:
            os.unlink(os.path.join(self.dir, "release"))
        except FileNotFoundError:
            pass

    def release(self):
        open(os.path.join(self.dir, "release"), "w").close()

    def hide(self):
        os.rename(self.path, self.path + ".hidden")

    def unhide(self):
        os.rename(self.path + ".hidden", self.path)

    def calls(self):
        try:
            with open(os.path.join(self.dir, "calls.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []


def _hang(workdir):
    try:
        wait_for(lambda: os.path.exists(os.path.join(workdir, "release")), 120, "release")
    except AssertionError:
        return "", "", 99
    return "", "released\n", 0


def _signal(workdir):
    os.kill(os.getpid(), signal.SIGKILL)


# The calls apt-get knows: what step of the plan each one plays, and that step's actions,
# each (standard error, standard output, exit status), written in that order, or a function
# of the work folder that acts and gives them.
CALLS = {
    ("update",): ("update", {
        "ok": ("", UPDATE_OK, 0),
        "fail": ("E: Could not get lock /var/lib/apt/lists/lock\n", "", 100),
        "spam": (SPAM_LINE * 1024, SPAM_LINE * 5 * 1024, 0),
        "hang": _hang,
        "signal": _signal,
    }),
    ("install", "-y", "orvix-proxy"): ("install", {
        "newest": ("", INSTALL_NEWEST, 0),
        "new": ("", INSTALL_NEW, 0),
        "fail": ("E: Unable to locate package orvix-proxy\n", "", 100),
        "signal": _signal,
    }),
}


def main(workdir):
    fds = sorted(int(n) for n in os.listdir("/proc/self/fd"))
    rec = {"t": time.time(), "args": sys.argv[1:], "stdin": os.readlink("/proc/self/fd/0"),
           "fds": fds}
    fd = os.open(os.path.join(workdir, "calls.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT
                 | os.O_CLOEXEC, 0o644)
    os.write(fd, (json.dumps(rec) + "\n").encode())
    os.close(fd)
    with open(os.path.join(workdir, "plan.json")) as f:
        plan = json.load(f)
    call = CALLS.get(tuple(sys.argv[1:]))
    if call is None:
        sys.stderr.write("E: unexpected arguments %r\n" % (sys.argv[1:],))
        sys.exit(64)
    step, actions = call
    act = actions.get(plan[step], ("", "", 0))  # an action this call does not know: nothing
    err, out, status = act(workdir) if callable(act) else act
    sys.stderr.write(err)
    sys.stdout.write(out)
    sys.exit(status)
