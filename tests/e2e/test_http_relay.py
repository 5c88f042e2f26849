#!/usr/bin/python3
"""The HTTP and open-API relay end to end: cloud requests (messages 4 and 16) from an
independent Python peer over the real mosquitto with TLS, through the whole daemon online,
to recording local servers, and the answers (5 and 17) back.

Layout inside a private network and mount namespace (sandbox/netns.py):
    local server WS (sandbox/local_server.py) <-:18086- daemon
    daemon -HTTPS :8443-> load balancer (sandbox/lb_server.py)
    daemon -TLS :1884-> mosquitto <-TCP :1883- cloud peer            (peer 2)
    daemon -TLS 127.0.0.2:1884-> group mosquitto <-TCP :1883- group peer (peer 1)
    daemon -> recording servers (sandbox/http_recorder.py):
        127.0.0.1:18089 HTTP API (/api2), 127.0.0.1:443 HTTPS (self-signed, not trusted
        here: the daemon must not check it), 127.0.0.1:18090 open API

Cases: URLs, methods, headers and re-encoded bodies as the local servers receive them;
the peer of the connection in open-API URLs; answers byte for byte (500 with a body,
binary); bad input (undecodable, non-string header, injected header, invalid method, huge
and deeply nested data) and failing servers (reset, cut body, refused, silent for 30 s
and 3 s) while other relays keep being answered; 500 relays at 64 in flight; no token in
clear in the daemon's log.
"""

import itertools
import json
import os
import time

import pytest

import certs
import http_recorder
import online as sandbox
from daemon import WAIT_SCALE
from http_recorder import header
from online import UUID, WAIT

TOKEN = "tok-0123456789abcdef-relay-secret"


@pytest.fixture(scope="module")
def sb():
    s = sandbox.start("http-relay-e2e-")
    # The local HTTPS endpoint's own self-signed certificate, trusted by nobody.
    own = certs.make_ca(os.path.join(s.dir, "web"), "127.0.0.1", filename="selfsigned")
    s.api = http_recorder.Recorder(18089)
    s.web = http_recorder.Recorder(443, cert=own.cert, key=own.key)
    s.open = http_recorder.Recorder(18090)
    for r in (s.api, s.web, s.open):
        r.start()
    # Online on the cloud, then on the group server.
    s.wait_online()
    s.join_group()
    yield s
    s.stop()
    for r in (s.api, s.web, s.open):
        r.stop()


_seq = itertools.count(1)


def send(peer, msg_id, message):
    """Publishes a request (a dict is written as JSON); returns what `answer` needs."""
    body = message if isinstance(message, bytes) else json.dumps(message).encode()
    seq = next(_seq) % 0xffff + 1
    start = peer.count()
    peer.request(UUID, msg_id, body, seq=seq)
    return (peer, msg_id, seq, start)


def answer(pending, timeout=WAIT):
    """(code, body) of the reply to a sent request."""
    peer, msg_id, seq, start = pending
    topic = "s/r/cloud/%d" % (msg_id + 1)
    m = peer.wait_for(lambda m: m["topic"] == topic and m["head"] and m["head"]["seq"] == seq,
                      timeout=timeout, start=start)
    return m["head"]["code"], m["head"]["body"]


def relay(peer, msg_id, message, timeout=WAIT):
    return answer(send(peer, msg_id, message), timeout)


def one_new(recorder, before):
    reqs = recorder.wait_requests(before + 1)
    assert len(reqs) == before + 1
    return reqs[-1]


def test_requests_reach_the_local_endpoints_as_described(sb):
    T = TOKEN
    cases = [
        # (message ID, message, server, method, target, body)
        (4, {"token": T, "path": "/status"}, sb.api, "POST", "/api2/status?access_token=" + T,
         b"null"),
        (4, {"token": T, "path": "status", "method": "GET"}, sb.api, "GET",
         "/api2/status?access_token=" + T, b"null"),
        (4, {"token": T, "path": "/list?page=2", "data": {"b": 1, "a": "<"}}, sb.api, "POST",
         "/api2/list?page=2&access_token=" + T, b'{"a":"\\u003c","b":1}'),
        (4, {"token": T, "path": ""}, sb.api, "POST", "/api2/?access_token=" + T, b"null"),
        (4, {"token": T, "path": "/x", "system": "cms", "method": "put", "data": [1, 2.5]},
         sb.web, "put", "/x?access_token=" + T, b"[1,2.5]"),
        (4, {"token": "", "path": "/empty-token", "data": 9007199254740993}, sb.api, "POST",
         "/api2/empty-token?access_token=", b"9007199254740992"),
        (4, b'{"Token":"%s","PATH":"/small","data":0.0000001,"extra":{"x":1}}' % T.encode(),
         sb.api, "POST", "/api2/small?access_token=" + T, b"1e-7"),
        (16, {"token": T, "path": "/items/list"}, sb.open, "POST",
         "/items/list?access_token=%s&peer=2" % T, b"{}"),
        (16, {"token": T, "path": "items/x?y=1", "method": "GET", "data": [1, "&\u2028"]},
         sb.open, "GET", "/items/x?y=1&access_token=%s&peer=2" % T, b'[1,"\\u0026\\u2028"]'),
    ]
    for msg_id, message, server, method, target, body in cases:
        before = server.count()
        code, reply = relay(sb.peer, msg_id, message)
        assert (code, reply) == (0, b"ok"), message
        req = one_new(server, before)
        assert (req["method"], req["target"], req["body"]) == (method, target, body), message
        assert header(req, "Content-Length") == str(len(body))
        assert header(req, "Content-Type") is None  # none unless the cloud sends one

    # Headers under their canonical names; two differing only in case end as one.
    before = sb.api.count()
    code, _ = relay(sb.peer, 4, {"token": T, "path": "/h", "headers": {
        "content-type": "application/json", "x-a": "1", "X-A": "2", "x-request-id": "r7"}})
    assert code == 0
    req = one_new(sb.api, before)
    names = [k for k, _ in req["headers"]]
    assert "Content-Type" in names and "X-Request-Id" in names
    assert names.count("X-A") == 1 and header(req, "X-A") in ("1", "2")
    assert header(req, "Content-Type") == "application/json"


def test_group_server_requests_carry_peer_1(sb):
    before = sb.open.count()
    assert relay(sb.group_peer, 16, {"token": TOKEN, "path": "/items/list"}) == (0, b"ok")
    assert one_new(sb.open, before)["target"] == "/items/list?access_token=%s&peer=1" % TOKEN
    before = sb.api.count()
    assert relay(sb.group_peer, 4, {"token": TOKEN, "path": "/from-group"}) == (0, b"ok")
    assert one_new(sb.api, before)["target"] == "/api2/from-group?access_token=" + TOKEN


def test_answers_travel_byte_for_byte(sb):
    binary = bytes(range(256)) + b"\xff\xfe\xc3\x28" + os.urandom(200000)
    sb.api.script["/api2/e500"] = {"status": 500, "body": b"internal <error> & more"}
    sb.api.script["/api2/e404"] = {"status": 404, "body": b""}
    sb.api.script["/api2/png"] = {"body": binary, "headers": [("Content-Type", "image/png")]}
    sb.open.script["/o500"] = {"status": 500, "body": b"open api error"}
    assert relay(sb.peer, 4, {"token": TOKEN, "path": "/e500"}) == (0, b"internal <error> & more")
    assert relay(sb.peer, 4, {"token": TOKEN, "path": "/e404"}) == (0, b"")
    assert relay(sb.peer, 4, {"token": TOKEN, "path": "/png"}) == (0, binary)
    assert relay(sb.peer, 16, {"token": TOKEN, "path": "/o500"}) == (0, b"open api error")


def test_bad_input_and_failing_servers(sb):
    sb.api.script["/api2/hang"] = {"hang": True}
    sb.open.script["/hang"] = {"hang": True}
    sb.api.script["/api2/reset"] = {"reset": True}
    sb.api.script["/api2/cut"] = {"body": b"abc", "cut": True}
    sb.open.script["/cut"] = {"body": b"abc", "cut": True}
    sb.api.script["/api2/echo"] = {"echo": True}

    # Two silent servers, waited for while everything else goes on.
    api_before, open_before = sb.api.count(), sb.open.count()
    t0 = time.monotonic()
    silent_http = send(sb.peer, 4, {"token": TOKEN, "path": "/hang"})
    silent_open = send(sb.peer, 16, {"token": TOKEN, "path": "/hang"})
    assert sb.api.wait_requests(api_before + 1)[-1]["path"] == "/api2/hang"
    assert sb.open.wait_requests(open_before + 1)[-1]["path"] == "/hang"

    def quick(msg_id, message):
        start = time.monotonic()
        r = relay(sb.peer, msg_id, message, timeout=10)
        # well under the silent HTTP relay's 30 s (a sanitizer build re-encodes the 1 MB body
        # several times slower)
        assert time.monotonic() - start < 5 * WAIT_SCALE, message
        return r

    before = sb.api.count() + sb.open.count()
    assert quick(4, b"not json") == (2, b"")
    assert quick(4, {"token": TOKEN, "path": "/x", "headers": {"x": 1}}) == (2, b"")
    assert quick(16, {"token": TOKEN, "path": "/x", "headers": {"x": True}}) == (2, b"")
    sb.daemon.wait_line('unpack open api msg:{"token": "***", "path": "/x", "headers": {"x": true}}'
                        ' failed, err:')
    assert quick(4, {"token": TOKEN, "path": "/x", "method": "GE T"}) == (1, b"")
    sb.daemon.wait_line('new http request failed, err:net/http: invalid method "GE T", '
                        'url:http://127.0.0.1:18089/api2/x?access_token=***')
    # Mended: a header that would inject a second header or request is refused, like a
    # failed exchange; nothing reaches the local server.
    assert quick(4, {"token": TOKEN, "path": "/x", "headers": {"x-a": "1\r\nX-Injected: yes"}}) \
        == (5, b"")
    assert quick(4, {"token": TOKEN, "path": "/x",
                     "headers": {"x-a": "1\r\n\r\nGET /api2/smuggled HTTP/1.1"}}) == (5, b"")
    assert quick(16, {"token": TOKEN, "path": "/x", "headers": {"x\r\ny": "1"}}) == (5, b"")
    assert sb.api.count() + sb.open.count() == before
    sb.daemon.wait_line('http do request failed, err:Post "http://127.0.0.1:18089/api2/x?'
                        'access_token=***": net/http: invalid header field value for "X-A", '
                        'url:http://127.0.0.1:18089/api2/x?access_token=***')
    sb.daemon.wait_line('http do failed, err:Post "http://127.0.0.1:18090/x?access_token=***'
                        '&peer=2": net/http: invalid header field name "x\\x0d\\x0ay"')
    # Deep nesting up to the reader's bound, and a large value, are re-encoded.
    deep = b"[" * 5000 + b"1" + b"]" * 5000
    msg = b'{"token":"%s","path":"/echo","data":%s}' % (TOKEN.encode(), deep)
    assert quick(4, msg) == (0, deep)
    assert quick(4, b'{"token":"t","path":"/echo","data":%s}' % (b"[" * 20000 + b"]" * 20000)) \
        == (2, b"")
    big = {"k%05d" % i: "v" * 100 for i in range(10000)}
    code, body = quick(4, {"token": TOKEN, "path": "/echo", "data": big})
    assert code == 0 and body == json.dumps(big, separators=(",", ":"), sort_keys=True).encode()
    # Failing servers.
    assert quick(4, {"token": TOKEN, "path": "/reset"}) == (5, b"")
    assert quick(4, {"token": TOKEN, "path": "/cut"}) == (1, b"")
    sb.daemon.wait_line("http do request read all failed, err:")
    assert quick(16, {"token": TOKEN, "path": "/cut"}) == (1, b"")
    sb.daemon.wait_line("io read body failed, err:")

    # The open API gives up after 3 s, the HTTP relay after 30 s (both asked at t0); each
    # serves on.
    given_up = [
        (silent_open, 16, 15, (2.5, 10),
         'http do failed, err:Post "http://127.0.0.1:18090/hang?access_token=***&peer=2": '),
        (silent_http, 4, 45, (29.5, 40),
         'http do request failed, err:Post "http://127.0.0.1:18089/api2/hang?'
         'access_token=***": '),
    ]
    for silent, msg_id, bound, (least, most), line in given_up:
        assert answer(silent, timeout=bound) == (5, b"")
        took = time.monotonic() - t0
        assert least <= took < most, took
        sb.daemon.wait_line(line)
        assert quick(msg_id, {"token": TOKEN, "path": "/after"}) == (0, b"ok")


def test_refused_https_endpoint_is_code_5(sb):
    sb.web.stop()
    try:
        assert relay(sb.peer, 4, {"token": TOKEN, "path": "/x", "system": "s"}, timeout=15) \
            == (5, b"")
        sb.daemon.wait_line('http do request failed, err:Post "https://127.0.0.1/x?'
                            'access_token=***"')
    finally:
        sb.web.start()
    assert relay(sb.peer, 4, {"token": TOKEN, "path": "/x", "system": "s"}) == (0, b"ok")


def test_500_relays_at_64_in_flight_get_their_own_answers(sb):
    sb.api.script["/api2/echo"] = {"echo": True}
    total, window = 500, 64
    pending = []
    results = {}
    sent = 0
    while sent < total or pending:
        while sent < total and len(pending) < window:
            pending.append((sent, send(sb.peer, 4, {"token": TOKEN, "path": "/echo",
                                                     "data": {"n": sent}})))
            sent += 1
        i, p = pending.pop(0)
        results[i] = answer(p)
    for i in range(total):
        assert results[i] == (0, b'{"n":%d}' % i), i


def test_no_token_in_clear_in_any_log_line(sb):
    assert sb.daemon.has("access_token=***")
    bad = [l for l in sb.daemon.lines if TOKEN in l or TOKEN[3:] in l]
    assert bad == []

