#!/usr/bin/python3
"""orvix-cloudctl end to end: every command against the daemon online in the sandbox.

Layout (one private network and mount namespace, sandbox/online.py plus the local
server's HTTP API, open API and tunnel endpoint):
    orvix-cloudctl -TLS :1884 (user "cloud")-> mosquitto <-TLS :1884- daemon
    daemon -HTTP-> :18089 HTTP API, :18090 open API (sandbox/http_recorder.py)
    daemon -WS-> :18081 tunnel endpoint (sandbox/tunnel_server.py)

The tool is $ORVIX_CLOUDCTL (or the Release build's). Each case runs it as a child
process, as a person or a script would, and checks its output, its exit status and what
the school's side received.
"""

import json
import os
import subprocess
import time

import pytest

import certs
import http_recorder
import netns
import online
from daemon import Lines, wait_for
from online import UUID
from tunnel_link import TunnelServer

HERE = os.path.dirname(os.path.abspath(__file__))

CLOUDCTL = os.environ.get("ORVIX_CLOUDCTL") or os.path.join(
    HERE, "..", "..", "build", "tools", "cloudctl", "orvix-cloudctl")
TOKEN = "cloud-token-join"  # what the daemon holds after its join in the sandbox


@pytest.fixture(scope="module")
def sb():
    s = online.start("cloudctl-e2e-", log_level="info")
    s.api = http_recorder.Recorder(18089)
    s.api.script["/api2/lessons"] = {"body": b'{"lessons":["maths","art"]}'}
    s.api.script["/api2/logo.png"] = {"body": b"\x89PNG\r\n\x1a\n\x00\xff"}
    s.api.script["/api2/reset"] = {"reset": True}
    s.api.start()
    s.open = http_recorder.Recorder(18090)
    s.open.start()
    s.tunnel = TunnelServer()
    s.pwfile = os.path.join(s.dir, "cloud-password")
    with open(s.pwfile, "w") as f:
        f.write(online.PEER_PASSWORD + "\n")
    try:
        s.wait_online()
        yield s
    finally:
        s.tunnel.stop()
        s.open.stop()
        s.api.stop()
        s.stop()


def env_for(sb, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIX_CLOUDCTL")}
    env.update({
        "ORVIX_CLOUDCTL_BROKER": "tcps://localhost:%d" % online.TLS_PORT,
        "ORVIX_CLOUDCTL_CA": sb.ca.cert,
        "ORVIX_CLOUDCTL_USER": "cloud",
        "ORVIX_CLOUDCTL_PASSWORD_FILE": sb.pwfile,
        "ORVIX_CLOUDCTL_SCHOOL": UUID,
    })
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def ctl(sb, *args, input=None, env=None, timeout=30):
    return subprocess.run([CLOUDCTL] + list(args), input=input, capture_output=True,
                          env=env or env_for(sb), timeout=timeout)


def json_lines(out):
    return [json.loads(l) for l in out.decode().splitlines() if l.strip()]


# --- relay and openapi ------------------------------------------------------------------

def test_relay_prints_the_result_code_with_its_name_then_the_body(sb):
    n = sb.api.count()
    r = ctl(sb, "relay", "/lessons", "--token", TOKEN)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0].startswith("result 0 ReturnSuccess: done (")
    assert lines[1] == '{"lessons":["maths","art"]}'
    req = sb.api.wait_requests(n + 1)[n]
    assert (req["method"], req["target"]) == ("GET", "/api2/lessons?access_token=" + TOKEN)


def test_relay_body_from_stdin_headers_and_json_output(sb):
    n = sb.api.count()
    r = ctl(sb, "relay", "/lessons", "--body", "-", "--header", "X-Class: 5b", "--json",
            input=b'{"b":1,"a":"<"}')
    assert r.returncode == 0, r.stderr
    (out,) = json_lines(r.stdout)
    assert out["code"] == 0 and out["code_name"] == "ReturnSuccess"
    assert out["method"] == "POST" and out["body"] == '{"lessons":["maths","art"]}'
    assert isinstance(out["ms"], int)
    req = sb.api.wait_requests(n + 1)[n]
    assert req["method"] == "POST"
    assert req["body"] == b'{"a":"\\u003c","b":1}'  # the daemon's re-encoding
    assert http_recorder.header(req, "X-Class") == "5b"


def test_relay_raw_gives_the_bytes_only_and_binary_is_shown_as_hex(sb):
    r = ctl(sb, "relay", "/logo.png", "--raw")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"\x89PNG\r\n\x1a\n\x00\xff"
    r = ctl(sb, "relay", "/logo.png")
    assert r.stdout.decode().splitlines()[1:] == ["(10 bytes of binary data, as hex)",
                                                  "89504e470d0a1a0a00ff"]


def test_relay_failure_code_has_its_own_exit_status(sb):
    r = ctl(sb, "relay", "/reset")
    assert r.returncode == 1
    assert r.stdout.decode().startswith(
        "result 5 ReturnHTTPReqFailed: the school's server did not answer the HTTP call")


def test_relay_body_that_is_not_json_or_not_readable(sb):
    r = ctl(sb, "relay", "/lessons", "--body", "-", input=b"not json")
    assert r.returncode == 2 and b"is not JSON" in r.stderr
    r = ctl(sb, "relay", "/lessons", "--body", "/nonexistent/body.json")
    assert r.returncode == 7 and b"cannot read the body file" in r.stderr


def test_request_over_the_schools_limit_is_refused_before_it_is_sent(sb):
    # A body a little over 16 MiB: the broker would drop it (the school's Maximum Packet
    # Size) and no answer would come; the tool says so at once and sends nothing.
    n, m = sb.api.count(), sb.open.count()
    body = b'"' + b"x" * (16 << 20) + b'"'
    for command in ("relay", "openapi"):
        # Status 7, not 6: it did not wait for an answer (nor did the school get it, below).
        r = ctl(sb, command, "/lessons", "--body", "-", input=body)
        assert r.returncode == 7, r.stderr
        assert b"more than the 16777216 bytes a school's proxy takes" in r.stderr
    # One just under the limit still goes through.
    r = ctl(sb, "relay", "/lessons", "--body", "-", input=b'"' + b"x" * ((16 << 20) - 200) + b'"')
    assert r.returncode == 0, r.stderr
    sb.api.wait_requests(n + 1)
    assert sb.api.count() == n + 1 and sb.open.count() == m


def test_openapi(sb):
    n = sb.open.count()
    r = ctl(sb, "openapi", "/items/list", "--token", "t1", "--json")
    assert r.returncode == 0, r.stderr
    (out,) = json_lines(r.stdout)
    assert (out["command"], out["code"], out["body"]) == ("openapi", 0, "ok")
    req = sb.open.wait_requests(n + 1)[n]
    assert req["target"] == "/items/list?access_token=t1&peer=2"


# --- tunnel -----------------------------------------------------------------------------

class Session:
    """orvix-cloudctl tunnel as a child process: lines typed in, lines printed."""

    def __init__(self, sb, *args):
        self.proc = subprocess.Popen([CLOUDCTL, "tunnel"] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env_for(sb), text=True,
                                     preexec_fn=netns.die_with_parent)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def wait_line(self, pred, what, timeout=30):
        return wait_for(lambda: [l for l in self.out.snapshot() if pred(l)], timeout, what)[0]

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def end(self):  # Ctrl-D
        self.proc.stdin.close()
        return self.proc.wait(30)


def test_tunnel_echo_binary_and_close_on_ctrl_d(sb):
    s = Session(sb, "--first", "binary:00ff10")
    s.wait_line(lambda l: l.startswith("tunnel open (result 0 ReturnSuccess"), "open")
    s.wait_line(lambda l: l == "< [3 bytes] 00ff10", "binary frame as hex")
    s.type("hello through the tunnel")
    s.wait_line(lambda l: l == "< hello through the tunnel", "echo")
    assert s.end() == 0, s.err.snapshot()
    assert s.out.snapshot()[-1] == "tunnel closed"
    texts = [json.loads(l).get("data") for l in sb.tunnel.out.snapshot() if '"recv"' in l]
    assert "hello through the tunnel" in texts


def test_tunnel_pings_keep_a_quiet_session_open(sb):
    # The proxy ends a session after 11 s without a message or ping from the cloud.
    s = Session(sb, "--first", "silent#pings", "--ping", "2", "--json")
    s.wait_line(lambda l: '"event":"open"' in l, "open")
    opened = time.monotonic()
    time.sleep(12.5)  # the property under test is the session outliving the idle limit
    assert s.proc.poll() is None, s.out.snapshot()
    s.type("still here")
    wait_for(lambda: any('"still here"' in l and '"recv"' in l for l in sb.tunnel.out.snapshot()),
             what="message after the idle limit")
    assert s.end() == 0
    assert time.monotonic() - opened > 11
    assert json.loads(s.out.snapshot()[-1]) == {"event": "closed", "text": "tunnel closed"}


def test_tunnel_ended_from_the_school_side(sb):
    s = Session(sb, "--first", "close")
    assert s.proc.wait(30) == 8
    assert "the tunnel was ended from the school's side" in s.out.snapshot()


# --- token, status, watch ---------------------------------------------------------------

def test_token_push_reaches_the_local_server(sb):
    r = ctl(sb, "token", "--token", "pushed-token-1", "--expire", "600")
    assert r.returncode == 0, r.stderr
    assert b"pushed-token-1" not in r.stdout  # a secret is not echoed
    wait_for(lambda: any('"token":"pushed-token-1"' in m for m in sb.local.received_id(9)),
             what="the local server told the new token")


def test_status_text_and_json(sb):
    r = ctl(sb, "status")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "school %s: online (state 1)" % UUID
    assert "  client id   %d" % online.LB_CLIENT_ID in lines
    r = ctl(sb, "status", "--json")
    (out,) = json_lines(r.stdout)
    assert out["fresh"] is True and out["retained"] is False and out["state"] == 1
    assert out["status"]["client_id"] == online.LB_CLIENT_ID
    assert out["status"]["broker"] == "tcps://localhost:%d" % online.TLS_PORT


def test_watch_prints_retained_then_fresh_status_with_times(sb):
    w = subprocess.Popen([CLOUDCTL, "watch", "--json", "--count", "2"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env_for(sb), text=True,
                         preexec_fn=netns.die_with_parent)
    out = Lines(w.stdout)
    wait_for(lambda: out.snapshot(), what="retained status")
    assert ctl(sb, "status").returncode == 0  # the daemon publishes its status again
    assert w.wait(30) == 0
    first, second = [json.loads(l) for l in out.snapshot()]
    assert (first["id"], first["retained"], first["state"]) == (1, True, 1)
    assert (second["id"], second["retained"], second["state"]) == (1, False, 1)
    assert second["time"] >= first["time"]


def test_status_of_an_unknown_school_times_out(sb):
    r = ctl(sb, "status", "--school", "no-such-school", "--timeout", "1")
    assert r.returncode == 6
    assert b"no status from school no-such-school within 1 s" in r.stderr


def test_relay_to_an_unknown_school_times_out(sb):
    r = ctl(sb, "relay", "/x", "--school", "no-such-school", "--timeout", "1", "--json")
    assert r.returncode == 6
    assert json_lines(r.stdout)[0]["exit"] == 6


# --- connection errors ------------------------------------------------------------------

def test_password_on_the_command_line_is_refused(sb):
    env = env_for(sb, ORVIX_CLOUDCTL_PASSWORD_FILE=None)
    for arg in (["--password", online.PEER_PASSWORD], ["--password=" + online.PEER_PASSWORD]):
        r = ctl(sb, "status", *arg, env=env)
        assert r.returncode == 2
        assert b"never taken from the command line" in r.stderr
    # The environment variable is a way that works.
    r = ctl(sb, "status", env=dict(env, ORVIX_CLOUDCTL_PASSWORD=online.PEER_PASSWORD))
    assert r.returncode == 0, r.stderr


def test_connection_errors_have_their_own_exit_status(sb):
    other = certs.make_ca(os.path.join(sb.dir, "other-ca"), "Another CA")
    notpem = os.path.join(sb.dir, "not-a-cert.pem")
    with open(notpem, "w") as f:
        f.write("hello\n")
    wrongpw = os.path.join(sb.dir, "wrong-password")
    with open(wrongpw, "w") as f:
        f.write("wrong\n")
    cases = [
        ({"ORVIX_CLOUDCTL_CA": other.cert}, 3, b"was not trusted with the CA in"),
        ({"ORVIX_CLOUDCTL_CA": notpem}, 3, b"is not usable"),
        ({"ORVIX_CLOUDCTL_CA": "/nonexistent/ca.pem"}, 3, b"is not usable"),
        ({"ORVIX_CLOUDCTL_PASSWORD_FILE": wrongpw}, 5, b"refused user \"cloud\""),
        ({"ORVIX_CLOUDCTL_BROKER": "tcps://localhost:1999"}, 4, b"cannot reach the broker"),
        ({"ORVIX_CLOUDCTL_PASSWORD_FILE": "/nonexistent/pw"}, 7, b"cannot read the password"),
    ]
    for extra, status, says in cases:
        r = ctl(sb, "status", env=env_for(sb, **extra))
        assert r.returncode == status, (extra, r.stderr)
        assert says in r.stderr, (extra, r.stderr)
        assert online.PEER_PASSWORD.encode() not in r.stderr + r.stdout
        # What happened and what to do, in one line without the TLS library's words.
        assert len(r.stderr.decode().strip().splitlines()) == 1, (extra, r.stderr)
        for internal in (b"routines", b"statem", b"error:0", b"\\x0a"):
            assert internal not in r.stderr, (extra, r.stderr)
    # Its words come with --verbose.
    r = ctl(sb, "status", "--verbose", env=env_for(sb, ORVIX_CLOUDCTL_CA=notpem))
    assert r.returncode == 3 and b"PEM routines" in r.stderr, r.stderr
    r = ctl(sb, "status", "--verbose", env=env_for(sb, ORVIX_CLOUDCTL_CA=other.cert))
    assert r.returncode == 3 and b"certificate verify failed" in r.stderr, r.stderr


def test_every_command_has_help(sb):
    for cmd in ("relay", "openapi", "tunnel", "token", "status", "watch"):
        r = ctl(sb, cmd, "--help", env={"PATH": os.environ.get("PATH", "")})
        assert r.returncode == 0
        assert r.stdout.decode().startswith("usage: orvix-cloudctl " + cmd)
