#!/usr/bin/python3
"""What the scripted WebSocket servers of the sandbox (local_server.py, tunnel_server.py)
share: listening on 127.0.0.1 (and stopping to, open connections kept), the opening
handshake's check, one JSON event a line on standard output, commands read from standard
input one JSON object a line, and the ways a connection is recorded or ended.

A server derives from Endpoint and gives its `handler(ws)` (one connection, `ws.conn_id`
its number) and `command(cmd)` (a command other than "listen", "stop_listening" and
"quit"); it may refine `accept` (the handshake), `frame` (each frame as it arrives) and
`listening`.
"""

import asyncio
import base64
import http
import json
import socket
import struct
import sys

import websockets
import websockets.legacy.server as wsserver


class Endpoint:
    def __init__(self, port):
        self.port = port
        self.next_conn = 0
        self.server = None

    def emit(self, **event):
        self.write(json.dumps(event, separators=(",", ":")))

    def write(self, line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    # --- the opening handshake and the frames of a connection ----------------------------
    def check_handshake(self, conn, path, headers, want_path, want_origin, **extra):
        """Emits the "handshake" event; None to go on, or the 403 answer. Accepted are the
        path `want_path` with the Origin `want_origin` and no subprotocol."""
        origin = headers.get("Origin", "")
        proto = headers.get("Sec-WebSocket-Protocol", "")
        ok = path == want_path and origin == want_origin and proto == ""
        self.emit(event="handshake", conn=conn, path=path, origin=origin, protocol=proto,
                  version=headers.get("Sec-WebSocket-Version", ""), **extra, accepted=ok)
        if not ok:
            return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
        return None

    async def accept(self, protocol, path, headers):
        raise NotImplementedError

    def frame(self, protocol, frame):
        pass

    def protocol_factory(self):
        server = self

        class Protocol(wsserver.WebSocketServerProtocol):
            conn_id = 0

            async def process_request(self, path, headers):
                server.next_conn += 1
                self.conn_id = server.next_conn
                return await server.accept(self, path, headers)

            async def read_frame(self, max_size):
                frame = await super().read_frame(max_size)
                server.frame(self, frame)
                return frame

        return Protocol

    def record(self, conn, message):
        """A "recv" event for a whole message (binary data base64-encoded)."""
        if isinstance(message, bytes):
            self.emit(event="recv", conn=conn, type="binary",
                      data=base64.b64encode(message).decode())
        else:
            self.emit(event="recv", conn=conn, type="text", data=message)

    @staticmethod
    def reset(ws):
        """Ends the TCP connection with RST."""
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()

    # --- listening -----------------------------------------------------------------------
    def listening(self):
        self.emit(event="listening")

    async def listen(self):
        if self.server is not None:
            return
        self.server = await websockets.serve(
            self.handler, "127.0.0.1", self.port, create_protocol=self.protocol_factory(),
            ping_interval=None, max_size=None, compression=None, subprotocols=None)
        self.listening()

    async def stop_listening(self):
        if self.server is None:
            return
        self.server.server.close()  # stop accepting, keep the open connections
        await self.server.server.wait_closed()
        self.server = None
        self.emit(event="not_listening")

    # --- commands ------------------------------------------------------------------------
    async def read_commands(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return  # stdin closed: keep serving until killed
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
            except ValueError as e:
                self.emit(event="error", what="bad command: %s" % e)
                continue
            name = cmd.get("cmd")
            if name == "listen":
                await self.listen()
            elif name == "stop_listening":
                await self.stop_listening()
            elif name == "quit":
                raise SystemExit(0)
            else:
                await self.command(cmd)

    async def main(self):
        await self.listen()
        try:
            await self.read_commands()
        except SystemExit:
            return
        await asyncio.Future()
