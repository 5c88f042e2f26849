"""The messaging client against a real mosquitto over TLS, observed from the broker side.

Layout inside a private network namespace:
    client under test (mqtt_probe) --TLS--> recording listener :1884 --TCP--> mosquitto :1883
    client under test (mqtt_probe) --TLS--> mosquitto :8883 (its -v log is checked)
    cloud peer (python paho) --TCP--> mosquitto :1883
The recording listener decodes every MQTT packet with its own parser, so the CONNECT,
SUBSCRIBE, PUBLISH and DISCONNECT bytes are checked independently of the client's code.
"""

import json
import os
import time

import pytest

import broker
import cloud_peer
import lb_server
import mitm
import netns
import online
import probe
from online import PASSWORD, PEER_PASSWORD

PLAIN = online.PLAIN_PORT
PROXIED = online.ProbeSandbox.PROXIED
DIRECT = online.ProbeSandbox.DIRECT
OTHER_CA = online.ProbeSandbox.OTHER_CA
OTHER_HOST = online.ProbeSandbox.OTHER_HOST
REFUSING = 1887
LB_PORT = online.LB_PORT
LB_REQUEST_SALT = "k3Lm8Qw2Zx5v"          # 12 characters
LB_RESPONSE_SALT = "Hn4Tb7Yc1Rf9Ud2Js6Pa"  # 20 characters


@pytest.fixture(scope="module")
def sb():
    s = online.ProbeSandbox("mqtt-e2e-")
    yield s
    s.stop()


def start_probe(sb, uuid, lb_id, port=PROXIED, extra=()):
    sb.since = sb.proxy.connections()  # connections of earlier tests are not looked at
    args = ["--mode", "client", "--uuid", uuid, "--lb-id", str(lb_id),
            "--broker", "tcps://localhost:%d" % port, "--password", PASSWORD, "--ca", sb.ca.cert]
    return probe.Probe(args + list(extra))


def conns_of(sb, client_id):
    return [p["conn"] for p in sb.proxy.packets(direction="c2b", kind="CONNECT")
            if p["client_id"] == client_id and p["conn"] > sb.since]


def packets_of(sb, client_id, kind, direction="c2b"):
    conns = set(conns_of(sb, client_id))
    return [p for p in sb.proxy.packets(direction=direction, kind=kind) if p["conn"] in conns]


def status_json(payload):
    assert payload.startswith(b"06ffff"), payload
    return json.loads(payload[6:])


@pytest.fixture
def connected(sb):
    """A client for UUID u1 with load-balancer ID 7, connected through the recording listener."""
    p = start_probe(sb, "u1", 7)
    p.wait_state(2, timeout=20)
    p.wait_log(r"broker connect hander  sucess id:1")
    sb.proxy.wait_packet(lambda k: k["kind"] == "SUBACK" and k["conn"] in conns_of(sb, "school__7"))
    yield p
    # The client lived through the test and ends at our quit, cleanly (close() checks its log).
    assert p.proc.poll() is None, "mqtt_probe ended during the test: status %d" % p.proc.returncode
    assert p.close() == 0


def test_connect_packet_carries_identity_credentials_and_will(sb, connected):
    [c] = packets_of(sb, "school__7", "CONNECT")
    assert c["protocol"] == "MQTT" and c["level"] == 5
    assert c["client_id"] == "school__7"
    assert c["username"] == "web"
    assert c["password"] == PASSWORD.encode()
    assert c["keep_alive"] == 10
    assert c["clean_start"] is False
    # No Session Expiry Interval; only the largest packet the daemon takes (16 MiB).
    assert c["properties"] == {39: 16 << 20}
    will = c["will"]
    assert will["topic"] == "s/o/u1/1"
    assert will["qos"] == 2 and will["retain"] is True
    assert will["properties"] == {24: 20}  # Will Delay Interval
    status = status_json(will["payload"])
    assert list(status) == ["client_id", "state", "broker", "type", "name", "uuid", "mac_addr", "ip", "protocol",
                            "version"]
    assert status["client_id"] == 7 and status["state"] == 0
    assert status["broker"] == "tcps://localhost:%d" % PROXIED
    assert status["type"] == 2 and status["name"] == "school" and status["uuid"] == "u1"
    assert status["protocol"] == 1


def test_one_subscribe_with_no_local_then_hello(sb, connected):
    conn = conns_of(sb, "school__7")[0]
    sb.proxy.wait_packet(lambda k: k["kind"] == "PUBLISH" and k["conn"] == conn and k["topic"] == "s/o/u1/1")
    sent = [p for p in sb.proxy.packets(direction="c2b", conn=conn) if p["kind"] in ("PUBLISH", "SUBSCRIBE")]
    # Subscribed before the hello: a request sent on seeing it is not lost.
    sub, hello = sent[0], sent[1]
    assert hello["kind"] == "PUBLISH" and sub["kind"] == "SUBSCRIBE"
    assert hello["topic"] == "s/o/u1/1"
    assert hello["qos"] == 1 and hello["retain"] is True  # configured QoS 2, published with 1
    assert hello["properties"] == {}
    assert hello["payload"].startswith(b'06ffff{"client_id":7,"state":1,"broker":')
    assert [(e["topic"], e["qos"], e["no_local"], e["retain_as_published"], e["retain_handling"])
            for e in sub["entries"]] == [
        ("s/r/u1/#", 2, True, False, 0),
        ("s/i/u1/#", 1, True, False, 0),
        ("s/i/all/#", 1, True, False, 0),
    ]
    assert len(packets_of(sb, "school__7", "SUBSCRIBE")) == 1
    # The cloud sees the hello as a retained message.
    m = sb.peer.wait_for(lambda m: m["topic"] == "s/o/u1/1" and m["payload"] == hello["payload"])
    assert m["retain"] is True and m["qos"] == 1


def test_request_sent_on_seeing_the_hello_is_not_lost(sb):
    # The cloud sends a request the moment it sees the school's online hello, and the broker
    # is slow to acknowledge (300 ms per packet towards the school). With no session kept,
    # a request that reaches the broker before the SUBSCRIBE would be lost: the client
    # subscribes first, then says hello.
    def slow_acks(pk, raw):
        if pk["direction"] == "b2c" and pk["kind"] in ("PUBACK", "SUBACK") \
                and pk["conn"] in conns_of(sb, "school__13"):
            time.sleep(0.3)
        return None

    def on_hello(m):
        if m["topic"] == "s/o/u13/1" and status_json(m["payload"])["state"] == 1:
            sb.peer.request("u13", 4, b"at-once", seq=5, wait=False)
        return None

    sb.proxy.rewrite = slow_acks
    sb.peer.replies[1] = on_hello
    p = start_probe(sb, "u13", 13)
    try:
        ev = p.wait_event(lambda e: e.get("event") == "request" and e["msg_id"] == 4, timeout=20)
        assert ev["peer"] is not None
        conn = conns_of(sb, "school__13")[0]
        sent = [k["kind"] for k in sb.proxy.packets(direction="c2b", conn=conn)
                if k["kind"] in ("PUBLISH", "SUBSCRIBE")]
        assert sent[:2] == ["SUBSCRIBE", "PUBLISH"]
    finally:
        sb.proxy.rewrite = None
        sb.peer.replies.pop(1, None)
        p.close()


def test_mosquitto_sees_connect_and_subscriptions(sb):
    start = sb.broker.log_size()
    p = start_probe(sb, "u9", 9, port=DIRECT)
    try:
        p.wait_state(2, timeout=20)
        sb.broker.wait_log(r"New client connected from \S+ as school__9 \(p5, c0, k10, u'web'\)\.", start=start)
        sb.broker.wait_log(r"Will message specified \(\d+ bytes\) \(r1, q2\)\.\n.*\ts/o/u9/1", start=start)
        m = sb.broker.wait_log(r"Received SUBSCRIBE from school__9\n.*\ts/r/u9/# \(QoS 2\)\n.*school__9 2 s/r/u9/#\n"
                               r".*\ts/i/u9/# \(QoS 1\)\n.*school__9 1 s/i/u9/#\n"
                               r".*\ts/i/all/# \(QoS 1\)\n.*school__9 1 s/i/all/#\n", start=start)
        assert m
    finally:
        p.close()


def test_single_subscription(sb):
    p = start_probe(sb, "u7", 17, extra=["--no-subscribe"])
    try:
        p.wait_state(2, timeout=20)
        sub = sb.proxy.wait_packet(lambda k: k["kind"] == "SUBSCRIBE" and k["conn"] in conns_of(sb, "school__17"))
        assert [(e["topic"], e["qos"], e["no_local"]) for e in sub["entries"]] == [("s/r/u7/#", 2, True)]
        r = p.command("sync s/o/u7/2 1 3 single", timeout=10)
        assert r["err"] == "" and r["id"] == 3
        assert not any("failed to subscribe" in l for l in p.logs())
    finally:
        assert p.close() == 0


def test_no_local_own_publish_not_delivered_back(sb, connected):
    assert connected.command("req s/i/u1/77 1 mine")["err"] == ""
    sb.peer.wait_for(lambda m: m["topic"] == "s/i/u1/77")
    # A later message on the same subscription arrives; the client's own never does.
    sb.peer.request("u1", 78, b"from-cloud", seq=5)
    ev = connected.wait_event(lambda e: e.get("event") == "request" and e["msg_id"] == 78)
    assert ev["peer"] == {"response_topic": "s/r/cloud/", "seq": 5}
    assert ev["body"] == "from-cloud"
    assert [e["msg_id"] for e in connected.requests()] == [78]


def test_correlated_request_gets_its_response(sb, connected):
    r = connected.command('sync s/o/u1/2 1 3 {"uuid":"u1"}', timeout=10)
    assert r["err"] == ""
    assert r["id"] == 3 and r["code"] == 0
    assert r["msg"] == cloud_peer.JOIN_BODY.decode()
    req = sb.peer.wait_for(lambda m: m["topic"] == "s/o/u1/2")
    assert req["response_topic"] == "s/r/u1/"
    assert req["message_expiry"] == 3
    assert req["head"]["req"] and req["head"]["body"] == b'{"uuid":"u1"}'
    assert req["payload"][:2] == b"06" and len(req["payload"]) == 6 + len(b'{"uuid":"u1"}')


def test_response_with_other_message_id_is_skipped(sb, connected):
    def script(m):
        # First a response on the same sequence number with another message ID.
        sb.peer.publish_raw(m["response_topic"] + "5", cloud_peer.response_payload(m["head"]["seq"], 0, b"wrong"))
        return (0, b"right")

    sb.peer.replies[200] = script
    sb.peer.answer_ids[200] = 201
    try:
        r = connected.command("sync s/o/u1/200 1 201 x", timeout=10)
        assert r["err"] == "" and r["id"] == 201 and r["msg"] == "right"
        connected.wait_log(r"warning recv un matched msg:5 , expect:201$")
    finally:
        del sb.peer.replies[200]


def test_request_times_out_and_frees_its_sequence_number(sb, connected):
    r = connected.command("sync s/o/u1/55 1 56 nobody-answers", timeout=10)
    assert r["err"] == "wait response payload time out"
    req = sb.peer.wait_for(lambda m: m["topic"] == "s/o/u1/55")
    seq = req["head"]["seq"]
    connected.wait_log(r"warning get Msg :%d &\{Topic:s/o/u1/55 .* response failed$" % seq)
    connected.wait_log(r"debug free id :%d now$" % seq)
    # A late answer finds the number free and is dropped.
    sb.peer.publish_raw("s/r/u1/56", cloud_peer.response_payload(seq, 0, b"late"))
    connected.wait_log(r"warning msgChan of seqID:%d has free, drop msg: id:56, code:0, late$" % seq)


def test_many_requests_in_flight(sb, connected):
    start = connected.event_count()
    connected.send("syncn 32 s/o/u1/2 3 body")
    results = [connected.wait_event(lambda e, k=k: e.get("cmd") == "sync" and e.get("index") == k, 15, start)
               for k in range(32)]
    assert all(r["err"] == "" and r["id"] == 3 for r in results)


def test_bad_input_is_logged_and_survived(sb, connected):
    sb.peer.publish_raw("s/i/u1/abc", b"060001x")                  # message ID not a number
    connected.wait_log(r"warning invalid msg id :abc$")
    connected.wait_log(r"warning get topic failed, Msg:.*,topic:s/i/u1/abc$")
    sb.peer.publish_raw("s/i/u1", b"060001x")                      # three levels
    connected.wait_log(r"warning get topic failed, Msg:.*,topic:s/i/u1$")
    sb.peer.publish_raw("s/i/u1/4", b"zz0102")                     # bad head
    connected.wait_log(r"warning recv invalid payload :zz0102, err:payload is invalid$")
    sb.peer.publish_raw("s/i/u1/4", b"")                           # empty
    connected.wait_log(r"warning recv invalid payload :, err:payload len is invalid, len=0$")
    sb.peer.publish_raw("s/r/u1/101", cloud_peer.response_payload(999, 0, b"{}"))  # nobody waits
    connected.wait_log(r"warning msgChan of seqID:999 has free, drop msg: id:101, code:0, \{\}$")
    # A request without a Response Topic reaches the handler without a peer.
    sb.peer.publish_raw("s/i/u1/14", cloud_peer.request_payload(3, b""))
    ev = connected.wait_event(lambda e: e.get("event") == "request" and e["msg_id"] == 14)
    assert ev["peer"] is None
    assert connected.command("respnil 0 15")["err"] == "peer is nil"
    # Still connected and working.
    assert connected.command("sync s/o/u1/2 1 3 again")["err"] == ""
    assert connected.states() == [1, 2]


def test_request_whose_response_topic_cannot_be_answered_is_refused_and_the_link_stays(sb, connected):
    # An answer to any of these would make the broker end the connection (wildcard, or a
    # topic past MQTT's 65,535 bytes once the message ID is appended): refused on receipt.
    cases = [
        ("hsink/#", r'"hsink/#" holds a wildcard \(\+ or #\)'),
        ("hsink/+/x/", r'"hsink/\+/x/" holds a wildcard \(\+ or #\)'),
        ("r" * 65530, r'"r{1024}\.\.\.\(64506 more bytes\)" leaves no room for a message ID'),
    ]
    for rt, shown in cases:
        sb.peer.request("u1", 4, b"refuse-me", seq=9, response_topic=rt)
        connected.wait_log(r"warning refuse request topic:s/i/u1/4, its response topic %s: "
                           r"no answer is possible$" % shown)
    sb.peer.request("u1", 4, b"after-refusals", seq=10)
    connected.wait_event(lambda e: e.get("event") == "request" and e["body"] == "after-refusals")
    assert not [e for e in connected.events() if e.get("event") == "request" and e["body"] == "refuse-me"]
    # Nor does the client publish to a topic the broker would refuse.
    r = connected.command("resp hsink/# 10 0 77 x")
    assert r["err"] == "invalid topic name hsink/#77: holds a wildcard (+ or #)"
    assert connected.command("resp s/r/cloud/ 10 0 77 answered")["err"] == ""
    sb.peer.wait_for(lambda m: m["topic"] == "s/r/cloud/77" and m["payload"] == b"04000a00answered")
    assert connected.states() == [1, 2]  # the connection stayed up throughout
    assert len(conns_of(sb, "school__7")) == 1


def test_garbage_from_broker_drops_link_and_client_reconnects(sb, connected):
    hellos = len(packets_of(sb, "school__7", "PUBLISH"))
    n = connected.event_count()
    sb.proxy.inject_to_client(b"\xf0\x05garbage-bytes")
    connected.wait_state(0, timeout=20, start=n)
    connected.wait_state(2, timeout=30, start=n)
    sb.proxy.wait_packet(lambda k: k["kind"] == "SUBSCRIBE" and k["conn"] == max(conns_of(sb, "school__7")))
    sb.proxy.wait_packet(lambda k: k["kind"] == "PUBLISH" and k["conn"] == max(conns_of(sb, "school__7")))
    assert len(packets_of(sb, "school__7", "PUBLISH")) > hellos
    assert connected.command("sync s/o/u1/2 1 3 after-garbage", timeout=10)["err"] == ""


def test_refused_subscription_is_retried_after_5_seconds(sb):
    refused = []

    def deny_first_suback(pk, raw):
        # The first SUBACK to school__11 says "not authorized" (0x87) for every filter.
        if pk["kind"] == "SUBACK" and pk["direction"] == "b2c" and not refused \
                and pk["conn"] in conns_of(sb, "school__11"):
            refused.append(pk)
            body = pk["packet_id"].to_bytes(2, "big") + b"\x00" + bytes([0x87] * len(pk["reason_codes"]))
            return mitm.encode_packet(0x90, body)
        return None

    sb.proxy.rewrite = deny_first_suback
    p = start_probe(sb, "u11", 11)
    try:
        p.wait_state(2, timeout=20)
        p.wait_log(r"warning client:1 failed to subscribe \(&\{Subscriptions:\[\{Topic:s/r/u11/# QoS:2 NoLocal:true "
                   r".*\}\]\}\)\. This is likely to mean no messages will be received\. :subscription to s/r/u11/# "
                   r"refused: reason code 0x87")
        p.wait_log(r"warning re subscribe next 5 seconds$")
        conn = conns_of(sb, "school__11")[0]
        subs = lambda: [k for k in sb.proxy.packets(direction="c2b", kind="SUBSCRIBE") if k["conn"] == conn]
        sb.proxy.wait_packet(lambda k: k["kind"] == "SUBACK" and k["conn"] == conn and k is not refused[0]
                             and len(subs()) == 2, timeout=15)
        assert [e["topic"] for e in subs()[1]["entries"]] == ["s/r/u11/#", "s/i/u11/#", "s/i/all/#"]
        sb.peer.request("u11", 4, b"after-resubscribe", seq=2)
        p.wait_event(lambda e: e.get("event") == "request" and e["msg_id"] == 4)
        assert p.states() == [1, 2]  # the connection stayed up throughout
    finally:
        sb.proxy.rewrite = None
        p.close()


@pytest.mark.parametrize("body,line", [
    (b"\x8e\x00", r"info server:1 1 requested disconnect; reason Code: 142$"),
    (b"\x8b\x0d\x1f\x00\x0agoing away", r"info server:1 2 requested disconnect: going away$"),
], ids=["no-properties", "reason-string"])
def test_broker_disconnect_is_reported_and_survived(sb, body, line):
    p = start_probe(sb, "u12", 12)
    try:
        p.wait_state(2, timeout=20)
        assert p.command("sync s/o/u12/2 1 3 before", timeout=10)["err"] == ""  # subscribed for sure
        n = p.event_count()
        sb.proxy.inject_to_client(mitm.encode_packet(0xE0, body))  # DISCONNECT from the "broker"
        p.wait_state(0, timeout=20, start=n)
        p.wait_log(line)
        p.wait_state(2, timeout=30, start=n)
        assert len(packets_of(sb, "school__12", "CONNECT")) == 2
        assert p.command("sync s/o/u12/2 1 3 after-disconnect", timeout=10)["err"] == ""
    finally:
        p.close()


def test_response_and_retained_senders(sb, connected):
    r = connected.command("resp s/r/cloud/ 258 9 5 answer-body")
    assert r["err"] == ""
    m = sb.peer.wait_for(lambda m: m["topic"] == "s/r/cloud/5")
    assert m["payload"] == b"04010209answer-body"
    assert m["message_expiry"] == 3 and m["qos"] == 1 and m["retain"] is False
    assert connected.command("retain s/o/u1/300 kept")["err"] == ""
    m = sb.peer.wait_for(lambda m: m["topic"] == "s/o/u1/300")
    assert m["payload"] == b"06ffffkept" and m["retain"] is True and m["message_expiry"] is None
    r = connected.command("status")
    assert r["ret"] == 0
    m = sb.peer.wait_for(lambda m: m["topic"] == "s/o/u1/1" and status_json(m["payload"])["state"] == 1,
                         start=sb.peer.count() - 1)
    assert m["retain"] is True


def test_broker_restart_renews_hello_and_subscription(sb):
    # --join-on-up: a request sent by a task that the ConnectSuccess report starts goes out
    # after that connection's SUBSCRIBE, so its response is never lost.
    p = start_probe(sb, "u3", 3, extra=["--join-on-up"])
    try:
        p.wait_state(2, timeout=20)
        sb.proxy.wait_packet(lambda k: k["kind"] == "SUBACK" and k["conn"] in conns_of(sb, "school__3"))
        p.wait_event(lambda e: e.get("cmd") == "join", timeout=10)  # the first join is answered
        n = p.event_count()
        sb.proxy.refuse = True  # the client comes back only once the cloud peer is back too
        try:
            sb.broker.restart()
            sb.peer.stop()
            sb.peer = cloud_peer.CloudPeer(PLAIN, "cloud", PEER_PASSWORD)
            sb.peer.start()
        finally:
            sb.proxy.refuse = False
        p.wait_state(0, timeout=20, start=n)
        p.wait_log(r"info server:1 (request disconnect: |[12] requested disconnect)")
        p.wait_state(2, timeout=40, start=n)
        sb.proxy.wait_packet(lambda k: k["kind"] == "SUBACK" and k["conn"] == max(conns_of(sb, "school__3")),
                             timeout=10)
        assert len(packets_of(sb, "school__3", "SUBSCRIBE")) == 2
        sb.proxy.wait_packet(lambda k: k["kind"] == "PUBLISH" and k["topic"] == "s/o/u3/1"
                             and k["conn"] == max(conns_of(sb, "school__3")), timeout=10)
        hellos = [k for k in packets_of(sb, "school__3", "PUBLISH") if k["topic"] == "s/o/u3/1"]
        assert len(hellos) == 2
        assert p.command("sync s/o/u3/2 1 3 after-restart", timeout=10)["err"] == ""
        joins = lambda: [e for e in p.events() if e.get("cmd") == "join"]
        p.wait_event(lambda e: e.get("cmd") == "join" and len(joins()) == 2, timeout=10)
        assert [(j["err"], j["id"]) for j in joins()] == [("", 3), ("", 3)]
    finally:
        p.close()


@pytest.mark.parametrize("port", [OTHER_CA, OTHER_HOST], ids=["other-ca", "other-host"])
def test_certificate_refused(sb, port):
    p = start_probe(sb, "u4", 4, port=port)
    try:
        p.wait_log(r"warning client:1 broker :tcps://localhost:%d connect err, err:" % port, timeout=20)
        p.wait_log(r"warning connect count:1, wait$")
        assert 2 not in p.states()
        proxy = sb.other_ca if port == OTHER_CA else sb.other_host
        assert proxy.packets() == []  # no MQTT byte ever crossed the refused TLS handshake
        assert p.command("disconnect")["err"] == ""
        p.wait_log(r"error connect is nil of id:1$")
    finally:
        p.close()


def test_refusing_broker_gives_up_after_ten_attempts(sb):
    refusing = broker.Broker(os.path.join(sb.dir, "refusing"), tls_port=REFUSING, cert=sb.cert, key=sb.key,
                             refuse_all=True)
    refusing.start()
    try:
        p = start_probe(sb, "u5", 5, port=REFUSING)
        p.wait_log(r"warning cur connect is has cancel stop now by first$", timeout=120)
        msgs = p.log_messages()
        counts = [m for m in msgs if m.startswith("warning connect count:")]
        assert counts == ["warning connect count:%d, wait" % i for i in range(1, 10)]
        errs = [m for m in msgs if m.startswith("warning client:1 broker :tcps://localhost:%d connect err" % REFUSING)]
        assert len(errs) == 10
        assert [m for m in msgs if "can not connect broker" in m] == [
            "warning can not connect broker:tcps://localhost:%d when a long time clientID:1" % REFUSING]
        assert not any("MQTT服务断开" in m for m in msgs)  # no reconnect loop after giving up
        assert p.close() == 0  # all of the probe's output has been read now
        assert p.states() == [1, 3]
    finally:
        refusing.close()


def test_disconnect_sends_reason_4_and_will_fires_later(sb):
    p = start_probe(sb, "u6", 6)
    try:
        p.wait_state(2, timeout=20)
        sb.proxy.wait_packet(lambda k: k["kind"] == "SUBACK" and k["conn"] in conns_of(sb, "school__6"))
        start = sb.peer.count()
        assert p.command("disconnect", timeout=10)["err"] == ""
        d = sb.proxy.wait_packet(lambda k: k["kind"] == "DISCONNECT" and k["direction"] == "c2b"
                                 and k["conn"] in conns_of(sb, "school__6"))
        assert d["reason_code"] == 4
        # A send after the stop is refused with an error (not reported sent), and the client
        # lives on (it answers the next commands and ends cleanly below).
        assert p.command("req s/o/u6/9 1 x")["err"] != ""
        will = sb.peer.wait_for(lambda m: m["topic"] == "s/o/u6/1" and status_json(m["payload"])["state"] == 0,
                                timeout=40, start=start)
        assert will["retain"] is True
        assert status_json(will["payload"])["client_id"] == 6
        assert p.command("drop")["err"] == ""
    finally:
        assert p.close() == 0


def test_disconnect_before_first_connection_cancels_it(sb):
    p = start_probe(sb, "u8", 8, port=1999)  # nothing listens there
    try:
        p.wait_log(r"warning connect count:1, wait$", timeout=20)
        assert p.command("disconnect")["err"] == ""
        p.wait_log(r"error connect is nil of id:1$")
        p.wait_log(r"info find connect cancel , cancel it$")
        p.wait_log(r"warning cur connect is has cancel stop now by first$")
        assert p.command("drop", timeout=20)["err"] == ""
    finally:
        assert p.close() == 0


def test_password_never_logged(sb, connected):
    connected.command("sync s/o/u1/2 1 3 x")
    assert not any(PASSWORD in l for l in connected.logs())


def test_group_client_uses_uuid_and_client_id_zero(sb):
    sb.since = sb.proxy.connections()
    p = probe.Probe(["--mode", "group", "--uuid", "g1", "--broker", "tcps://localhost:%d" % PROXIED,
                     "--password", PASSWORD, "--ca", sb.ca.cert])
    try:
        p.wait_state(2, timeout=20)
        [c] = packets_of(sb, "g1", "CONNECT")
        assert status_json(c["will"]["payload"])["client_id"] == 0
        hello = sb.peer.wait_for(lambda m: m["topic"] == "s/o/g1/1")
        assert status_json(hello["payload"])["client_id"] == 0
        assert status_json(hello["payload"])["state"] == 1
    finally:
        p.close()


def test_school_factory_gets_school_7_from_the_load_balancer(sb):
    netns.trust_ca(sb.ca.cert)  # the load balancer's certificate comes from the same test CA
    lb = lb_server.LbServer(LB_PORT, sb.cert, sb.key, LB_REQUEST_SALT, LB_RESPONSE_SALT,
                            broker="tcps://localhost:%d" % PROXIED, client_id=7)
    lb.cases = ["status", "id0", "good"]
    lb.start()
    sb.since = sb.proxy.connections()
    p = probe.Probe(["--mode", "school", "--uuid", "u1", "--version", "1.3.6", "--password", PASSWORD,
                     "--ca", sb.ca.cert, "--lb-host", "localhost:%d/" % LB_PORT,
                     "--lb-request-salt", LB_REQUEST_SALT, "--lb-response-salt", LB_RESPONSE_SALT,
                     "--fast-waits"])
    try:
        p.wait_state(2, timeout=30)
        waits = [e["seconds"] for e in p.events() if e.get("event") == "wait"]
        assert waits == [1, 2]
        p.wait_log(r"warning get client id failed, err:get client id failed, message:school is online, "
                   r"retry next time:1$")
        p.wait_log(r"warning client id is invaild from auth ret$")
        ready = p.wait_event(lambda e: e.get("event") == "ready")
        assert ready["lb_id"] == 7
        [c] = packets_of(sb, "school__7", "CONNECT")
        assert status_json(c["will"]["payload"])["client_id"] == 7
        assert status_json(c["will"]["payload"])["version"] == "1.3.6"
        sub = sb.proxy.wait_packet(lambda k: k["kind"] == "SUBSCRIBE" and k["conn"] in conns_of(sb, "school__7"))
        assert [e["topic"] for e in sub["entries"]] == ["s/r/u1/#", "s/i/u1/#", "s/i/all/#"]
        reqs = lb.requests()
        assert len(reqs) == 3 and all(r["sign_ok"] for r in reqs)
        assert [r["json"]["info"]["uuid"] for r in reqs] == ["u1"] * 3
        assert reqs[0]["json"]["info"]["name"] == "school" and reqs[0]["json"]["info"]["type"] == 2
    finally:
        p.close()
        lb.stop()
