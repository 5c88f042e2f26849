#!/usr/bin/python3
"""A local server that stops reading must not cost the daemon its broker connections.

The daemon hands requests it has no handler for to the local server, which may make it wait
for room. MQTT delivers the messages of every broker connection on one receive thread; if
that thread waited, acknowledgements, keep-alive answers and token answers of both the
cloud's and the group server's connections would stall and both would be lost. Here the
local server stops reading for 60 s (six keep-alive periods) while the cloud peer sends
200 large unknown requests: both connections stay up, token requests on both brokers are
answered meanwhile, and once the local server reads again all 200 arrive, in order.
"""

import base64
import json
import time

import pytest

import online as sandbox
from daemon import wait_for
from online import LB_CLIENT_ID, UUID

STALL = 60.0
REQUESTS = 200
BODY = 48 * 1024  # 200 of them are far more than the socket buffers of the local link hold


@pytest.fixture(scope="module")
def sb():
    s = sandbox.start("stall-e2e-", log_level="info")
    yield s
    s.stop()


def body(i):
    head = b'{"n":%d,"pad":"' % i
    return head + b"x" * (BODY - len(head) - 2) + b'"}'


def test_stalled_local_server_costs_no_broker_connection(sb):
    sb.wait_online()
    sb.join_group()
    infos = len(sb.local.received_id(9))
    groups = len(sb.local.received_id(18))
    cloud_log, group_log = sb.broker.log_size(), sb.group_broker.log_size()
    cloud_tokens = len(sb.peer.messages("s/o/%s/100" % UUID))
    group_tokens = len(sb.group_peer.messages("s/o/%s/100" % UUID))

    sb.local.command(cmd="pause")
    for i in range(REQUESTS):
        sb.peer.request(UUID, 30, body(i), seq=i + 1)
    start = time.monotonic()
    # Meanwhile the local server (which still sends) asks for tokens on both links: the
    # requests go out and their answers are taken in time, on both brokers.
    time.sleep(STALL / 3)
    sb.local.command(cmd="get_token", peer=2)
    sb.local.command(cmd="get_token", peer=1)
    wait_for(lambda: len(sb.peer.messages("s/o/%s/100" % UUID)) > cloud_tokens,
             what="cloud token request")
    wait_for(lambda: len(sb.group_peer.messages("s/o/%s/100" % UUID)) > group_tokens,
             what="group token request")
    time.sleep(max(0.0, STALL - (time.monotonic() - start)))

    # Nothing reached the local server while it did not read... (a little may have been
    # read before the pause took hold: the socket buffers)
    assert len(sb.local.received_id(20)) < REQUESTS
    sb.local.command(cmd="resume")
    wait_for(lambda: len(sb.local.received_id(20)) >= REQUESTS, timeout=120,
             what="all requests at the local server")
    got = [json.loads(base64.b64decode(json.loads(m)["data"]))["n"]
           for m in sb.local.received_id(20)]
    assert got == list(range(REQUESTS))

    # Both connections stayed up the whole time: no new connection on either broker, no
    # state change reported to the local server, no failed token request.
    assert "New client connected" not in sb.broker.log()[cloud_log:]
    assert "New client connected" not in sb.group_broker.log()[group_log:]
    assert "as school__%d" % LB_CLIENT_ID not in sb.broker.log()[cloud_log:]
    assert all('"state":2' in m for m in sb.local.received_id(9)[infos:])
    assert all('"cloud_state":2' in m for m in sb.local.received_id(18)[groups:])
    assert not sb.daemon.has("get token failed")
    assert not sb.daemon.has("MQTT")  # the reconnection line of a lost connection
