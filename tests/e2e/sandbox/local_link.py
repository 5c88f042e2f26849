#!/usr/bin/python3
"""The scripted local server (local_server.py) as a child process, for end-to-end tests.

    import local_link
    local = local_link.LocalServer(18086, identity=("uuid", "2.10.2"))
    local.command(cmd="server_info", uuid="u", version="v")   # a command of local_server.py
    local.received_id(9)      # the daemon's messages with that "id", as text, in order
    local.stop()
"""

import json
import os
import subprocess

import netns
from daemon import Lines, wait_for

_HERE = os.path.dirname(os.path.abspath(__file__))


class LocalServer:
    """local_server.py on `port`, listening when this returns; with `identity` (uuid,
    version) it answers {"id":4} with it. Records what it gets."""

    def __init__(self, port=18086, identity=None):
        args = ["/usr/bin/python3", os.path.join(_HERE, "local_server.py"), "--port", str(port)]
        if identity:
            args += ["--answer-server-info", identity[0], identity[1]]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, preexec_fn=netns.die_with_parent)
        self.out = Lines(self.proc.stdout)
        wait_for(lambda: any('"listening"' in l for l in self.out.snapshot()), what="local server")

    def events(self):
        out = []
        for l in self.out.snapshot():
            try:
                out.append(json.loads(l))
            except ValueError:
                pass
        return out

    def received(self):
        """Text messages from the daemon, in order."""
        return [e["data"] for e in self.events() if e.get("event") == "recv"]

    def received_id(self, msg_id):
        out = []
        for text in self.received():
            try:
                m = json.loads(text)
            except ValueError:
                continue
            if isinstance(m, dict) and m.get("id") == msg_id:
                out.append(text)
        return out

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
