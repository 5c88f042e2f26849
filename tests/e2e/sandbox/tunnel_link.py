#!/usr/bin/python3
"""The tunnel endpoint (tunnel_server.py) as a child process, and the cloud's side of a
tunnel session, for end-to-end tests.

    import tunnel_link
    sb.tunnel = tunnel_link.TunnelServer()               # on 18081, listening
    s = tunnel_link.open_session(sb, "name", "echo")     # connected; s.conn is its local side
    s.send(tunnel_link.TEXT, b"hi"); s.wait(tunnel_link.TEXT_RES)
    sb.tunnel.stop()

The sandbox `sb` holds the cloud peer (`sb.peer`) and the tunnel endpoint (`sb.tunnel`).
"""

from child_server import ChildServer
from daemon import wait_for
from online import UUID

TUNNEL_PORT = 18081
WAIT = 30.0

CONNECT, CONNECT_RES, CLOSE, CLOSE_RES, TEXT, TEXT_RES, PING, PING_RES = 6, 7, 8, 9, 10, 11, 12, 13


class TunnelServer(ChildServer):
    """tunnel_server.py on 18081 as a child process; its events as dicts."""

    def __init__(self):
        super().__init__("tunnel_server.py", ["--port", str(TUNNEL_PORT)], "tunnel server")

    # The event that answers each command, once it has taken effect.
    ANSWERS = {"listen": "listening", "stop_listening": "not_listening", "mode": "mode"}

    def wait_event(self, pred, timeout=WAIT, what="tunnel server event"):
        return wait_for(lambda: self.events(pred), timeout, what)[0]

    def command(self, **cmd):
        n = len(self.out.snapshot())
        self.send(**cmd)
        want = self.ANSWERS[cmd["cmd"]]
        wait_for(lambda: self.events(lambda e: e["event"] == want, since=n), WAIT,
                 "answer to %r" % cmd)

    def conn_of(self, first):
        """The connection whose first message was `first`."""
        e = self.wait_event(lambda e: e["event"] == "recv" and e["data"] == first,
                            what="connection of %r" % first)
        return e["conn"]

    def received(self, conn):
        return [e for e in self.events(lambda e: e["event"] == "recv" and e["conn"] == conn)]

    def closed(self, conn):
        c = self.events(lambda e: e["event"] == "closed" and e["conn"] == conn)
        return c[0] if c else None


class Session:
    """One tunnel session as the cloud drives it: its own response topic and sequence."""

    def __init__(self, sb, name, seq=1):
        self.sb = sb
        self.rt = "s/r/%s/" % name
        self.seq = seq
        self.key = self.rt + str(seq)

    def send(self, msg_id, body=b"", wait=True):
        return self.sb.peer.request(UUID, msg_id, body, seq=self.seq, response_topic=self.rt,
                                    wait=wait)

    def connect(self, body):
        self.send(CONNECT, body.encode() if isinstance(body, str) else body)

    def got(self, msg_id):
        return [m for m in self.sb.peer.messages(self.rt + str(msg_id))
                if m["head"] and m["head"]["seq"] == self.seq]

    def wait(self, msg_id, n=1, timeout=WAIT):
        wait_for(lambda: len(self.got(msg_id)) >= n, timeout,
                 "%d x message %d for %s" % (n, msg_id, self.key))
        return self.got(msg_id)


def codes(msgs):
    return [m["head"]["code"] for m in msgs]


def open_session(sb, name, script, seq=1):
    s = Session(sb, name, seq)
    first = "%s#%s-%d" % (script, name, seq)
    s.connect(first)
    assert codes(s.wait(CONNECT_RES)) == [0]
    s.conn = sb.tunnel.conn_of(first)
    return s
