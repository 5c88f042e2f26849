#!/usr/bin/python3
"""The cloud commands end to end: the daemon between a scripted local server, a scripted
HTTPS load balancer, a cloud peer and a group server peer on real mosquitto brokers, with
a scripted apt-get (sandbox/fake_apt.py) as the only program on the daemon's search path.

Layout inside a private network and mount namespace (sandbox/netns.py):
    local server (sandbox/local_server.py) <-WS :18086- daemon
    daemon -HTTPS :8443-> load balancer (sandbox/lb_server.py)
    daemon -TLS :1884-> mosquitto <-TCP :1883- cloud peer (sandbox/cloud_peer.py)
    daemon -TLS 127.0.0.2:1884-> group server's mosquitto <-TCP :1883- group peer
    daemon -posix_spawn-> <workdir>/bin/apt-get (PATH holds nothing else)

The upgrade whose index refresh always fails waits the real 2 + 4 + ... + 18 s: it is
started as soon as the link is up and the other commands are tested meanwhile; its check
comes after them. The last test installs a "new version": the daemon ends with status 2.
"""

import base64
import json
import time

import pytest

import online as sandbox
from daemon import wait_for
from online import GROUP_IP, LB_HOST, RESPONSE_BASE, UUID, WAIT

LONG_RUN_WAIT = 150.0  # 90 s of waits plus ten runs of the scripted apt-get


def cloud_online(sb):
    # Online once; later CloudInfo messages may carry a pushed token.
    wait_for(lambda: '{"id":9,"token":"cloud-token-join","state":2}' in sb.local.received_id(9),
             what="cloud client online")


def group_online(sb, seen=0):
    want = '{"id":18,"cloud_state":2,"token":"group-token-join"}'
    wait_for(lambda: want in sb.local.received_id(18)[seen:], what="group client online")


@pytest.fixture(scope="module")
def sb():
    # The index refresh fails until a test says otherwise: the long run below.
    s = sandbox.start("cloud-commands-e2e-", apt={"update": "fail", "install": "newest"})
    s.daemon.wait_line("proxy version:")
    line = next(l for l in s.daemon.lines if "proxy version:" in l)
    s.version = line.split("proxy version:")[1].split(",")[0]
    cloud_online(s)
    s.local.command(cmd="group_server", ip=GROUP_IP)
    group_online(s)

    # The long run: started now, checked by test_refresh_that_always_fails_...
    s.long_run_start = time.time()
    s.request(s.peer, 15)
    yield s
    s.stop()


def test_pushed_token_reaches_the_local_server_and_bad_ones_change_nothing(sb):
    sb.request(sb.peer, 101, b'{"token":"cloud-token-pushed","expire":3600}')
    pushed = '{"id":9,"token":"cloud-token-pushed","state":2}'
    wait_for(lambda: pushed in sb.local.received_id(9), what="pushed token")
    seen = len(sb.local.received_id(9))
    # An empty token is refused by the client; a body that is no TokenInfo by the handler.
    sb.request(sb.peer, 101, b'{"token":"","expire":3600}')
    sb.daemon.wait_line("get token schoolInfo empty")
    for body in (b"", b"not json", b'{"token":7}', b'{"token":"x' + b"y" * 100000):
        n = sb.count("recv token schoolInfo failed, err:")
        sb.request(sb.peer, 101, body)
        sb.wait_count("recv token schoolInfo failed, err:", n + 1)
    assert len(sb.local.received_id(9)) == seen
    # The pushed token is the one in use: masked wherever the log shows it, never in clear.
    assert any('recv msg id:101 {"token":"***","expire":3600}' in l for l in sb.daemon.lines)
    assert not any("cloud-token-pushed" in l for l in sb.daemon.lines)


def test_lists_reach_the_local_server_byte_for_byte(sb):
    cases = [
        (102, 11, b'[{"id":1,"name":"Projector <A> & B"}]', RESPONSE_BASE),
        (103, 12, b"not json at all {", RESPONSE_BASE),
        (104, 13, bytes(range(256)), None),  # no response topic: the same
        (102, 11, b"", RESPONSE_BASE),
        (103, 12, b"E" * 200000, RESPONSE_BASE),
    ]
    for cloud_id, local_id, body, rt in cases:
        want = '{"id":%d,"data":"%s"}' % (local_id, base64.b64encode(body).decode())
        seen = sb.local.received_id(local_id).count(want)
        sb.request(sb.peer, cloud_id, body, response_topic=rt)
        wait_for(lambda: sb.local.received_id(local_id).count(want) > seen,
                 what="list %d as %d" % (cloud_id, local_id))


def test_support_state_is_passed_on_as_sent(sb):
    cases = [
        (b'{"state":2}', '{"id":14,"State":2}'),
        (b'{"State":1}', '{"id":14,"State":1}'),
        (b'{"State":5}', '{"id":14,"State":5}'),  # not checked
    ]
    for body, want in cases:
        seen = sb.local.received_id(14).count(want)
        sb.request(sb.peer, 105, body)
        wait_for(lambda: sb.local.received_id(14).count(want) > seen, what=want)
    seen = len(sb.local.received_id(14))
    for body in (b"", b"state=2", b'{"State":"on"}'):
        n = sb.count("recv support state failed, err:")
        sb.request(sb.peer, 105, body)
        sb.wait_count("recv support state failed, err:", n + 1)
    assert len(sb.local.received_id(14)) == seen


def test_node_status_is_published_again_retained(sb):
    topic = "s/o/%s/1" % UUID
    before = sb.peer.messages(topic)
    start = sb.peer.count()  # before the request: its answer may come at once
    sb.request(sb.peer, 14, b"ignored")
    m = sb.peer.wait_for(lambda m: m["topic"] == topic, timeout=WAIT, start=start)
    assert m["retain"] is True
    assert m["qos"] == 1
    if before:
        assert m["payload"] == before[-1]["payload"]
    assert json.loads(m["head"]["body"])["uuid"] == UUID


def test_school_deleted_on_the_group_link_clears_the_address_then_stops(sb):
    group_online(sb)
    stops = sb.count("recv stop msg, stop client :")
    nineteen = len(sb.local.received_id(19))
    down = '{"id":18,"cloud_state":0,"token":""}'
    downs = sb.local.received_id(18).count(down)
    sb.request(sb.group_peer, 120, b"")
    sb.daemon.wait_line("recv disconnect msg now")
    sb.wait_count("recv stop msg, stop client :", stops + 1)
    wait_for(lambda: len(sb.local.received_id(19)) > nineteen, what="SetGroupServerIP")
    assert sb.local.received_id(19)[nineteen:] == ['{"id":19,"ip":""}']
    # The address went to the local server before the client told it that it was gone.
    wait_for(lambda: sb.local.received_id(18).count(down) > downs, what="group disconnect notice")
    got = sb.local.received()
    last = lambda text: len(got) - 1 - got[::-1].index(text)  # noqa: E731
    assert last('{"id":19,"ip":""}') < last(down)
    # The cloud link is untouched.
    sb.request(sb.peer, 103, b"still here")
    want = '{"id":12,"data":"%s"}' % base64.b64encode(b"still here").decode()
    wait_for(lambda: want in sb.local.received_id(12), what="list on the cloud link")
    # The group server is given again: a new client joins.
    seen = len(sb.local.received_id(18))
    sb.local.command(cmd="group_server", ip=GROUP_IP)
    group_online(sb, seen)


def test_refresh_that_always_fails_runs_ten_attempts_with_growing_waits(sb):
    sb.daemon.wait_line("upgrade failed, stop",
                        timeout=max(1.0, sb.long_run_start + LONG_RUN_WAIT - time.time()))
    calls = [c for c in sb.apt.calls() if c["t"] >= sb.long_run_start - 1]
    assert [c["args"] for c in calls] == [["update"]] * 10
    gaps = [b["t"] - a["t"] for a, b in zip(calls, calls[1:])]
    for k, gap in enumerate(gaps, start=1):
        assert 2 * k - 0.05 <= gap <= 2 * k + 1.5, (k, gaps)
    assert calls[-1]["t"] - calls[0]["t"] >= 90 - 0.1
    assert sb.count("apt-get update failed, retry") == 10
    assert sb.count("Cmd get output err exit status 100, path = apt-get, args = [update]") == 10
    assert sb.count("upgrade failed, stop") == 1
    assert sb.count("recv get upgrade cmd now") == 1
    # Started with empty input and with no descriptor of the daemon (the listing's own
    # descriptor is the fourth).
    for c in calls:
        assert c["stdin"] == "/dev/null"
        assert c["fds"] == [0, 1, 2, 3], c["fds"]


def upgrade_calls(sb, since):
    return [c["args"] for c in sb.apt.calls()[since:]]


def upgrade_marks(sb):
    """Where an upgrade request of a test starts from, once the sandbox's first attempt has
    ended: the count of apt calls, the line a current package gives and its count."""
    sb.daemon.wait_line("upgrade failed, stop", timeout=LONG_RUN_WAIT)
    newest = "is newest version :" + sb.version
    return len(sb.apt.calls()), newest, sb.count(newest)


def test_current_package_ends_the_run_without_restart(sb):
    since, newest, n = upgrade_marks(sb)
    sb.apt.play(update="ok", install="newest")
    sb.request(sb.peer, 15)
    sb.wait_count(newest, n + 1)
    assert upgrade_calls(sb, since) == [["update"], ["install", "-y", "orvix-proxy"]]
    assert sb.daemon.has("apt-get update out:Hit:1 http://deb.example.net bookworm InRelease")
    assert sb.daemon.proc.poll() is None


@pytest.mark.parametrize("case", ["missing", "update killed", "install killed", "install fails",
                                  "megabytes"])
def test_failed_attempt_is_retried_two_seconds_later(sb, case):
    since, newest, n = upgrade_marks(sb)
    err = "Cmd get output err "
    if case == "missing":
        sb.apt.hide()
        line = ('Cmd get output err exec: "apt-get": executable file not found in $PATH, '
                'path = apt-get, args = [update]')
    elif case == "update killed":
        sb.apt.play(update="signal")
        line = err + "signal: Killed, path = apt-get, args = [update]"
    elif case == "install killed":
        sb.apt.play(update="ok", install="signal")
        line = err + "signal: Killed, path = apt-get, args = [install -y orvix-proxy]"
    elif case == "install fails":
        sb.apt.play(update="ok", install="fail")
        line = err + "exit status 100, path = apt-get, args = [install -y orvix-proxy]"
    else:  # 5 MiB of output, 1 MiB on standard error: read to the end, then the install
        sb.apt.play(update="spam", install="newest")
        line = None
    seen = sb.count(line) if line else 0
    t0 = time.monotonic()
    sb.request(sb.peer, 15)
    if line:
        sb.wait_count(line, seen + 1)
        # Fixed within the 2 s wait: the next attempt succeeds.
        if case == "missing":
            sb.apt.unhide()
        sb.apt.play(update="ok", install="newest")
        sb.wait_count(newest, n + 1)
        assert time.monotonic() - t0 >= 2.0
        calls = sb.apt.calls()[since:]
        assert calls[-2]["args"] == ["update"] and calls[-1]["args"] == ["install", "-y", "orvix-proxy"]
        if case != "missing":
            assert calls[-2]["t"] - calls[-3]["t"] >= 2.0 - 0.05
    else:
        sb.wait_count(newest, n + 1)
        assert upgrade_calls(sb, since) == [["update"], ["install", "-y", "orvix-proxy"]]
        # The output reached the log as one line with its time stamp and level, cut to a
        # bound: not as thousands of raw lines.
        (out,) = [l for l in sb.daemon.lines if "apt-get update out:" in l and "xxxx" in l]
        assert len(out) < 8192 and out.endswith(" bytes)")
        assert not [l for l in sb.daemon.lines if l.startswith("xxxx")]
    assert sb.daemon.proc.poll() is None


def test_hanging_apt_get_blocks_no_other_command(sb):
    since, newest, n = upgrade_marks(sb)
    sb.apt.play(update="hang", install="newest")
    sb.request(sb.peer, 15)
    wait_for(lambda: upgrade_calls(sb, since) == [["update"]], what="the hanging refresh")
    try:
        sb.request(sb.peer, 104, b"while hanging")
        want = '{"id":13,"data":"%s"}' % base64.b64encode(b"while hanging").decode()
        wait_for(lambda: want in sb.local.received_id(13), what="list during the hang")
        seen = sb.local.received_id(14).count('{"id":14,"State":2}')
        sb.request(sb.group_peer, 105, b'{"State":2}')
        wait_for(lambda: sb.local.received_id(14).count('{"id":14,"State":2}') > seen,
                 what="support state during the hang")
        assert sb.count(newest) == n
    finally:
        sb.apt.release()
    sb.wait_count(newest, n + 1)
    assert sb.daemon.has("apt-get update out:released")


def test_school_deleted_on_the_cloud_link_only_stops_it(sb):
    cloud_online(sb)
    stops = sb.count("recv stop msg, stop client :")
    nineteen = len(sb.local.received_id(19))
    down = '{"id":1,"cloud_domain":"%s","cloud_state":0,"token":""}' % LB_HOST
    downs = sb.local.received_id(1).count(down)
    sb.request(sb.peer, 120, b"", response_topic=None)
    sb.wait_count("recv stop msg, stop client :", stops + 1)
    wait_for(lambda: sb.local.received_id(1).count(down) > downs, what="cloud disconnect notice")
    assert len(sb.local.received_id(19)) == nineteen
    # Gone from the broker: the daemon's cloud connection is closed.
    sb.broker.wait_log(r"Client school__7 disconnected", timeout=WAIT)


def test_no_command_got_a_reply(sb):
    for peer in (sb.peer, sb.group_peer):
        assert [m["topic"] for m in peer.messages() if m["topic"].startswith(RESPONSE_BASE)] == []


def test_new_version_installed_ends_the_process_with_status_2(sb):
    # On the group link: the cloud link was left above.
    group_online(sb)
    sb.apt.play(update="ok", install="new")
    sb.request(sb.group_peer, 15)
    assert sb.daemon.proc.wait(WAIT) == 2
    sb.daemon.stop(status=2)  # collects the rest of its output, checks it
    lines = sb.daemon.lines
    panic = [l for l in lines if "upgrade sucess, restart now, out:" in l]
    assert len(panic) == 1
    # apt-get's output is one log line, its line breaks escaped.
    assert panic[0].endswith(" panic upgrade sucess, restart now, out:Reading package lists..."
                             "\\x0aUnpacking orvix-proxy (9.9.9) over (1.3.6) ..."
                             "\\x0aSetting up orvix-proxy (9.9.9) ...")
    assert lines[-1] == panic[0]  # nothing follows without a time stamp and level
