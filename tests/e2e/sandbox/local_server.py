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
    {"cmd": "send_big", "head": "{", "fill": "B", "size": 4194304, "tail": "}"}
                                                     one text frame: head, size x fill, tail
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
import json

import websockets
from websockets.frames import Opcode

from ws_endpoint import Endpoint

OPCODES = {
    Opcode.CONT: "cont",
    Opcode.TEXT: "text",
    Opcode.BINARY: "binary",
    Opcode.CLOSE: "close",
    Opcode.PING: "ping",
    Opcode.PONG: "pong",
}


class Server(Endpoint):
    def __init__(self, args):
        super().__init__(args.port)
        self.args = args
        self.record_file = open(args.record, "a", buffering=1) if args.record else None
        self.conns = {}
        self.newest = None

    def write(self, line):
        super().write(line)
        if self.record_file:
            self.record_file.write(line + "\n")

    def expected_origin(self):
        return self.args.origin or "http://127.0.0.1:%d%s" % (self.args.port, self.args.path)

    async def accept(self, protocol, path, headers):
        return self.check_handshake(protocol.conn_id, path, headers, self.args.path,
                                    self.expected_origin())

    def frame(self, protocol, frame):
        self.emit(event="frame", conn=protocol.conn_id,
                  opcode=OPCODES.get(frame.opcode, str(frame.opcode)), fin=frame.fin,
                  len=len(frame.data))

    def listening(self):
        self.emit(event="listening", port=self.port)

    async def handler(self, ws, path=None):
        conn = ws.conn_id
        self.conns[conn] = ws
        self.newest = ws
        try:
            async for message in ws:
                self.record(conn, message)
                if isinstance(message, bytes):
                    continue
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

    async def command(self, cmd):
        name = cmd.get("cmd")
        ws = self.newest
        if ws is None:
            self.emit(event="error", what="no connection for %s" % name)
            return
        compact = lambda obj: json.dumps(obj, separators=(",", ":"))
        if name in ("send", "garbage"):
            await self.send(ws, cmd["text"])
        elif name == "send_big":
            try:  # the daemon may end the link for such a frame while it is being written
                await self.send(ws, cmd.get("head", "") + cmd.get("fill", "x") * cmd.get("size", 0)
                                + cmd.get("tail", ""))
            except websockets.ConnectionClosed:
                self.emit(event="error", what="send_big: connection closed")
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
            self.reset(ws)
        elif name == "pause":
            ws.transport.pause_reading()
        elif name == "resume":
            ws.transport.resume_reading()
        else:
            self.emit(event="error", what="unknown command %r" % name)

    async def main(self):
        if self.args.delay_start > 0:
            await asyncio.sleep(self.args.delay_start)
        await super().main()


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
