#!/usr/bin/python3
"""A scriptable stand-in for the local school server's tunnel WebSocket endpoint.

Run with Debian's interpreter (/usr/bin/python3, python3-websockets 10.4):

    /usr/bin/python3 tunnel_server.py [--port 18081]

It listens on 127.0.0.1, accepts WebSocket connections on /wss whose Origin is
http://127.0.0.1:<port>/wss and that ask for no subprotocol (others get 403), and writes
one JSON line per event to standard output:

    {"event": "listening"} / {"event": "not_listening"} / {"event": "mode", "mode": "..."}
    {"event": "handshake", "conn": 1, "path": "/wss", "origin": "...", "protocol": "",
     "version": "13", "user_agent": "", "accepted": true}
    {"event": "recv", "conn": 1, "type": "text", "data": "..."}   (binary: base64 data)
    {"event": "pong", "conn": 1}
    {"event": "closed", "conn": 1, "code": 1000, "reason": ""}

Every connection follows the script named by its first message (the tunnel's connect
body, "<script>" or "<script>#<tag>"), so many sessions with different behaviours run at
once:

    echo            echo every later message (text as text, binary as binary)
    talk            send "tick-<n>" every 0.2 s, and echo
    silent          never send anything
    binary:<hex>    send one binary frame with these bytes, then echo
    ping            send a ping frame (its pong is recorded), then echo
    close           send a close frame (1000) at once
    reset           send "bye", then end the TCP connection with RST
    huge:<n>        send one text message of n bytes ("x" repeated), then echo
    flood:<n>       send n text messages "f-<i>", then echo
    sink            record nothing but a "count" event (conn, n) every 1000 messages
    (other)         echo

Commands on standard input, one JSON object per line, change how new connections are
treated:
    {"cmd": "mode", "mode": "ws"}        normal WebSocket handshakes (the default)
    {"cmd": "mode", "mode": "garbage"}   answer the opening handshake with bytes that are
                                         not HTTP, then close
    {"cmd": "stop_listening"} / {"cmd": "listen"}   (open connections stay)
"""

import argparse
import asyncio
import http

import websockets

from ws_endpoint import Endpoint


class Server(Endpoint):
    def __init__(self, port):
        super().__init__(port)
        self.mode = "ws"

    async def accept(self, protocol, path, headers):
        if self.mode == "garbage":
            self.emit(event="garbage", conn=protocol.conn_id)
            protocol.transport.write(b"\x00\xff garbage, not HTTP \xfe\r\n\r\n")
            protocol.transport.close()
            return http.HTTPStatus.BAD_REQUEST, [], b""
        return self.check_handshake(protocol.conn_id, path, headers, "/wss",
                                    "http://127.0.0.1:%d/wss" % self.port,
                                    user_agent=headers.get("User-Agent", ""))

    async def handler(self, ws, path=None):
        conn = ws.conn_id
        tasks = []
        try:
            first = await ws.recv()
            self.record(conn, first)
            # "<script>#<tag>": the tag tells sessions apart.
            script = first.split("#", 1)[0] if isinstance(first, str) else ""
            if script == "talk":
                async def talk():
                    n = 0
                    while True:
                        await asyncio.sleep(0.2)
                        n += 1
                        await ws.send("tick-%d" % n)
                tasks.append(asyncio.ensure_future(talk()))
            elif script.startswith("binary:"):
                await ws.send(bytes.fromhex(script[len("binary:"):]))
            elif script == "ping":
                waiter = await ws.ping(b"p")
                waiter.add_done_callback(
                    lambda f: f.cancelled() or f.exception() or self.emit(event="pong", conn=conn))
            elif script == "close":
                await ws.close(1000, "")
            elif script == "reset":
                await ws.send("bye")
                self.reset(ws)
            elif script.startswith("huge:"):
                await ws.send("x" * int(script[len("huge:"):]))
            elif script.startswith("flood:"):
                for i in range(int(script[len("flood:"):])):
                    await ws.send("f-%d" % i)
            if script == "sink":
                n = 0
                async for message in ws:
                    n += 1
                    if n % 1000 == 0:
                        self.emit(event="count", conn=conn, n=n)
                return
            echo = script != "silent"
            async for message in ws:
                self.record(conn, message)
                if echo:
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            for t in tasks:
                t.cancel()
            self.emit(event="closed", conn=conn, code=ws.close_code, reason=ws.close_reason or "")

    async def command(self, cmd):
        if cmd.get("cmd") == "mode":
            self.mode = cmd.get("mode", "ws")
            self.emit(event="mode", mode=self.mode)


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=18081)
    try:
        asyncio.run(Server(p.parse_args().port).main())
    except KeyboardInterrupt:
        pass
