#!/usr/bin/python3
"""A scripted server of the sandbox (local_server.py, tunnel_server.py) as a child process:
its standard output read as one JSON event a line, its standard input taking commands.

    srv = ChildServer("tunnel_server.py", ["--port", "18081"], "tunnel server")
    srv.events(lambda e: e["event"] == "recv")   # the events so far for which pred holds
    srv.send(cmd="listen")                         # a command, not waited on
    srv.stop()

The constructor returns once the child has said {"event": "listening"}.
"""

import json
import os
import subprocess

import netns
from daemon import Lines, wait_for

_HERE = os.path.dirname(os.path.abspath(__file__))


class ChildServer:
    def __init__(self, script, args, what):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(_HERE, script)] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=netns.die_with_parent)
        self.out = Lines(self.proc.stdout)
        wait_for(lambda: self.events(lambda e: e.get("event") == "listening"), what=what)

    def events(self, pred=lambda e: True, since=0):
        """The events (from the `since`-th output line on) for which pred holds."""
        out = []
        for line in self.out.snapshot()[since:]:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if pred(e):
                out.append(e)
        return out

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
