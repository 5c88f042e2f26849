#!/usr/bin/python3
"""A recording HTTP/1.1 server standing in for the local server's HTTP API or open API,
run in the test's own process (threads), written without any of the code under test.

    import http_recorder
    api = http_recorder.Recorder(18089)                 # plain HTTP on 127.0.0.1
    web = http_recorder.Recorder(443, cert=c, key=k)    # HTTPS
    api.start()
    api.script["/api2/slow"] = {"status": 500, "body": b"x", "delay": 2.0}
    api.script["/api2/hang"] = {"hang": True}           # never answers (until stop)
    api.script["/api2/reset"] = {"reset": True}         # RST instead of an answer
    api.script["/api2/cut"] = {"body": b"abc", "cut": True}  # announces more than it sends
    api.script["/api2/echo"] = {"echo": True}           # answers with the request's body
    api.requests()          # every request so far, in order (see below)
    api.wait_requests(n, timeout=10)
    api.stop()                                          # closes its connections too

A script entry is looked up by the path without its query; the default answer is 200
with the body b"ok". Every answer carries Content-Length and keeps the connection open.

Each recorded request is a dict: "method", "target" (as sent), "path", "query",
"headers" (list of (name, value) in the order sent, names as sent), "body" (bytes),
"conn" (number of the connection it came on), "time" (monotonic seconds).
"""

import http.server
import socket
import ssl
import struct
import threading
import time

from http_base import Requests, TlsThreadingServer


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body leave in separate writes

    def log_message(self, fmt, *args):  # quiet
        pass

    def __getattr__(self, name):
        # Any method name, as sent (GET, get, PATCH, ...).
        if name.startswith("do_"):
            return self._any
        raise AttributeError(name)

    def _any(self):
        rec = self.server.recorder
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        target = self.path
        path, _, query = target.partition("?")
        req = {"method": self.command, "target": target, "path": path, "query": query,
               "headers": list(self.headers.items()), "body": body,
               "conn": self.server.conn_no(self.connection), "time": time.monotonic()}
        rec._add(req)
        entry = rec.script.get(path, {})
        if entry.get("hang"):
            rec._stopping.wait(120)
            self.close_connection = True
            return
        if entry.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if entry.get("delay"):
            rec._stopping.wait(entry["delay"])
        status = entry.get("status", 200)
        data = body if entry.get("echo") else entry.get("body", b"ok")
        self.send_response(status)
        for k, v in entry.get("headers", []):
            self.send_header(k, v)
        length = len(data) + (100 if entry.get("cut") else 0)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.wfile.flush()
        if entry.get("cut"):
            self.close_connection = True


class _Server(TlsThreadingServer):
    request_queue_size = 1024

    def __init__(self, addr, recorder, ctx):
        self.recorder = recorder
        self._conns = {}
        self._open = set()
        self._lock = threading.Lock()
        super().__init__(addr, _Handler, ctx)

    def conn_no(self, sock):
        with self._lock:
            return self._conns.setdefault(id(sock), len(self._conns) + 1)

    def close_connections(self):
        with self._lock:
            socks = list(self._open)
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def finish_request(self, request, client_address):
        with self._lock:
            self._open.add(request)
        try:
            super().finish_request(request, client_address)
        finally:
            with self._lock:
                self._open.discard(request)


class Recorder(Requests):
    def __init__(self, port, host="127.0.0.1", cert=None, key=None):
        super().__init__()
        self.port = port
        self.host = host
        self.script = {}
        self._ctx = None
        if cert:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(cert, key)
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    def start(self):
        self._stopping.clear()
        self._server = _Server((self.host, self.port), self, self._ctx)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self._stopping.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server.close_connections()  # a stopped server keeps no connection either
            self._thread.join(10)
            self._server = None

    def _waiting_for(self, n):
        return "%d requests at the recorder :%d" % (n, self.port)


def header(req, name):
    """The value of the first header `name` (any case) of a recorded request, or None."""
    for k, v in req["headers"]:
        if k.lower() == name.lower():
            return v
    return None


def main(argv):
    """Command line, for benchmarks: http_recorder.py PORT [PATH=DELAY_SECONDS ...]
    serves on 127.0.0.1:PORT until its standard input closes; every path answers with the
    request's body, the named paths after their delay. Prints "ready" once listening."""
    import sys
    rec = Recorder(int(argv[0]))
    rec.script = _EchoScript()
    for arg in argv[1:]:
        path, _, delay = arg.partition("=")
        rec.script[path] = {"echo": True, "delay": float(delay)}
    rec._add = lambda req: None  # nothing kept: a benchmark sends many
    rec.start()
    print("ready", flush=True)
    for _ in sys.stdin:
        pass
    rec.stop()


class _EchoScript(dict):
    def get(self, key, default=None):
        return dict.get(self, key, {"echo": True})


if __name__ == "__main__":
    import sys
    main(sys.argv[1:])
