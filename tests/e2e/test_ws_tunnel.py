#!/usr/bin/python3
"""WebSocket sessions of the cloud tunnelled over the broker, end to end.

The daemon online in the shared sandbox (sandbox/online.py: brokers with TLS, load
balancer, local server, cloud peer), plus:
    tunnel endpoint (sandbox/tunnel_server.py) <-WS :18081 /wss- daemon   (one connection per session)
    daemon -HTTPS :8443-> load balancer (sandbox/lb_server.py)
    daemon -TLS :1884-> mosquitto <-TCP :1883- cloud peer (sandbox/cloud_peer.py)

The cloud peer drives sessions with tunnel requests (connect 6, close 8, text 10, ping 12)
on s/i/<uuid>/<id>, each session under a response topic of its own; what the daemon sends
back arrives on <response topic><id> under the connect request's sequence number. Each
local connection follows the script its connect body names (see tunnel_server.py).
"""

import os
import threading
import time

import pytest

import cloud_peer
import online as sandbox
import tunnel_link
from daemon import wait_for
from online import UUID, VERSION
from tunnel_link import (CLOSE, CLOSE_RES, CONNECT, CONNECT_RES, PING, PING_RES, TEXT, TEXT_RES,
                         Session, TunnelServer, codes, open_session)

WAIT = tunnel_link.WAIT


@pytest.fixture(scope="module")
def sb():
    s = sandbox.start("ws-tunnel-e2e-", pprof_port=19103)
    s.tunnel = TunnelServer()
    s.wait_online()
    yield s
    s.stop()
    s.tunnel.stop()


# ---- the main path ----

def test_connect_text_close_gives_the_message_sequence(sb):
    s = Session(sb, "seq")
    s.connect("echo#seq")
    assert codes(s.wait(CONNECT_RES)) == [0]
    conn = sb.tunnel.conn_of("echo#seq")
    hs = sb.tunnel.events(lambda e: e["event"] == "handshake" and e["conn"] == conn)[0]
    assert hs["accepted"] and hs["path"] == "/wss"
    assert hs["origin"] == "http://127.0.0.1:18081/wss"
    assert hs["protocol"] == "" and hs["version"] == "13" and hs["user_agent"] == ""

    s.send(TEXT, b"hello tunnel")
    echo = s.wait(TEXT_RES)[0]
    assert echo["head"]["body"] == b"hello tunnel"
    assert echo["qos"] == 1 and echo["message_expiry"] in (2, 3)
    s.send(CLOSE)
    closes = s.wait(CLOSE_RES, 2)  # the reply and the end notice
    assert codes(closes) == [0, 0] and [m["head"]["body"] for m in closes] == [b"", b""]
    wait_for(lambda: sb.tunnel.closed(conn), WAIT, "local close")
    assert sb.tunnel.closed(conn)["code"] == 1000
    assert [e["data"] for e in sb.tunnel.received(conn)] == ["echo#seq", "hello tunnel"]
    assert all(e["type"] == "text" for e in sb.tunnel.received(conn))
    # The key is gone: a text now gets the ping reply's ID with code 8.
    wait_for(lambda: (s.send(TEXT, b"late") or True) and s.got(PING_RES), 10, "unknown key")
    assert codes(s.got(PING_RES))[-1] == 8
    assert len(s.got(CLOSE_RES)) == 2


def test_duplicate_key_gets_code_7_and_the_first_session_carries_on(sb):
    s = open_session(sb, "dup", "echo")
    s.connect("echo#dup-again")
    assert codes(s.wait(CONNECT_RES, 2)) == [0, 7]
    s.send(TEXT, b"still here")
    assert s.wait(TEXT_RES)[0]["head"]["body"] == b"still here"
    assert not sb.tunnel.events(lambda e: e["event"] == "recv" and e["data"] == "echo#dup-again")
    # The same response topic with another sequence number is another session.
    other = open_session(sb, "dup", "echo", seq=2)
    assert other.conn != s.conn
    for x in (s, other):
        x.send(CLOSE)
        x.wait(CLOSE_RES, 2)


def test_requests_for_unknown_keys_and_without_response_topic(sb):
    s = Session(sb, "nobody")
    s.send(TEXT, b"x")
    s.send(PING)
    s.send(CLOSE)
    assert codes(s.wait(PING_RES, 2)) == [8, 8]
    assert codes(s.wait(CLOSE_RES)) == [8]
    sb.daemon.wait_line("ws :s/r/nobody/1 has closed ")
    sb.daemon.wait_line("can not find peer :s/r/nobody/1")
    n = len([l for l in sb.daemon.lines if "recv invaild ws msg with out response topic" in l])
    for msg_id in (CONNECT, TEXT, PING, CLOSE):
        sb.peer.publish_raw("s/i/%s/%d" % (UUID, msg_id), cloud_peer.request_payload(1, b"echo"))
    wait_for(lambda: len([l for l in sb.daemon.lines
                          if "recv invaild ws msg with out response topic" in l]) >= n + 4,
             WAIT, "four warnings")
    assert not sb.tunnel.events(lambda e: e["event"] == "recv" and e["data"] == "echo")


def test_binary_frames_arrive_byte_for_byte_and_local_pings_stay_local(sb):
    data = bytes(range(256)) + b"\x00\xff"
    s = open_session(sb, "bin", "binary:" + data.hex())
    assert s.wait(TEXT_RES)[0]["head"]["body"] == data
    p = open_session(sb, "lping", "ping")
    sb.tunnel.wait_event(lambda e: e["event"] == "pong" and e["conn"] == p.conn, what="pong")
    p.send(TEXT, b"after ping")
    assert [m["head"]["body"] for m in p.wait(TEXT_RES)] == [b"after ping"]
    for x in (s, p):
        x.send(CLOSE)
        x.wait(CLOSE_RES, 2)


def test_local_reset_ends_the_session_at_once(sb):
    s = Session(sb, "reset")
    t0 = time.monotonic()
    s.connect("reset#reset")
    assert s.wait(TEXT_RES)[0]["head"]["body"] == b"bye"
    notice = s.wait(CLOSE_RES)[0]
    assert notice["time"] - t0 < 3.0  # not the idle limit
    sb.daemon.wait_line("new frame reader err ")
    assert any("websocket is closed" in l for l in sb.daemon.lines)


def test_huge_frames_and_floods_do_not_disturb_other_sessions(sb):
    bystander = open_session(sb, "bystander", "echo")
    # Cloud traffic on the bystander keeps it within the idle limit however long the large
    # transfers take (a sanitizer build moves them several times slower).
    stop = threading.Event()

    def pinger():
        while not stop.wait(5.0):
            bystander.send(PING)
    th = threading.Thread(target=pinger, daemon=True)
    th.start()
    try:
        huge_frames_and_floods(sb, bystander)
    finally:
        stop.set()
        th.join()


def huge_frames_and_floods(sb, bystander):
    big = open_session(sb, "big", "huge:%d" % (4 << 20))
    assert big.wait(TEXT_RES)[0]["head"]["body"] == b"x" * (4 << 20)
    # Past the WebSocket layer's default of 16 MiB: as large as the broker takes from the
    # daemon (this broker names no limit), it arrives whole.
    over = open_session(sb, "over", "huge:%d" % (17 << 20))
    assert over.wait(TEXT_RES)[0]["head"]["body"] == b"x" * (17 << 20)
    # A flood from the cloud: every message is written, or dropped with a warning.
    flood = open_session(sb, "flood", "silent")
    infos = [flood.send(TEXT, b"m%d" % i, wait=False) for i in range(300)]
    for i in infos:
        i.wait_for_publish(10)

    def accounted():
        got = len(sb.tunnel.received(flood.conn)) - 1
        dropped = len([l for l in sb.daemon.lines if "ws msg queue of :s/r/flood/1 is full" in l])
        return got + dropped == 300
    wait_for(accounted, WAIT, "every flooded message written or dropped")
    # The local side talks back as fast as it can.
    fl = open_session(sb, "floodback", "flood:500")
    got = fl.wait(TEXT_RES, 500)
    assert [m["head"]["body"] for m in got] == [b"f-%d" % i for i in range(500)]
    bystander.send(TEXT, b"fine")
    assert bystander.wait(TEXT_RES)[0]["head"]["body"] == b"fine"
    for x in (bystander, big, over, flood, fl):
        x.send(CLOSE)
        x.wait(CLOSE_RES, 2)


def test_timed_cases_run_side_by_side(sb):
    """Idle limit, pings, read deadline, unreachable and garbage local server, together."""
    talker = open_session(sb, "idle", "talk")  # no cloud traffic: ends at the idle limit
    pinged = open_session(sb, "pinged", "echo")
    silent = open_session(sb, "quiet", "silent")
    t0 = time.monotonic()
    warn0 = len([l for l in sb.daemon.lines if "new fram reader failed, err:" in l])

    def reader_warnings():
        return len([l for l in sb.daemon.lines if "new fram reader failed, err:" in l]) - warn0

    stop = threading.Event()

    def pinger():
        while not stop.wait(5.0):
            pinged.send(PING)
            silent.send(PING)
    th = threading.Thread(target=pinger, daemon=True)
    th.start()
    try:
        # Nothing listens: five attempts a second apart, then the end notice.
        sb.tunnel.command(cmd="stop_listening")
        gone = Session(sb, "gone")
        g0 = time.monotonic()
        gone.connect("echo#gone")
        assert codes(gone.wait(CONNECT_RES)) == [0]
        assert gone.wait(CLOSE_RES, timeout=15)[0]["time"] - g0 > 4.0
        # An answer that is not HTTP: the same.
        sb.tunnel.command(cmd="mode", mode="garbage")
        sb.tunnel.command(cmd="listen")
        bad = Session(sb, "garbage")
        b0 = time.monotonic()
        bad.connect("echo#garbage")
        assert bad.wait(CLOSE_RES, timeout=15)[0]["time"] - b0 > 4.0
        sb.tunnel.command(cmd="mode", mode="ws")

        notice = talker.wait(CLOSE_RES, timeout=20)[0]
        assert 10.5 < notice["time"] - t0 < 14.0
        assert len(talker.got(TEXT_RES)) > 20  # the local side talked all along
        wait_for(lambda: len(pinged.got(PING_RES)) >= 3 and reader_warnings() >= 3, 20,
                 "three pings answered and three read deadlines passed")
    finally:
        stop.set()
        th.join()
    assert pinged.got(CLOSE_RES) == [] and silent.got(CLOSE_RES) == []
    assert codes(pinged.got(PING_RES)) == [0, 0, 0]
    pinged.send(TEXT, b"alive")
    assert pinged.wait(TEXT_RES)[0]["head"]["body"] == b"alive"
    assert sb.daemon.has("mq websocket is time out, close now")
    assert sb.daemon.has("init websocket client failed, err:dial ws://127.0.0.1:18081/wss")
    # The silent session: one read deadline warning per 5 s (three here), and it goes on.
    assert 3 <= reader_warnings() <= 8
    for x in (pinged, silent):
        x.send(CLOSE)
        x.wait(CLOSE_RES, 2)


def _threads_fds(pid):
    return (len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid)))


def test_thousand_sessions_leave_threads_and_fds_at_baseline(sb):
    pid = sb.daemon.proc.pid
    warm = open_session(sb, "warm", "echo")
    warm.send(CLOSE)
    warm.wait(CLOSE_RES, 2)
    wait_for(lambda: sb.tunnel.closed(warm.conn), WAIT, "warm-up closed")
    base = _threads_fds(pid)
    for batch in range(20):
        sessions = [Session(sb, "many%d" % batch, seq) for seq in range(1, 51)]
        infos = [s.send(CONNECT, b"echo", wait=False) for s in sessions]
        for i in infos:
            i.wait_for_publish(10)
        for s in sessions:
            s.wait(CONNECT_RES)
        wait_for(lambda: len(sb.tunnel.events(lambda e: e["event"] == "recv" and e["data"] == "echo"))
                 >= 50 * (batch + 1), WAIT, "local connections of batch %d" % batch)
        infos = [s.send(CLOSE, wait=False) for s in sessions]
        for i in infos:
            i.wait_for_publish(10)
        for s in sessions:
            s.wait(CLOSE_RES, 2)
    wait_for(lambda: _threads_fds(pid) == base, 20,
             "threads and fds back at %r (now %r)" % (base, _threads_fds(pid)))


def test_cloud_client_teardown_ends_every_session(sb):
    sessions = [open_session(sb, "down%d" % i, "echo") for i in range(3)]
    sb.local.command(cmd="server_info", uuid="", version=VERSION)  # the cloud client stops
    sb.daemon.wait_line("uuid is empty now")
    for s in sessions:
        wait_for(lambda: sb.tunnel.closed(s.conn), WAIT, "local close of %s" % s.key)
        assert sb.tunnel.closed(s.conn)["code"] == 1000
    # Back online: the old keys are gone.
    seen = len(sb.local.received_id(9))
    sb.local.command(cmd="server_info", uuid=UUID, version=VERSION)
    sb.wait_online(seen)
    sessions[0].send(PING)
    assert codes(sessions[0].wait(PING_RES)) == [8]
