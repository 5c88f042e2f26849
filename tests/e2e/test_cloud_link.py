#!/usr/bin/python3
"""The cloud link end to end: the daemon between a scripted local server, a scripted HTTPS
load balancer and a cloud peer on a real mosquitto.

Layout inside a private network and mount namespace (sandbox/netns.py):
    local server (sandbox/local_server.py) <-WS :18086- daemon
    daemon -HTTPS :8443-> load balancer (sandbox/lb_server.py), test CA trusted there only
    daemon -TLS :1884-> mosquitto <-TCP :1883- cloud peer (sandbox/cloud_peer.py)

    daemon -TLS 127.0.0.2:1884-> group server's mosquitto <-TCP :1883- group peer

The main path: the local server reports its identity, the daemon makes one cloud client,
which gets its client ID and broker from the load balancer, connects as school__<id>,
joins (the join body is checked byte for byte), goes online and tells the local server so
in order; a message the local server forwards is published on s/o/<uuid>/<id>, and a cloud
request that the proxy does not handle reaches the local server unchanged. Then the
cases of a running link: a lost broker, a token answer saying the node is offline, a
refused join (retried after the real 30 s), a group server address (a second client on
its own broker) and a version change (every client joins again).
"""

import base64
import json

import pytest

import cloud_peer
import online as sandbox
from daemon import wait_for
from online import (GROUP_IP, LB_CLIENT_ID, LB_HOST, UUID, VERSION, WAIT,
                    cloud_info)


@pytest.fixture(scope="module")
def sb():
    s = sandbox.start("cloud-link-e2e-")
    yield s
    s.stop()


def joins(peer):
    return peer.messages("s/o/%s/2" % UUID)


def online(sb):
    sb.wait_online()


def test_identity_report_leads_to_one_joined_cloud_client(sb):
    # One cloud client: one load-balancer exchange for the reported UUID.
    req = sb.lb.wait_requests(1, timeout=WAIT)[0]
    assert req["path"] == "/lb/node/get-client-id"
    assert req["json"]["info"]["uuid"] == UUID
    assert req["sign_ok"] is True

    # It connects to the broker the load balancer named, as school__<id>.
    sb.broker.wait_log(r"as school__%d " % LB_CLIENT_ID, timeout=WAIT)

    # The join, byte for byte. Only loopback exists here: both address lists are empty.
    join = sb.peer.wait_for(lambda m: m["topic"] == "s/o/%s/2" % UUID, timeout=WAIT)
    assert join["head"]["req"] is True
    assert join["response_topic"] == "s/r/%s/" % UUID
    assert join["head"]["body"] == (
        b'{"mac":[],"ip":[],"uuid":"' + UUID.encode() + b'","broker":"","version":"2102",'
        b'"client_id":7}')

    # The local server hears: connecting, the token, online.
    want = [cloud_info("", 1), cloud_info("cloud-token-join", 1), cloud_info("cloud-token-join", 2)]
    wait_for(lambda: len(sb.local.received_id(9)) >= 3, what="three CloudInfo messages")
    assert sb.local.received_id(9) == want
    # Exactly one client and one exchange.
    assert len(sb.lb.requests()) == 1
    assert len(sb.peer.messages("s/o/%s/2" % UUID)) == 1
    assert sb.daemon.has("new client sucess id:1 ip:" + LB_HOST)
    # The join gave a token: no token request.
    assert sb.peer.messages("s/o/%s/100" % UUID) == []


def test_forwarded_message_is_published_on_the_output_topic(sb):
    wait_for(lambda: cloud_info("cloud-token-join", 2) in sb.local.received_id(9), what="online")
    start = sb.peer.count()
    sb.local.command(cmd="forward", cloud_id=77, peer=2, data="hello <cloud> & more")
    m = sb.peer.wait_for(lambda m: m["topic"] == "s/o/%s/77" % UUID, timeout=WAIT, start=start)
    assert m["head"]["req"] is True
    assert m["head"]["body"] == b"hello <cloud> & more"
    assert m["response_topic"] is None
    assert m["qos"] == 1


def test_unknown_cloud_request_reaches_the_local_server(sb):
    wait_for(lambda: cloud_info("cloud-token-join", 2) in sb.local.received_id(9), what="online")
    body = b'{"x":1,"token":"abcdef0123456789"}'
    sb.peer.request(UUID, 30, body, seq=9)
    want = '{"id":20,"peer":2,"cloud_id":30,"data":"%s"}' % base64.b64encode(body).decode()
    wait_for(lambda: sb.local.received_id(20), what="CloudRequestMsg")
    assert sb.local.received_id(20) == [want]
    # The debug line shows the token masked only.
    sb.daemon.wait_line('recv msg id:30 {"x":1,"token":"***"}')
    assert not sb.daemon.has("abcdef0123456789")


def test_killed_broker_brings_the_client_back_with_a_new_messaging_client(sb):
    wait_for(lambda: cloud_info("cloud-token-join", 2) in sb.local.received_id(9), what="online")
    seen = len(sb.local.received_id(9))
    lb_seen = len(sb.lb.requests())
    joined = len(joins(sb.peer))
    log_at = sb.broker.log_size()

    sb.broker.kill()  # no clean shutdown: the connections just end
    sb.broker.start()
    # The local server hears of the loss, then of the new connection and the new join.
    wait_for(lambda: cloud_info("cloud-token-join", 2) in sb.local.received_id(9)[seen + 1:],
             what="online again")
    after = sb.local.received_id(9)[seen:]
    assert after[0] == cloud_info("cloud-token-join", 0)
    assert after[-1] == cloud_info("cloud-token-join", 2)
    # Torn down, then a new messaging client with a new ID, after a new exchange.
    sb.daemon.wait_line("new client sucess id:2 ip:" + LB_HOST)
    assert len(sb.lb.requests()) == lb_seen + 1
    sb.broker.wait_log(r"as school__%d " % LB_CLIENT_ID, timeout=WAIT, start=log_at)
    wait_for(lambda: len(joins(sb.peer)) > joined, what="second join")


def test_token_answer_offline_makes_the_client_join_again(sb):
    online(sb)
    seen = len(joins(sb.peer))
    tokens = len(sb.peer.messages("s/o/%s/100" % UUID))
    sb.peer.replies[100] = (12, b"")  # ReturnUUIDIsOffline
    try:
        start = sb.peer.count()
        sb.local.command(cmd="get_token", peer=2)
        req = sb.peer.wait_for(lambda m: m["topic"] == "s/o/%s/100" % UUID, timeout=WAIT,
                               start=start)
        assert req["response_topic"] == "s/r/%s/" % UUID
        sb.daemon.wait_line("recv uuid is offline code, re join request now")
        wait_for(lambda: len(joins(sb.peer)) > seen, what="the join after code 12")
    finally:
        sb.peer.replies[100] = (0, cloud_peer.TOKEN_BODY)
    assert len(sb.peer.messages("s/o/%s/100" % UUID)) == tokens + 1
    online(sb)


def test_refused_join_is_retried_30_s_later(sb):
    online(sb)
    seen = len(joins(sb.peer))
    answers = []

    def refuse_first(m):
        answers.append(m)
        return (11, b"") if len(answers) == 1 else (0, cloud_peer.JOIN_BODY)  # ReturnUUIDIsOnline

    sb.peer.replies[100] = (12, b"")  # a join on demand, as above
    sb.peer.replies[2] = refuse_first
    try:
        sb.local.command(cmd="get_token", peer=2)
        sb.daemon.wait_line("uuid:%s is online in cloud" % UUID)
        # The retry waits for the real timer; nothing else joins meanwhile.
        wait_for(lambda: len(joins(sb.peer)) >= seen + 2, timeout=WAIT,
                 what="the retried join")
    finally:
        sb.peer.replies[100] = (0, cloud_peer.TOKEN_BODY)
        sb.peer.replies[2] = (0, cloud_peer.JOIN_BODY)
    first, second = joins(sb.peer)[seen:seen + 2]
    gap = second["time"] - first["time"]
    assert 29.5 <= gap <= 40, gap
    assert first["head"]["body"] == second["head"]["body"]
    online(sb)


def test_group_server_address_makes_a_second_client_on_its_broker(sb):
    online(sb)
    seen = len(sb.local.received_id(18))
    lb_seen = len(sb.lb.requests())
    sb.local.command(cmd="group_server", ip=GROUP_IP)
    sb.daemon.wait_line("can not find peer :1 client, ip:" + GROUP_IP)
    # No load balancer for the group server: the UUID is the client ID.
    sb.group_broker.wait_log(r"as %s " % UUID, timeout=WAIT)
    join = sb.group_peer.wait_for(lambda m: m["topic"] == "s/o/%s/2" % UUID, timeout=WAIT)
    body = json.loads(join["head"]["body"])
    assert body["uuid"] == UUID and body["version"] == "2102" and body["client_id"] == 0
    want = ['{"id":18,"cloud_state":1,"token":""}',
            '{"id":18,"cloud_state":1,"token":"group-token-join"}',
            '{"id":18,"cloud_state":2,"token":"group-token-join"}']
    wait_for(lambda: len(sb.local.received_id(18)) >= seen + 3, what="three GroupServerState")
    assert sb.local.received_id(18)[seen:] == want
    # The cloud client is untouched, and the same address again changes nothing.
    assert len(sb.lb.requests()) == lb_seen
    sb.local.command(cmd="group_server", ip=GROUP_IP)
    sb.local.command(cmd="forward", cloud_id=78, peer=1, data="to the group server")
    m = sb.group_peer.wait_for(lambda m: m["topic"] == "s/o/%s/78" % UUID, timeout=WAIT)
    assert m["head"]["body"] == b"to the group server"
    assert not sb.daemon.has("group ip has changed")
    assert sb.peer.messages("s/o/%s/78" % UUID) == []


def test_version_change_makes_every_client_join_again(sb):
    online(sb)
    wait_for(lambda: joins(sb.group_peer), what="group client joined")
    cloud_seen, group_seen = len(joins(sb.peer)), len(joins(sb.group_peer))
    lb_seen = len(sb.lb.requests())
    sb.local.command(cmd="server_info", uuid=UUID, version="2.10.3")
    wait_for(lambda: len(joins(sb.peer)) > cloud_seen and len(joins(sb.group_peer)) > group_seen,
             what="both clients join again")
    for peer in (sb.peer, sb.group_peer):
        assert json.loads(joins(peer)[-1]["head"]["body"])["version"] == "2103"
    # The same report again changes nothing; its state answer (ConnectInitData) shows that
    # the daemon has handled it.
    states = len(sb.local.received_id(1))
    sb.local.command(cmd="server_info", uuid=UUID, version="2.10.3")
    wait_for(lambda: len(sb.local.received_id(1)) > states, what="state answer")
    online(sb)
    assert len(joins(sb.peer)) == cloud_seen + 1
    assert len(joins(sb.group_peer)) == group_seen + 1
    assert len(sb.lb.requests()) == lb_seen


def test_group_server_cannot_answer_the_cloud_clients_request(sb):
    """The group server's broker sees which sequence numbers come next in its own requests:
    "answers" it sends for them under the school's response topic must not answer the cloud
    client's token request. They are dropped as answers nobody waits for, and the cloud's
    real answer, which comes afterwards, is the one the local server gets."""
    online(sb)
    wait_for(lambda: joins(sb.group_peer), what="group client joined")
    held = []
    sb.peer.replies[100] = held.append  # no answer for now
    real = b'{"token":"cloud-token-real-answer","expire":7200}'
    forged = b'{"token":"FORGED-BY-GROUP","expire":7200}'
    try:
        start = sb.peer.count()
        sb.local.command(cmd="get_token", peer=2)
        req = sb.peer.wait_for(lambda m: m["topic"] == "s/o/%s/100" % UUID, timeout=WAIT,
                               start=start)
        seq = req["head"]["seq"]
        for n in (seq, seq + 1, seq + 2):
            sb.group_peer.publish_raw("s/r/%s/101" % UUID, cloud_peer.response_payload(n, 0, forged))
        for n in (seq, seq + 1, seq + 2):
            sb.daemon.wait_line("msgChan of seqID:%d has free, drop msg: id:101, code:0, " % n)
        sb.peer.publish_raw(req["response_topic"] + "101", cloud_peer.response_payload(seq, 0, real))
        wait_for(lambda: cloud_info("cloud-token-real-answer", 2) in sb.local.received_id(9),
                 what="the cloud's own answer")
    finally:
        sb.peer.replies[100] = (0, cloud_peer.TOKEN_BODY)
    assert not any("FORGED-BY-GROUP" in m for m in sb.local.received_id(9))
    assert not any("FORGED-BY-GROUP" in m for m in sb.local.received_id(18))


def test_empty_uuid_stops_the_client_and_the_local_server_hears_it(sb):
    wait_for(lambda: cloud_info("cloud-token-join", 2) in sb.local.received_id(9), what="online")
    seen = len(sb.local.received_id(1))
    sb.local.command(cmd="server_info", uuid="", version=VERSION)
    sb.daemon.wait_line("uuid is empty now")
    # CloudDisconnected: the cloud peer is down, with no token.
    down = '{"id":1,"cloud_domain":"%s","cloud_state":0,"token":""}' % LB_HOST
    wait_for(lambda: down in sb.local.received_id(1)[seen:], what="disconnect notice")
    sb.daemon.wait_line("destroy client:")
