#!/usr/bin/python3
"""The cloud link, the HTTP relay and the WebSocket tunnel against a clustered broker: two
ejabberd nodes (Debian's ejabberd, its MQTT module) joined with ejabberd's own clustering.

Layout inside a private network and mount namespace (sandbox/netns.py):
    local server (sandbox/local_server.py) <-WS :18086- daemon
    daemon -HTTPS :8443-> load balancer (sandbox/lb_server.py): hands out node a, later b
    daemon -TLS :1884-> ejabberd node a  ==cluster==  node b :2883 <-TCP- cloud peer
    daemon -TLS :2884-> node b (after node a has stopped)
    daemon -> recording HTTP API (sandbox/http_recorder.py) :18089 and :18090
    daemon -WS :18081-> tunnel endpoint (sandbox/tunnel_server.py)

The daemon comes online on node a while the cloud peer sits on node b, so every message
crosses the cluster. Then node a stops (a clean shutdown) and the load balancer names node
b: the daemon is back online there, relays are answered again, a tunnel of node a's time
is gone (not carried over) and a new one works. Then node a comes back (it rejoins from its
spool), the peer moves there, node b is killed and the daemon is back online on node a the
same way. No request is answered twice nor reaches the local server twice. The figures
(cluster start and join, time back online) are written to <sandbox>/cluster-figures.json
and printed (pytest -s shows them).
"""

import itertools
import json
import os
import time

import pytest

import cloud_peer
import ejabberd_cluster
import http_recorder
import online
from daemon import wait_for
from online import LB_CLIENT_ID, PASSWORD, PEER_PASSWORD, UUID, WAIT, cloud_info
from tunnel_link import (CLOSE, CLOSE_RES, PING_RES, TEXT, TEXT_RES, TunnelServer, codes,
                         open_session)

pytestmark = pytest.mark.skipif(not ejabberd_cluster.ejabberd_libs(),
                                reason="ejabberd is not installed (scripts/install-deps.sh)")
CI_MUST_RUN = True  # a CI machine without ejabberd fails here (sandbox/ci_must_run.py)


class ClusterSandbox(online.Sandbox):
    """The daemon online with the cloud's broker an ejabberd cluster: the load balancer
    names node a, the cloud peer uses node b."""

    def start_broker(self, cert, key):
        self.cluster = ejabberd_cluster.Cluster(
            os.path.join(self.dir, "cluster"), cert, key, ca=self.ca.cert,
            users={"web": PASSWORD, "cloud": PEER_PASSWORD})
        try:
            self.cluster.start()
        except Exception:
            self.cluster.close()
            raise
        return self.cluster, self.cluster.nodes["a"].url(), self.cluster.nodes["b"].plain_port


@pytest.fixture(scope="module")
def sb():
    s = ClusterSandbox("ejabberd-cluster-e2e-", pprof_port=19104)
    s.figures = dict(s.cluster.timings)
    s.peer_node, s.old_peers, s.relays = "b", [], 0
    s.api = http_recorder.Recorder(18089)
    s.open = http_recorder.Recorder(18090)
    s.tunnel = TunnelServer()
    for r in (s.api, s.open):
        r.start()
    yield s
    with open(os.path.join(s.dir, "cluster-figures.json"), "w") as f:
        json.dump(s.figures, f, indent=1)
    print("\ncluster figures (s):", json.dumps(s.figures))
    try:
        s.stop()
    finally:
        s.tunnel.stop()
        for r in (s.api, s.open):
            r.stop()


_seq = itertools.count(1)


def relay(sb, msg_id, tag):
    """Sends a relay request (4: the HTTP API, 16: the open API) for path /<tag>; returns
    its sequence number."""
    seq = next(_seq)
    body = json.dumps({"token": "t", "path": "/" + tag, "method": "GET"}).encode()
    sb.peer.request(UUID, msg_id, body, seq=seq)
    return seq


def replies(sb, msg_id, seq):
    return [m for m in sb.peer.messages("s/r/cloud/%d" % (msg_id + 1))
            if m["head"] and m["head"]["seq"] == seq]


def relays_answered(sb, tag, n=10):
    """n relays alternating between both APIs, all sent before any answer is awaited;
    each must be answered with the local server's body."""
    sent = [(msg_id, relay(sb, msg_id, "%s-%d" % (tag, i)))
            for i, msg_id in zip(range(n), itertools.cycle((4, 16)))]
    sb.relays += n
    for msg_id, seq in sent:
        wait_for(lambda: replies(sb, msg_id, seq), WAIT, "reply to %d/%d" % (msg_id, seq))
        r = replies(sb, msg_id, seq)[0]["head"]
        assert (r["code"], r["body"]) == (0, b"ok"), (msg_id, seq)


def test_online_on_node_a_with_the_peer_on_node_b(sb):
    sb.wait_online()
    # The join crossed the cluster from node a to the peer on node b, once.
    joins = sb.peer.messages("s/o/%s/2" % UUID)
    assert len(joins) == 1 and joins[0]["response_topic"] == "s/r/%s/" % UUID
    assert len(sb.lb.requests()) == 1
    # The retained node status (hello) reached the peer: state 1.
    status = sb.peer.wait_for(lambda m: m["topic"] == "s/o/%s/1" % UUID, timeout=WAIT)
    assert b'"state":1' in status["head"]["body"]
    assert sorted(sb.cluster.running_nodes("a")) == ["a@127.0.0.1", "b@127.0.0.1"]


def test_relays_cross_the_cluster(sb):
    relays_answered(sb, "before")


def test_tunnel_crosses_the_cluster(sb):
    s = open_session(sb, "before", "echo")
    s.send(TEXT, b"over the cluster")
    assert s.wait(TEXT_RES)[0]["head"]["body"] == b"over the cluster"
    s.send(CLOSE)
    assert codes(s.wait(CLOSE_RES, 2)) == [0, 0]


# (the node the daemon is on and that ends, how it ends, the node the load balancer names
# next). The second case brings the first one's node back (it rejoins from its own spool)
# and moves the cloud peer there, since its own node is the one that ends.
FAILOVERS = [
    ("a", "stop", "b"),  # a clean shutdown of the node
    ("b", "kill", "a"),  # the node's VM killed: nothing closes its sessions
]


@pytest.mark.parametrize("gone,how,to", FAILOVERS, ids=[f[1] for f in FAILOVERS])
def test_the_node_ends_and_the_daemon_is_back_online_on_the_other(sb, gone, how, to):
    cluster = sb.cluster
    if not cluster.nodes[to].running():
        t0 = time.monotonic()
        cluster.start_node(to)
        wait_for(lambda: sorted(cluster.running_nodes(to)) == ["a@127.0.0.1", "b@127.0.0.1"],
                 WAIT, "node %s back in the cluster" % to)
        sb.figures["restart_and_rejoin_" + to] = time.monotonic() - t0
    if sb.peer_node == gone:
        old = sb.peer
        sb.peer = cloud_peer.CloudPeer(cluster.nodes[to].plain_port, "cloud", PEER_PASSWORD,
                                       client_id="cloud-peer-" + to)
        sb.peer.start()
        old.stop()
        sb.old_peers.append(old)
        sb.peer_node = to
    tunnel = open_session(sb, "across-" + how, "echo")
    seen = len(sb.local.received_id(9))
    lb_before = len(sb.lb.requests())
    joins_before = len(sb.peer.messages("s/o/%s/2" % UUID))
    log_before = len(cluster.log(to))
    sb.lb.broker = cluster.nodes[to].url()

    t0 = time.monotonic()
    (cluster.stop if how == "stop" else cluster.kill)(gone)
    t_ended = time.monotonic()
    # The local server hears the loss first, then online again.
    wait_for(lambda: cloud_info("cloud-token-join", 0) in sb.local.received_id(9)[seen:], WAIT,
             "ConnectError after node %s ended" % gone)
    sb.wait_online(seen)
    sb.figures["node_%s_%s" % (gone, how)] = t_ended - t0
    sb.figures["back_online_after_" + how] = time.monotonic() - t_ended

    # A new load-balancer exchange named the other node; the daemon joined once more, there.
    assert len(sb.lb.requests()) == lb_before + 1
    assert len(sb.peer.messages("s/o/%s/2" % UUID)) == joins_before + 1
    cluster.wait_log(to, r"school__%d" % LB_CLIENT_ID, timeout=WAIT, start=log_before)

    # The tunnel of the ended node's time was stopped, not carried over.
    wait_for(lambda: sb.tunnel.closed(tunnel.conn), WAIT, "the old tunnel closed locally")
    tunnel.send(TEXT, b"after the failover")
    assert codes(tunnel.wait(PING_RES))[-1] == 8  # unknown key

    relays_answered(sb, "after-" + how)
    s = open_session(sb, "after-" + how, "echo")
    s.send(TEXT, b"on node " + to.encode())
    assert s.wait(TEXT_RES)[0]["head"]["body"] == b"on node " + to.encode()
    s.send(CLOSE)
    assert codes(s.wait(CLOSE_RES, 2)) == [0, 0]

    # The retained node status that a new subscriber gets says online.
    fresh = cloud_peer.CloudPeer(cluster.nodes[to].plain_port, "cloud", PEER_PASSWORD,
                                 client_id="status-reader-" + how, subscribe="s/o/%s/1" % UUID)
    fresh.start()
    try:
        status = fresh.wait_for(lambda m: True, timeout=WAIT)
    finally:
        fresh.stop()
    assert status["retain"] and b'"state":1' in status["head"]["body"]


def test_nothing_was_answered_or_relayed_twice(sb):
    # Every relay of this module answered once, each join sent once per connection (no
    # duplicate delivery in either direction, across the cluster or the failovers) ...
    peers = sb.old_peers + [sb.peer]
    answers = {}
    for peer in peers:
        for topic in ("s/r/cloud/5", "s/r/cloud/17"):
            for m in peer.messages(topic):
                key = (topic, m["head"]["seq"])
                answers[key] = answers.get(key, 0) + 1
    assert len(answers) == sb.relays
    assert all(n == 1 for n in answers.values()), answers
    assert sum(len(p.messages("s/o/%s/2" % UUID)) for p in peers) == 1 + len(FAILOVERS)
    # ... and each relay reached the local servers once.
    targets = [r["path"] for rec in (sb.api, sb.open) for r in rec.requests()]
    assert len(targets) == len(set(targets)) == sb.relays, sorted(targets)
