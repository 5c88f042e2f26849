#!/usr/bin/python3
"""The scripted local server (local_server.py) as a child process, for end-to-end tests.

    import local_link
    local = local_link.LocalServer(18086, identity=("uuid", "2.10.2"))
    local.command(cmd="server_info", uuid="u", version="v")   # a command of local_server.py
    local.received_id(9)      # the daemon's messages with that "id", as text, in order
    local.stop()
"""

import json

from child_server import ChildServer


class LocalServer(ChildServer):
    """local_server.py on `port`, listening when this returns; with `identity` (uuid,
    version) it answers {"id":4} with it. Records what it gets."""

    def __init__(self, port=18086, identity=None):
        args = ["--port", str(port)]
        if identity:
            args += ["--answer-server-info", identity[0], identity[1]]
        super().__init__("local_server.py", args, "local server")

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
        self.send(**cmd)
