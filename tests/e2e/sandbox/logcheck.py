#!/usr/bin/python3
"""What every log of a program under test is checked for when the program is stopped: no
secret in clear and no sanitizer report. daemon.Daemon, supervisor.Supervisor and
probe.Probe run these checks themselves when they stop.

    import logcheck
    logcheck.add_secret("pass-word")        # a secret the programs under test are given
    logcheck.add_config_secrets(path)       # the secret keys of a configuration file
    logcheck.note_payload(payload)          # the tokens of an MQTT payload a peer sends
    logcheck.check(lines, "daemon")         # AssertionError naming what was found

Secrets are the broker passwords, the load balancer's two salts and every token a peer
hands over (the "token" members of the bodies the cloud peers publish). They are kept for
the whole test process: a secret learnt by one test is looked for in the logs of the next.
A secret shorter than MIN_SECRET characters is not looked for (it would be found in any
text); the sandbox's secrets are all longer.
"""

import json
import re
import threading

MIN_SECRET = 6

_lock = threading.Lock()
_secrets = set()

# Reports of AddressSanitizer, LeakSanitizer, ThreadSanitizer and UndefinedBehaviorSanitizer.
# A log line of the programs starts with its time stamp, so a logged message never matches.
_SANITIZER = re.compile(r"^(==\d+==\s*ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|"
                        r"SUMMARY: \w+Sanitizer|\S+:\d+:\d+: runtime error: )")

_CONFIG_SECRET = re.compile(r"^\s*(broker_password|group_broker_password|lb_request_salt|lb_response_salt)\s*:\s*(.*?)\s*$")


def add_secret(*values):
    with _lock:
        _secrets.update(v for v in values if isinstance(v, str) and len(v) >= MIN_SECRET)


def secrets():
    with _lock:
        return set(_secrets)


def add_config_secrets(path):
    """The values of the secret keys of the YAML file at `path` (plain or quoted scalars);
    a file that cannot be read has none."""
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return
    for line in text.splitlines():
        m = _CONFIG_SECRET.match(line)
        if m:
            v = m.group(2)
            if len(v) >= 2 and v[0] == v[-1] and v[0] in "'\"":
                v = v[1:-1]
            add_secret(v)


def _tokens(value, out):
    stack = [value]  # not recursive: a body may nest as deep as the JSON reader allows
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            for k, item in v.items():
                if k.lower() in ("token", "access_token") and isinstance(item, str):
                    out.append(item)
                else:
                    stack.append(item)
        elif isinstance(v, list):
            stack.extend(v)


def note_body(body):
    """Keeps the tokens of a JSON message body (bytes or text); anything else holds none."""
    try:
        doc = json.loads(body)
    except (ValueError, TypeError, RecursionError):  # no JSON, or nested too deep for a token
        return
    found = []
    _tokens(doc, found)
    add_secret(*found)


def note_payload(payload):
    """Keeps the tokens of a payload as the peers publish it: a head (raw: 3 or 4 bytes,
    hex text: 6 or 8 characters) and the body."""
    if isinstance(payload, str):
        payload = payload.encode()
    for n in (3, 4, 6, 8):  # request or response head, either form
        note_body(payload[n:])


def sanitizer_reports(lines):
    return [l for l in lines if _SANITIZER.search(l)]


def _report_text(lines, limit=120):
    """The first sanitizer report in `lines` with what follows it (its stacks), at most
    `limit` lines: what a CI log must show for the finding to be found again."""
    for i, l in enumerate(lines):
        if _SANITIZER.search(l):
            return "\n".join(lines[i:i + limit])
    return ""


def check(lines, what):
    """AssertionError when `lines` (the log of `what`) hold a sanitizer report or a secret."""
    reports = sanitizer_reports(lines)
    assert not reports, "%s: sanitizer report in its log (%d report lines):\n%s" % (
        what, len(reports), _report_text(lines))
    known = secrets()
    for l in lines:
        for s in known:
            if s in l:  # shown masked here, as the log should have
                raise AssertionError("%s: a secret in clear in its log:\n%s"
                                     % (what, l.replace(s, s[:3] + "***")[:500]))
