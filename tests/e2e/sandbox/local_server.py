#!/usr/bin/python3
"""A scriptable stand-in for the local school server's proxy WebSocket endpoint.

Run with Debian's interpreter (/usr/bin/python3, python3-websockets 10.4):

    /usr/bin/python3 local_server.py --port 18086 [--record FILE] [--answer-server-info UUID VERSION]

It listens on 127.0.0.1, accepts WebSocket connections on the path /wss whose Origin is
http://127.0.0.1:<port>/wss and that ask for no subprotocol (others get 403), and writes
one JSON line per event to standard output (and to --record FILE when given):

    {"event": "listening", "port": 18086}
    {"event": "handshake", "conn": 1, "path": "/wss", "origin": "...", "protocol": "",
     "version": "13", "accepted": true}
    {"event": "frame", "conn": 1, "opcode": "text", "fin": true, "len": 9}
    {"event": "recv", "conn": 1, "type": "text", "data": "{\"id\":4}"}
    {"event": "pong", "conn": 1, "data": "..."}
    {"event": "closed", "conn": 1, "code": 1006, "reason": ""}
    {"event": "sent", "conn": 1, "what": "..."}

Frames ("frame") are recorded as they arrive, before fragments are joined; "recv" carries
the whole message. Commands are read from standard input, one JSON object per line, and
always go to the newest open connection:

    {"cmd": "send", "text": "..."}                 one text frame
    {"cmd": "send_json", "msg": {...}}              the object, compact, as one text frame
    {"cmd": "server_info", "uuid": "u", "version": "v"}
    {"cmd": "get_token", "peer": 1}
    {"cmd": "group_server", "ip": "10.0.0.1"}
    {"cmd": "forward", "cloud_id": 7, "peer": 2, "data": "text"}   (data is base64-encoded)
    {"cmd": "garbage", "text": "not json"}           a text frame that is not JSON
    {"cmd": "raw", "hex": "8300"}                    bytes on the TCP connection as they are
    {"cmd": "fragments", "parts": ["{\"id\":1", "5}"]}  one text message in fragments
    {"cmd": "ping", "data": ""}
    {"cmd": "close", "code": 1000, "reason": ""}     a close frame
    {"cmd": "drop"}                                  end TCP (FIN) without a close frame
    {"cmd": "reset"}                                 end TCP with RST
    {"cmd": "pause"} / {"cmd": "resume"}             stop / resume reading
    {"cmd": "stop_listening"} / {"cmd": "listen"}
    {"cmd": "quit"}

With --answer-server-info every {"id":4} is answered with {"id":5,"uuid":..,"version":..}.
"""

import argparse
import asyncio
import base64
import http
import json
import socket
import struct
import sys

import websockets
import websockets.legacy.server as wsserver
from websockets.frames import Opcode

OPCODES = {
    Opcode.CONT: "cont",
    Opcode.TEXT: "text",
    Opcode.BINARY: "binary",
    Opcode.CLOSE: "close",
    Opcode.PING: "ping",
    Opcode.PONG: "pong",
}


class Server:
    def __init__(self, args):
        self.args = args
        self.record = open(args.record, "a", buffering=1) if args.record else None
        self.conns = {}
        self.next_conn = 0
        self.newest = None
        self.server = None

    def emit(self, **event):
        line = json.dumps(event, separators=(",", ":"))
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        if self.record:
            self.record.write(line + "\n")

    def expected_origin(self):
        return self.args.origin or "http://127.0.0.1:%d%s" % (self.args.port, self.args.path)

    def protocol_factory(self):
        server = self

        class Protocol(wsserver.WebSocketServerProtocol):
            conn_id = 0

            async def process_request(self, path, headers):
                server.next_conn += 1
                self.conn_id = server.next_conn
                origin = headers.get("Origin", "")
                proto = headers.get("Sec-WebSocket-Protocol", "")
                ok = (path == server.args.path and origin == server.expected_origin()
                      and proto == "")
                server.emit(event="handshake", conn=self.conn_id, path=path, origin=origin,
                            protocol=proto, version=headers.get("Sec-WebSocket-Version", ""),
                            accepted=ok)
                if not ok:
                    return http.HTTPStatus.FORBIDDEN, [], b"forbidden\n"
                return None

            async def read_frame(self, max_size):
                frame = await super().read_frame(max_size)
                server.emit(event="frame", conn=self.conn_id,
                            opcode=OPCODES.get(frame.opcode, str(frame.opcode)),
                            fin=frame.fin, len=len(frame.data))
                return frame

        return Protocol

    async def handler(self, ws, path=None):
        conn = ws.conn_id
        self.conns[conn] = ws
        self.newest = ws
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    self.emit(event="recv", conn=conn, type="binary",
                              data=base64.b64encode(message).decode())
                    continue
                self.emit(event="recv", conn=conn, type="text", data=message)
                if self.args.answer_server_info and message.strip() == '{"id":4}':
                    uuid, version = self.args.answer_server_info
                    await self.send(ws, json.dumps({"id": 5, "uuid": uuid, "version": version},
                                                   separators=(",", ":")))
        except websockets.ConnectionClosed:
            pass
        finally:
            self.emit(event="closed", conn=conn, code=ws.close_code, reason=ws.close_reason or "")
            self.conns.pop(conn, None)
            if self.newest is ws:
                self.newest = None

    async def send(self, ws, text):
        await ws.send(text)
        self.emit(event="sent", conn=ws.conn_id, what=text)

    async def listen(self):
        if self.server is not None:
            return
        self.server = await websockets.serve(
            self.handler, "127.0.0.1", self.args.port, create_protocol=self.protocol_factory(),
            ping_interval=None, max_size=None, compression=None, subprotocols=None)
        self.emit(event="listening", port=self.args.port)

    async def stop_listening(self):
        if self.server is None:
            return
        self.server.server.close()  # stop accepting, keep the open connections
        await self.server.server.wait_closed()
        self.server = None
        self.emit(event="not_listening")

    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "listen":
            return await self.listen()
        if name == "stop_listening":
            return await self.stop_listening()
        if name == "quit":
            raise SystemExit(0)
        ws = self.newest
        if ws is None:
            self.emit(event="error", what="no connection for %s" % name)
            return
        compact = lambda obj: json.dumps(obj, separators=(",", ":"))
        if name in ("send", "garbage"):
            await self.send(ws, cmd["text"])
        elif name == "send_json":
            await self.send(ws, compact(cmd["msg"]))
        elif name == "server_info":
            await self.send(ws, compact({"id": 5, "uuid": cmd.get("uuid", ""),
                                         "version": cmd.get("version", "")}))
        elif name == "get_token":
            await self.send(ws, compact({"id": 10, "peer": cmd.get("peer", 2)}))
        elif name == "group_server":
            await self.send(ws, compact({"id": 15, "ip": cmd.get("ip", "")}))
        elif name == "forward":
            data = base64.b64encode(cmd.get("data", "").encode()).decode()
            await self.send(ws, compact({"id": 16, "cloud_id": cmd.get("cloud_id", 0),
                                         "peer": cmd.get("peer", 2), "data": data}))
        elif name == "raw":
            ws.transport.write(bytes.fromhex(cmd["hex"]))
            self.emit(event="sent", conn=ws.conn_id, what="raw " + cmd["hex"])
        elif name == "fragments":
            await ws.send(list(cmd["parts"]))
            self.emit(event="sent", conn=ws.conn_id, what="fragments %d" % len(cmd["parts"]))
        elif name == "ping":
            waiter = await ws.ping(cmd.get("data", "").encode())
            conn = ws.conn_id
            data = cmd.get("data", "")

            def on_pong(fut):
                if not fut.cancelled() and fut.exception() is None:
                    self.emit(event="pong", conn=conn, data=data)

            waiter.add_done_callback(on_pong)
        elif name == "close":
            asyncio.ensure_future(ws.close(cmd.get("code", 1000), cmd.get("reason", "")))
        elif name == "drop":
            ws.transport.close()
        elif name == "reset":
            sock = ws.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ws.transport.abort()
        elif name == "pause":
            ws.transport.pause_reading()
        elif name == "resume":
            ws.transport.resume_reading()
        else:
            self.emit(event="error", what="unknown command %r" % name)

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
            await self.command(cmd)

    async def main(self):
        if self.args.delay_start > 0:
            await asyncio.sleep(self.args.delay_start)
        await self.listen()
        try:
            await self.read_commands()
        except SystemExit:
            return
        await asyncio.Future()


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=18086)
    p.add_argument("--path", default="/wss")
    p.add_argument("--origin", default="", help="expected Origin (default from port and path)")
    p.add_argument("--record", default="", help="also append every event to this file")
    p.add_argument("--answer-server-info", nargs=2, metavar=("UUID", "VERSION"))
    p.add_argument("--delay-start", type=float, default=0.0,
                   help="seconds to wait before listening")
    return p.parse_args(argv)


if __name__ == "__main__":
    try:
        asyncio.run(Server(parse_args()).main())
    except KeyboardInterrupt:
        pass
