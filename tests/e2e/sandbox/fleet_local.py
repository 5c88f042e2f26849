#!/usr/bin/python3
"""A light local server stand-in for a fleet of daemons: one asyncio process serves the
proxy WebSocket endpoint (127.0.0.1:<port>/wss) inside many network namespaces at once.
Each listening socket is made inside its namespace (setns(2) of this thread around the
socket's creation; a socket stays in the namespace it was made in), so the one process
answers every daemon on that daemon's own loopback.

    /usr/bin/python3 fleet_local.py --port 18086 --version 2.10.2 --spec FILE [--hold]

FILE holds one line per daemon: "<namespace file> <uuid>" (a namespace file is what
`ip netns add` makes, /run/netns/<name>). Every {"id":4} from a daemon is answered with
{"id":5,"uuid":<its uuid>,"version":...}. With --hold the endpoints open only when the
line "open" arrives on standard input (the daemons, started before, retry meanwhile), so
a whole fleet starts its cloud side at once. Standard output gets one JSON line per event:

    {"event": "ready"}                               waiting for "open" (--hold)
    {"event": "listening", "count": 200, "t": ...}
    {"event": "state", "uuid": "...", "peer": "cloud", "state": 2, "t": 1234.5}
    {"event": "linked", "uuid": "...", "t": ...}     a daemon opened its local link
    {"event": "closed", "uuid": "...", "t": ...}     ... and lost it

"state" is the cloud peer's connection state as the daemon reports it (message 9: 0 not
connected, 1 connecting, 2 online), "t" monotonic seconds. Runs until killed.
"""

import argparse
import asyncio
import ctypes
import json
import os
import socket
import sys
import time

import websockets
import websockets.legacy.server as wsserver

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


def bind_in(ns_path, port):
    """A TCP socket bound to 127.0.0.1:port inside the network namespace at ns_path (not
    listening yet: connections are refused until listen())."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(ns_path, os.O_RDONLY)
    try:
        _setns(target)
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(("127.0.0.1", port))
            sock.setblocking(False)
        finally:
            _setns(home)
    finally:
        os.close(target)
        os.close(home)
    return sock


def emit(**event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


class Endpoint:
    """The endpoint of one daemon."""

    def __init__(self, uuid, version, path):
        self.uuid = uuid
        self.identity = json.dumps({"id": 5, "uuid": uuid, "version": version},
                                   separators=(",", ":"))
        self.path = path

    async def handler(self, ws):
        if ws.path != self.path:
            await ws.close(1008, "wrong path")
            return
        emit(event="linked", uuid=self.uuid, t=time.monotonic())
        try:
            async for message in ws:
                if not isinstance(message, str):
                    continue
                try:
                    m = json.loads(message)
                except ValueError:
                    continue
                if not isinstance(m, dict):
                    continue
                if m.get("id") == 4:
                    await ws.send(self.identity)
                elif m.get("id") == 9 and "state" in m:
                    emit(event="state", uuid=self.uuid, peer="cloud", state=m["state"],
                         t=time.monotonic())
        except websockets.ConnectionClosed:
            pass
        finally:
            emit(event="closed", uuid=self.uuid, t=time.monotonic())


async def wait_open():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line or line.strip() == b"open":
            return


async def serve(args):
    servers = []
    with open(args.spec) as f:
        entries = [line.split() for line in f if line.strip()]
    bound = [(Endpoint(uuid, args.version, args.path), bind_in(ns_path, args.port))
             for ns_path, uuid in entries]
    if args.hold:
        emit(event="ready")
        await wait_open()
    # All listen at once (the handshakes of early daemons wait in the backlog until every
    # endpoint serves), so no daemon gets ahead while the servers are being set up.
    for _, sock in bound:
        sock.listen(64)
    opened = time.monotonic()
    for ep, sock in bound:
        servers.append(await websockets.serve(ep.handler, sock=sock, ping_interval=None,
                                              compression=None,
                                              create_protocol=wsserver.WebSocketServerProtocol))
    emit(event="listening", count=len(servers), t=opened)
    await asyncio.Future()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=18086)
    p.add_argument("--path", default="/wss")
    p.add_argument("--version", default="2.10.2")
    p.add_argument("--spec", required=True)
    p.add_argument("--hold", action="store_true", help='open the endpoints on "open"')
    args = p.parse_args(argv)
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
