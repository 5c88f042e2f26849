#!/usr/bin/python3
"""A scripted load balancer over HTTPS (http.server + ssl), written without any of the code
under test: it answers POST /lb/node/get-client-id the way the cloud's load balancer does,
or in one of the faulty ways below, and records every request.

    import lb_server
    lb = lb_server.LbServer(port=8443, cert=..., key=...,
                            request_salt="...", response_salt="...",
                            broker="tcps://localhost:1884", client_id=7,
                            record="/tmp/x/lb-requests.jsonl")   # optional JSON-lines file
    lb.client_id_of = lambda uuid: ...  # optional: a client ID per UUID (a fleet of nodes)
    lb.cases = ["status", "good"]   # answer script: one case per request, the last repeats
    lb.start()                      # listening when it returns
    lb.requests()                   # the requests so far (dicts, below)
    lb.wait_requests(n, timeout=10) # waits until n requests have arrived
    lb.stop()

Cases (the answer's sign is MD5 hex of "<uuid>,<response salt>,<name>,<time>" with uuid and
name from the request's "info", time = `answer_time` or the request's timestamp + 1):
    good        200 {"status":0,"message":"ok","data":{"id":ID,"broker":B,"sign":S,"time":T}}
    id0         as good, with id 0
    wrong-sign  as good, with the sign for time T+1
    upper-sign  as good, with the sign in upper-case hex
    status      200 {"status":2,"message":"school is online"}
    no-data     200 {"status":0,"message":"ok"}
    not-json    200 text/html "<html>bad gateway</html>"
    http500     500 with the body of good
    cut-body    200 with Content-Length larger than the body sent, then the link is closed
    close       reads the request and closes the link without answering
    hang        reads the request and never answers (until stop)
    tls-hang    accepts TCP and never starts TLS (until stop); nothing is recorded
Other paths or methods get 404 and are recorded too.

Each recorded request is a dict: "method", "path", "headers" (dict, lower-case names),
"body" (text), "json" (the body parsed, keys in order, or None), "sign_ok" (whether the
"sign" is MD5 hex of "<uuid>,<request salt>,<name>,<timestamp>", None when the body is not
of that shape), "case" (the case that answered), "time" (monotonic seconds of its arrival).

Command line (runs until SIGTERM/SIGINT; prints "ready" when listening):
    lb_server.py --port P --cert C --key K --request-salt S --response-salt S
                 [--case CASE]... [--broker URL] [--id N] [--record FILE]
"""

import argparse
import hashlib
import http.server
import json
import signal
import ssl
import sys
import threading
import time

from http_base import Requests, TlsThreadingServer


PATH = "/lb/node/get-client-id"
CASES = ("good", "id0", "wrong-sign", "upper-sign", "status", "no-data", "not-json", "http500",
         "cut-body", "close", "hang", "tls-hang")


def sign(uuid, salt, name, t):
    return hashlib.md5(("%s,%s,%s,%d" % (uuid, salt, name, t)).encode()).hexdigest()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _answer(self, status, body, ctype="application/json", length=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self._record(b"", None)
        self._answer(404, "not found", "text/plain")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n > 0 else b""
        lb = self.server.lb
        if self.path != PATH:
            self._record(raw, None)
            self._answer(404, "not found", "text/plain")
            return
        case = lb._next_case()
        req = self._record(raw, case)
        info = (req["json"] or {}).get("info") or {}
        uuid = info.get("uuid", "") if isinstance(info, dict) else ""
        name = info.get("name", "") if isinstance(info, dict) else ""
        ts = (req["json"] or {}).get("timestamp", 0)
        t = lb.answer_time if lb.answer_time is not None else (ts if isinstance(ts, int) else 0) + 1
        good_sign = sign(uuid, lb.response_salt, name, t)

        client_id = lb.client_id if lb.client_id_of is None else lb.client_id_of(uuid)

        def answer(cid, s):
            return json.dumps({"status": 0, "message": "ok",
                               "data": {"id": cid, "broker": lb.broker, "sign": s, "time": t}},
                              separators=(",", ":"))

        if case == "good":
            self._answer(200, answer(client_id, good_sign))
        elif case == "id0":
            self._answer(200, answer(0, good_sign))
        elif case == "wrong-sign":
            self._answer(200, answer(client_id, sign(uuid, lb.response_salt, name, t + 1)))
        elif case == "upper-sign":
            self._answer(200, answer(client_id, good_sign.upper()))
        elif case == "status":
            self._answer(200, '{"status":2,"message":"school is online"}')
        elif case == "no-data":
            self._answer(200, '{"status":0,"message":"ok"}')
        elif case == "not-json":
            self._answer(200, "<html>bad gateway</html>", "text/html")
        elif case == "http500":
            self._answer(500, answer(client_id, good_sign))
        elif case == "cut-body":
            body = answer(client_id, good_sign)
            self._answer(200, body[:10], length=len(body))
        elif case == "close":
            self.close_connection = True
        elif case == "hang":
            lb._stopping.wait(300)
            self.close_connection = True
        else:
            self._answer(500, "unknown case " + case, "text/plain")

    def _record(self, raw, case):
        lb = self.server.lb
        text = raw.decode("utf-8", "replace")
        parsed = None
        try:
            parsed = json.loads(text, object_pairs_hook=_ordered)
        except ValueError:
            pass
        ok = None
        if isinstance(parsed, dict) and isinstance(parsed.get("info"), dict):
            info = parsed["info"]
            ts = parsed.get("timestamp")
            if isinstance(ts, int) and isinstance(info.get("uuid"), str) and isinstance(info.get("name"), str):
                ok = parsed.get("sign") == sign(info["uuid"], lb.request_salt, info["name"], ts)
        req = {"method": self.command, "path": self.path,
               "headers": {k.lower(): v for k, v in self.headers.items()},
               "body": text, "json": parsed, "sign_ok": ok, "case": case, "time": time.monotonic()}
        lb._add(req)
        return req


class _OrderedDict(dict):
    """A dict that also remembers its keys' order as a list (`keys_in_order`)."""


def _ordered(pairs):
    d = _OrderedDict(pairs)
    d.keys_in_order = [k for k, _ in pairs]
    return d


class _Server(TlsThreadingServer):
    request_queue_size = 256  # a fleet of nodes may all ask at once
    io_timeout = 30

    def before_tls(self, request):
        lb = self.lb
        if lb._next_is("tls-hang"):
            lb._next_case()
            lb._stopping.wait(300)
            return True
        return False


class LbServer(Requests):
    def __init__(self, port, cert, key, request_salt, response_salt,
                 broker="tcps://localhost:1884", client_id=7, record=None, host="127.0.0.1"):
        super().__init__()
        self.port = port
        self.host = host
        self.request_salt = request_salt
        self.response_salt = response_salt
        self.broker = broker
        self.client_id = client_id
        self.client_id_of = None
        self.answer_time = None
        self.record = record
        self.cases = ["good"]
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(cert, key)
        self._served = 0  # connections that took a case
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    def _next_is(self, case):
        with self._cv:
            if not self.cases:
                return False
            return self.cases[min(self._served, len(self.cases) - 1)] == case

    def _next_case(self):
        with self._cv:
            case = self.cases[min(self._served, len(self.cases) - 1)] if self.cases else "good"
            self._served += 1
            return case

    def _added(self, req):
        if self.record:
            with open(self.record, "a") as f:
                f.write(json.dumps(req) + "\n")

    def reset(self, cases=None):
        """Forgets recorded requests and restarts the script (optionally a new one)."""
        with self._cv:
            self._requests = []
            self._served = 0
            if cases is not None:
                self.cases = list(cases)

    def start(self):
        self._stopping.clear()
        self._server = _Server((self.host, self.port), _Handler, self._ctx)
        self._server.lb = self
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread:
            self._thread.join(10)
            self._thread = None


def main(argv):
    p = argparse.ArgumentParser(description="scripted HTTPS load balancer")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--request-salt", required=True)
    p.add_argument("--response-salt", required=True)
    p.add_argument("--case", action="append", choices=CASES)
    p.add_argument("--broker", default="tcps://localhost:1884")
    p.add_argument("--id", type=int, default=7)
    p.add_argument("--record")
    a = p.parse_args(argv)
    lb = LbServer(a.port, a.cert, a.key, a.request_salt, a.response_salt, a.broker, a.id, a.record)
    lb.cases = a.case or ["good"]
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    lb.start()
    print("ready", flush=True)
    while not stop.wait(1):
        pass
    lb.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
