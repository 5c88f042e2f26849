#!/usr/bin/python3
"""The demo (scripts/demo.sh runs sandbox/demo.py after building) as a person runs it: it
must mark every step passed and end with status 0 by itself, and Ctrl-C in the middle must
leave no process, namespace or file behind.

The demo makes its own namespace (it is started from outside one, as from a shell), and
its work folder under $TMPDIR, which here is a folder of the test's own.
"""

import os
import re
import signal
import subprocess
import tempfile

import pytest

from daemon import BIN, Lines, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

DEMO = os.path.join(HERE, "sandbox", "demo.py")
CLOUDCTL = os.environ.get("ORVIX_CLOUDCTL") or os.path.join(
    HERE, "..", "..", "build", "tools", "cloudctl", "orvix-cloudctl")
STEPS = 6


def start_demo(tmp, *args):
    env = {k: v for k, v in os.environ.items() if k != "ORVIX_NETNS_OUTER"}
    env["TMPDIR"] = tmp
    return subprocess.Popen(["/usr/bin/python3", DEMO, "--bin", BIN, "--cloudctl", CLOUDCTL]
                            + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True, env=env,
                            start_new_session=True)


def processes_using(path):
    """Processes whose command line names `path`."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if path.encode() in f.read():
                    out.append(int(pid))
        except OSError:
            pass
    return out


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="orvix-demo-test-")
    yield d
    subprocess.run(["rm", "-rf", d])


def test_every_step_passes_and_the_demo_ends_by_itself(tmp):
    p = start_demo(tmp)
    out, _ = p.communicate(timeout=300)
    summary = out.split("\nSummary\n", 1)
    assert len(summary) == 2, out
    marks = re.findall(r"^   (passed|FAILED)  ", summary[1], re.M)
    assert marks == ["passed"] * STEPS, out
    assert p.returncode == 0, out
    assert "FAILED" not in out, out
    assert "\033[" not in out  # no colours when the output is not a terminal
    # Each step shows the daemon's log beside it, and the cloud side is the tool.
    assert out.count("   | ") >= STEPS, out
    assert "$ orvix-cloudctl relay /timetable/today" in out
    # The first step comes at once: a title, the sandbox's start with its time, nothing else.
    head = out.split("\n1. The daemon goes online\n", 1)[0].splitlines()
    assert len([l for l in head if l]) <= 3, head
    assert re.fullmatch(r"\[demo\] starting the sandbox \.\.\. done \(\d+\.\d s\)", head[-1]), head
    assert os.listdir(tmp) == [], "left behind: %r" % os.listdir(tmp)


def test_ctrl_c_leaves_nothing_behind(tmp):
    p = start_demo(tmp)
    lines = Lines(p.stdout)
    wait_for(lambda: any(l.startswith("2. ") for l in lines.snapshot()), 120, "the second step")
    work = os.listdir(tmp)
    assert work, "the demo's work folder"
    netns_of_demo = os.readlink("/proc/%d/ns/net" % p.pid)
    os.killpg(p.pid, signal.SIGINT)  # Ctrl-C reaches the whole foreground group
    assert p.wait(60) == 130, "\n".join(lines.snapshot())
    lines.join(5)
    assert "stopped (Ctrl-C)" in "\n".join(lines.snapshot())
    assert os.listdir(tmp) == [], "left behind: %r" % os.listdir(tmp)
    wait_for(lambda: not processes_using(tmp), 10, "no process of the demo left")
    # The namespace went with its last process: no process is in it any more.
    def in_ns():
        n = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink("/proc/%s/ns/net" % pid) == netns_of_demo:
                    n.append(pid)
            except OSError:
                pass
        return n
    wait_for(lambda: not in_ns(), 10, "no process in the demo's namespace")
