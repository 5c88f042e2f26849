#!/usr/bin/python3
"""What an operator sees, end to end: the diagnostics listener's /ready, /live, /metrics and
/debug/state of the whole daemon online in the sandbox (sandbox/online.py), and the
-check_config command.

Layout inside a private network and mount namespace (sandbox/netns.py): the sandbox of
online.py (brokers with TLS, load balancer, local server, cloud and group peers), plus the
recording HTTP API (sandbox/http_recorder.py, :18089) for relays and the tunnel endpoint of
test_ws_tunnel.py (:18081) for tunnelled sessions. The listener is on 127.0.0.1:19104.

/metrics is read with the Prometheus text parser of python3-prometheus-client, which
refuses malformed text; the counts must move by exactly what the peer sent.
"""

import json
import os
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import http_recorder
import online as sandbox
from daemon import wait_for
from online import PASSWORD, REQ_SALT, RESP_SALT, UUID, WAIT
from tunnel_link import TEXT, TEXT_RES, TunnelServer, open_session

PPROF = 19104
TOKEN = "tok-operations-e2e-SECRET-0042"
KEEP_ALIVE = 10.0  # the daemon's MQTT Keep Alive, seconds


@pytest.fixture(scope="module")
def sb():
    s = sandbox.start("operations-e2e-", pprof_port=PPROF)
    s.api = http_recorder.Recorder(18089)
    s.api.start()
    s.tunnel = TunnelServer()
    s.wait_online()
    yield s
    s.stop()
    s.api.stop()
    s.tunnel.stop()


def get(path):
    """(status, content type, body) of a page of the listener."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (PPROF, path), timeout=10) as r:
            return r.status, r.headers["Content-Type"], r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Content-Type"], e.read()


def scrape():
    """The samples of /metrics as {(name, sorted labels): value}, through a real parser."""
    status, ctype, body = get("/metrics")
    assert status == 200 and ctype.startswith("text/plain; version=0.0.4")
    out = {}
    for family in text_string_to_metric_families(body.decode()):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def test_metrics_move_by_exactly_what_was_sent(sb):
    before = scrape()
    n_relays, n_frames = 5, 3
    answered = len(sb.peer.messages("s/r/cloud/5"))
    for i in range(n_relays):
        sb.peer.request(UUID, 4, json.dumps({"token": TOKEN, "path": "/m%d" % i}).encode(),
                        seq=500 + i)
    wait_for(lambda: len(sb.peer.messages("s/r/cloud/5")) >= answered + n_relays,
             what="relay answers")
    s = open_session(sb, "metrics", "echo", seq=7)
    for i in range(n_frames):
        s.send(TEXT, b"frame-%d" % i)
    s.wait(TEXT_RES, n_frames)
    cloud_in = dict(peer="cloud", direction="in")
    cloud_out = dict(peer="cloud", direction="out")
    after = scrape()

    def delta(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    # An answer is counted out once the broker has acknowledged it, which may come just
    # after the peer has it: wait (bounded) until the last ones are counted.
    def answers_counted():
        nonlocal after
        after = scrape()
        return (delta("orvix_peer_messages_total", msg_id="5", **cloud_out) >= n_relays
                and delta("orvix_peer_messages_total", msg_id="7", **cloud_out) >= 1
                and delta("orvix_peer_messages_total", msg_id="11", **cloud_out) >= n_frames)
    wait_for(answers_counted, 10, "the answers counted")
    assert delta("orvix_peer_messages_total", msg_id="4", **cloud_in) == n_relays
    assert delta("orvix_peer_messages_total", msg_id="5", **cloud_out) == n_relays
    assert delta("orvix_peer_messages_total", msg_id="6", **cloud_in) == 1  # tunnel connect
    assert delta("orvix_peer_messages_total", msg_id="7", **cloud_out) == 1
    assert delta("orvix_peer_messages_total", msg_id="10", **cloud_in) == n_frames
    assert delta("orvix_peer_messages_total", msg_id="11", **cloud_out) == n_frames
    assert value(after, "orvix_peer_state", peer="cloud") == 6
    assert value(after, "orvix_peer_connect_attempts_total", peer="cloud") >= 1
    assert value(after, "orvix_peer_joins_total", peer="cloud", code="0") >= 1
    assert value(after, "orvix_local_link_up") == 1
    assert value(after, "orvix_sequence_numbers_in_use") == 0
    assert value(after, "orvix_process_threads") > 1
    assert value(after, "orvix_process_open_fds") > 3
    assert value(after, "orvix_process_resident_memory_bytes") > 1e6
    assert abs(value(after, "orvix_process_start_time_seconds") - time.time()) < 3600
    assert any(k[0] == "orvix_build_info" and ("version", "1.3.6") in k[1] for k in after)

    # The dispatch's own counters: relays by code with their latency, tunnel frames each
    # way (in: written to the local server, the connect body included; out: to the cloud).
    assert delta("orvix_relays_total", kind="http", code="0") == n_relays
    assert delta("orvix_relay_duration_seconds_count", kind="http") == n_relays
    assert value(after, "orvix_relays_in_flight") == 0
    assert delta("orvix_tunnel_frames_total", direction="in") == n_frames + 1
    assert delta("orvix_tunnel_frames_total", direction="out") == n_frames
    assert delta("orvix_tunnel_sessions_opened_total", peer="cloud") == 1
    s.send(8)  # close


def test_debug_state_shows_sessions_and_never_a_secret(sb):
    s = open_session(sb, "state", "echo", seq=9)
    status, ctype, body = get("/debug/state")
    assert status == 200 and ctype == "application/json"
    text = body.decode()
    for secret in (TOKEN, PASSWORD, REQ_SALT, RESP_SALT, "cloud-token-join", "group-token-join"):
        assert secret not in text, secret
    st = json.loads(text)
    cloud = [c for c in st["cloud_clients"] if c["peer"] == "cloud"]
    assert len(cloud) == 1
    c = cloud[0]
    assert c["state"] == "online" and c["token_present"] is True
    assert c["broker"] == "tcps://localhost:1884" and c["mq_client_id"] >= 1
    assert c["since"]["age_seconds"] >= 0
    assert st["local_link"]["state"] == "connected"
    assert st["local_link"]["queue_capacity"] == 40
    # The open session, as its peer names it.
    assert s.key in [t["key"] for t in st["tunnels"]]
    assert any(q["name"] == "relays_in_flight" for q in st["dispatch_queues"])
    s.send(8)


def test_live_answers_while_the_loops_turn(sb):
    status, _, body = get("/live")
    assert status == 200 and json.loads(body) == {"live": True}
    # GET and HEAD only.
    req = urllib.request.Request("http://127.0.0.1:%d/ready" % PPROF, data=b"", method="POST")
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req, timeout=10)
    assert e.value.code == 405


def test_ready_turns_503_with_the_reason_when_the_broker_dies_and_200_once_back(sb):
    sb.wait_online()
    status, _, body = get("/ready")
    assert status == 200, body
    assert json.loads(body)["ready"] is True

    sb.broker.kill()  # no clean shutdown: the connections just end
    killed = time.monotonic()
    got = wait_for(lambda: (lambda r: r if r[0] == 503 else None)(get("/ready")),
                   timeout=KEEP_ALIVE, what="/ready 503 within one keep-alive period")
    assert time.monotonic() - killed <= KEEP_ALIVE
    ready = json.loads(got[2])
    assert ready["ready"] is False
    assert any(r.startswith("cloud: ") for r in ready["reasons"]), ready
    cloud = [c for c in ready["cloud"] if c["peer"] == "cloud"][0]
    assert cloud["state"] != "online"
    assert cloud["last_error"], cloud
    assert cloud["since"]["age_seconds"] < KEEP_ALIVE + 5

    sb.broker.start()
    wait_for(lambda: get("/ready")[0] == 200, timeout=WAIT, what="/ready 200 again")
    ready = json.loads(get("/ready")[2])
    assert ready["ready"] is True and ready["reasons"] == []
    after = scrape()
    assert value(after, "orvix_peer_connect_failures_total", peer="cloud") >= 0
    assert value(after, "orvix_peer_state", peer="cloud") == 6


# ---- -check_config ----

def test_check_config_reports_each_key_and_leaves_the_file_alone(sb):
    bin_ = os.environ["ORVIX_BIN"]
    good = open(sb.config, "rb").read()
    cases = [
        ("good", good, 0, []),
        ("wrong type", good.replace(b"pprof_port: %d" % PPROF, b"pprof_port: abc"), 1,
         ["error: pprof_port: line "]),
        ("missing CA", good.replace(sb.ca.cert.encode(), b"/nowhere/ca.pem"), 1,
         ["error: cloud_server.broker_ca_file: /nowhere/ca.pem unusable: "]),
        ("no password", good.replace(b"broker_password: " + PASSWORD.encode(), b"other: 1"), 1,
         ["error: cloud_server.broker_password: missing"]),
    ]
    path = os.path.join(sb.dir, "check.yaml")
    pid_before = open("/var/run/orvix_proxy.pid").read()
    for name, content, rc, lines in cases:
        with open(path, "wb") as f:
            f.write(content)
        mtime = os.stat(path).st_mtime_ns
        r = subprocess.run([bin_, "-check_config", "-config_file", path], capture_output=True,
                           timeout=30)
        out = r.stdout.decode()
        assert r.returncode == rc, (name, out, r.stderr)
        for line in lines:
            assert any(l.startswith(line) for l in out.splitlines()), (name, out)
        assert open(path, "rb").read() == content, name
        assert os.stat(path).st_mtime_ns == mtime, name
        for secret in (PASSWORD, REQ_SALT, RESP_SALT):
            assert secret not in out and secret not in r.stderr.decode()
    # An unreadable path.
    r = subprocess.run([bin_, "-check_config", "-config_file", sb.dir], capture_output=True,
                       timeout=30)
    assert r.returncode == 1 and r.stdout.decode().startswith("error: config_file: ")
    # The running daemon's pid file was not taken over, and it still runs.
    assert open("/var/run/orvix_proxy.pid").read() == pid_before
    assert get("/live")[0] == 200
