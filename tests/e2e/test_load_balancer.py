#!/usr/bin/python3
"""The load-balancer exchange end to end: the library (through tests/tools/lb_client) asks a
scripted HTTPS load balancer (sandbox/lb_server.py) for its client ID and broker.

Runs inside its own network and mount namespace (sandbox/netns.py): only loopback exists,
so the node's address lists are empty, and the test CA is added to the system's trusted
bundle there only. The library has no trust setting of its own for this exchange.
"""

import hashlib
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import certs
import lb_server
import netns

HERE = os.path.dirname(os.path.abspath(__file__))

REQ_SALT = "q7Rt9pL2wXk4"              # 12 characters
RESP_SALT = "Zr8mN3vB6cQ1yH5tK0sD"     # 20 characters
PATH = "/lb/node/get-client-id"
UUID = "5f0c2a9e-e2e-4b1d-9c77-01"
BROKER = "tcps://broker.test:1884"

PORT_GOOD = 8443        # certificate for localhost and 127.0.0.1, signed by the trusted CA
PORT_OTHER_CA = 8444    # the same names, signed by a CA nobody trusts
PORT_NAME_ONLY = 8445   # certificate for localhost only
PORT_SILENT = 8446      # accepts TCP, never starts TLS
PORT_PROXY = 3128       # CONNECT proxy


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def lb_client():
    path = os.environ.get("ORVIX_LB_CLIENT")
    if not path:
        build = os.environ.get("ORVIX_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
        path = os.path.join(build, "tests", "tools", "lb_client")
    if not os.access(path, os.X_OK):
        pytest.fail("lb_client not built: " + path)
    return path


LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (panic|fatal|error|warning|info|debug|trace) ",
                  re.M)


def parse_log(text):
    """[(level, message)] from the logger's output (a message may span several lines)."""
    out = []
    starts = list(LINE.finditer(text))
    for i, m in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
        out.append((m.group(1), text[m.end():end].rstrip("\n")))
    return out


class ConnectProxy:
    """A minimal HTTP CONNECT proxy that records the targets it was asked for."""

    def __init__(self, port):
        self.port = port
        self.targets = []
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self._sock.listen(16)
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                c, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(30)
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                chunk = c.recv(1024)
                if not chunk:
                    return
                head += chunk
            first = head.split(b"\r\n", 1)[0].decode()
            method, target, _ = first.split(" ", 2)
            self.targets.append((method, target))
            if method != "CONNECT":
                c.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.rsplit(":", 1)
            up = socket.create_connection((host, int(port)), timeout=10)
            up.settimeout(30)
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

            def pipe(a, b):
                try:
                    while True:
                        d = a.recv(65536)
                        if not d:
                            break
                        b.sendall(d)
                except OSError:
                    pass
                finally:
                    for s in (a, b):
                        try:
                            s.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass

            t = threading.Thread(target=pipe, args=(up, c), daemon=True)
            t.start()
            pipe(c, up)
            t.join(30)
            up.close()
        except (OSError, ValueError):
            pass
        finally:
            c.close()

    def close(self):
        self._stop = True
        self._sock.close()


@pytest.fixture(scope="module")
def pki():
    d = tempfile.mkdtemp(prefix="lb-pki-")
    ca = certs.make_ca(d, "LB Test CA")
    other = certs.make_ca(d, "Untrusted CA", "other-ca")
    good = certs.make_cert(d, ca, "lb", hosts=("localhost", "127.0.0.1"))
    name_only = certs.make_cert(d, ca, "lb-name", hosts=("localhost",))
    untrusted = certs.make_cert(d, other, "lb-other", hosts=("localhost", "127.0.0.1"))
    netns.trust_ca(ca.cert)
    return {"dir": d, "good": good, "name_only": name_only, "untrusted": untrusted}


@pytest.fixture(scope="module")
def servers(pki):
    def make(port, cert):
        return lb_server.LbServer(port, cert[0], cert[1], REQ_SALT, RESP_SALT, broker=BROKER,
                                  client_id=7, record=os.path.join(pki["dir"], "requests.jsonl"))
    s = {"good": make(PORT_GOOD, pki["good"]), "other": make(PORT_OTHER_CA, pki["untrusted"]),
         "name": make(PORT_NAME_ONLY, pki["name_only"]), "silent": make(PORT_SILENT, pki["good"])}
    s["silent"].cases = ["tls-hang"]
    for v in s.values():
        v.start()
    yield s
    for v in s.values():
        v.stop()


@pytest.fixture
def lb(servers):
    for v in servers.values():
        v.reset(["good"])
    servers["silent"].reset(["tls-hang"])
    return servers["good"]


def run_client(host, extra_env=None, timeout=150):
    """Runs one exchange; returns (result dict, [(level, message)])."""
    d = tempfile.mkdtemp(prefix="lb-client-")
    cfg = os.path.join(d, "config.yaml")
    with open(cfg, "w") as f:
        f.write('log_level: debug\ncloud_server:\n  host: "%s"\n  lb_request_salt: "%s"\n'
                '  lb_response_salt: "%s"\n' % (host, REQ_SALT, RESP_SALT))
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra_env or {})
    p = subprocess.run([lb_client(), cfg, UUID], capture_output=True, text=True, env=env,
                       timeout=timeout)
    assert p.returncode == 0, p.stderr
    for salt in (REQ_SALT, RESP_SALT):
        assert salt not in p.stdout and salt not in p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1]), parse_log(p.stderr)


def exchange_lines(logs):
    """The exchange's own lines (without the configuration loader's)."""
    return [l for l in logs if not l[1].startswith(("get config from file:", "global config data :"))]


def url(port):
    return "https://localhost:%d%s" % (port, PATH)


def expected_request(req):
    """The request body as it must be, byte for byte, for the recorded timestamp."""
    ts = req["json"]["timestamp"]
    sign = md5hex("%s,%s,school,%d" % (UUID, REQ_SALT, ts))
    return ('{"info":{"type":2,"name":"school","uuid":"%s","mac_addr":[],"ip":[],"protocol":1,'
            '"version":"1.3.6"},"timestamp":%d,"sign":"%s"}' % (UUID, ts, sign))


def good_answer(t, cid=7):
    return ('{"status":0,"message":"ok","data":{"id":%d,"broker":"%s","sign":"%s","time":%d}}'
            % (cid, BROKER, md5hex("%s,%s,school,%d" % (UUID, RESP_SALT, t)), t))


def test_good_answer_and_request_bytes(lb):
    before = int(time.time())
    res, logs = run_client("localhost:%d///" % PORT_GOOD)
    after = int(time.time())
    reqs = lb.wait_requests(1)
    assert len(reqs) == 1
    req = reqs[0]
    assert req["method"] == "POST" and req["path"] == PATH
    assert req["headers"]["content-type"] == "application/json"
    assert req["body"] == expected_request(req)
    assert req["sign_ok"] is True
    assert before <= req["json"]["timestamp"] <= after
    t = req["json"]["timestamp"] + 1
    assert res == {"err": "", "id": 7, "broker": BROKER,
                   "sign": md5hex("%s,%s,school,%d" % (UUID, RESP_SALT, t)), "time": t,
                   "info": {"type": 2, "name": "school", "uuid": UUID, "mac_addr": [], "ip": [],
                            "protocol": 1, "version": "1.3.6"}}
    assert exchange_lines(logs) == [
        ("debug", "get mqtt client auth url :" + url(PORT_GOOD)),
        ("debug", "get auth result:" + good_answer(t)),
    ]


def test_ip_address_host_matches_certificate_ip(lb):
    res, _ = run_client("127.0.0.1:%d" % PORT_GOOD)
    assert res["err"] == "" and res["id"] == 7


def answer_cases():
    # case, error, expected warning (a function of the answer's time t), or None
    return [
        ("id0", "", None),
        ("http500", "", None),
        ("wrong-sign", "sign failed",
         lambda t: "get invalid sign:%s new:%s" % (md5hex("%s,%s,school,%d" % (UUID, RESP_SALT, t + 1)),
                                                   md5hex("%s,%s,school,%d" % (UUID, RESP_SALT, t)))),
        ("upper-sign", "sign failed",
         lambda t: "get invalid sign:%s new:%s" % (md5hex("%s,%s,school,%d" % (UUID, RESP_SALT, t)).upper(),
                                                   md5hex("%s,%s,school,%d" % (UUID, RESP_SALT, t)))),
        ("status", "get client id failed, message:school is online",
         lambda t: 'get client id failed, msg:{"status":2,"message":"school is online"}, '
                   'status:2, message:school is online'),
        ("no-data", "sign failed",
         lambda t: "get invalid sign: new:" + md5hex("%s,%s,school,0" % (UUID, RESP_SALT))),
        ("not-json", "get auth ret failed", lambda t: re.compile(r"get auth ret failed, err:.+")),
    ]


@pytest.mark.parametrize("case,err,warn", answer_cases(), ids=[c[0] for c in answer_cases()])
def test_answer_cases(lb, case, err, warn):
    lb.reset([case])
    res, logs = run_client("localhost:%d" % PORT_GOOD)
    req = lb.wait_requests(1)[0]
    t = req["json"]["timestamp"] + 1
    assert res["err"] == err
    warnings = [m for lvl, m in logs if lvl == "warning"]
    if warn is None:
        assert res["id"] == (0 if case == "id0" else 7)
        assert res["broker"] == BROKER and res["time"] == t
        assert warnings == []
        return
    assert res["id"] == 0 and res["info"] is None
    want = warn(t)
    assert len(warnings) == 1
    if isinstance(want, str):
        assert warnings[0] == want
    else:
        assert want.fullmatch(warnings[0]), warnings[0]


@pytest.mark.parametrize("case,debug_head", [
    ("close", "http post url:%s failed, error:" % url(PORT_GOOD)),
    ("cut-body", "get post response data failed, url:%s, error:" % url(PORT_GOOD)),
])
def test_broken_answers_fail_as_http_errors(lb, case, debug_head):
    lb.reset([case])
    res, logs = run_client("localhost:%d" % PORT_GOOD)
    req = lb.wait_requests(1)[0]
    assert res["err"] == "http request failed"
    lines = exchange_lines(logs)
    assert len(lines) == 3, lines
    assert lines[0] == ("debug", "get mqtt client auth url :" + url(PORT_GOOD))
    assert lines[1][0] == "debug" and lines[1][1].startswith(debug_head)
    assert len(lines[1][1]) > len(debug_head)
    assert lines[2] == ("error", "http posrt failed, url:%s, post:%s" % (url(PORT_GOOD), req["body"]))


def test_certificate_of_untrusted_ca_is_refused(servers, lb):
    res, logs = run_client("localhost:%d" % PORT_OTHER_CA)
    assert res["err"] == "http request failed"
    assert servers["other"].requests() == []
    head = "http post url:%s failed, error:" % url(PORT_OTHER_CA)
    dbg = [m for lvl, m in logs if lvl == "debug" and m.startswith(head)]
    assert len(dbg) == 1 and "certificate" in dbg[0], logs


def test_host_must_match_certificate(servers, lb):
    res, _ = run_client("127.0.0.1:%d" % PORT_NAME_ONLY)
    assert res["err"] == "http request failed"
    assert servers["name"].requests() == []
    res, _ = run_client("localhost:%d" % PORT_NAME_ONLY)
    assert res["err"] == ""


def test_proxy_environment_is_honoured(lb):
    proxy = ConnectProxy(PORT_PROXY)
    try:
        env = {"https_proxy": "http://127.0.0.1:%d" % PORT_PROXY}
        res, logs = run_client("localhost:%d" % PORT_GOOD, env)
        assert res["err"] == "", "\n".join(m for _, m in exchange_lines(logs))
        assert proxy.targets == [("CONNECT", "localhost:%d" % PORT_GOOD)]
        env["no_proxy"] = "localhost"
        res, _ = run_client("localhost:%d" % PORT_GOOD, env)
        assert res["err"] == ""
        assert len(proxy.targets) == 1
    finally:
        proxy.close()


def test_silent_tls_handshake_is_cut_off(servers, lb):
    res, logs = run_client("localhost:%d" % PORT_SILENT)
    assert res["err"] == "http request failed"
    assert ("debug", "http post url:%s failed, error:TLS handshake timeout" % url(PORT_SILENT)) in logs


def test_silent_load_balancer_is_cut_off(lb):
    lb.reset(["hang"])
    res, logs = run_client("localhost:%d" % PORT_GOOD)
    assert res["err"] == "http request failed"
    head = "http post url:%s failed, error:" % url(PORT_GOOD)
    dbg = [m for lvl, m in logs if lvl == "debug" and m.startswith(head)]
    assert len(dbg) == 1 and "timed out" in dbg[0], logs
