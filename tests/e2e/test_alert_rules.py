#!/usr/bin/python3
"""The Prometheus alert rules shipped with the package (docs/orvix-proxy-alerts.yml): valid
for Prometheus's own promtool, firing and quiet under the series of
orvix-proxy-alerts.promtool.yml, and written with the metric names, label names and label
values the daemon really exports: every `orvix_*` name of the file, with the labels its
matchers name, is in a scrape of the daemon online in the sandbox, so a metric renamed in
the daemon fails here.
"""

import json
import os
import re
import shutil
import subprocess
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import http_recorder
import online as sandbox
from daemon import wait_for
from online import UUID

CI_MUST_RUN = True
HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "..", "..", "docs", "orvix-proxy-alerts.yml")
RULE_TESTS = os.path.join(HERE, "orvix-proxy-alerts.promtool.yml")
PPROF = 19105
PROMTOOL = shutil.which("promtool")
needs_promtool = pytest.mark.skipif(PROMTOOL is None,
                                    reason="promtool (Debian's prometheus) is not installed")


def promtool(*args):
    r = subprocess.run([PROMTOOL] + list(args), capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


@needs_promtool
def test_promtool_accepts_the_rules():
    rc, out = promtool("check", "rules", RULES)
    assert rc == 0, out
    assert "SUCCESS" in out, out


@needs_promtool
def test_each_alert_fires_and_stays_quiet_as_its_series_say():
    rc, out = promtool("test", "rules", RULE_TESTS)
    assert rc == 0, out
    # Every alert of the file has a case.
    with open(RULES) as f:
        alerts = set(re.findall(r"^\s*- alert: (\w+)", f.read(), re.M))
    with open(RULE_TESTS) as f:
        tested = set(re.findall(r"alertname: (\w+)", f.read()))
    assert alerts and alerts <= tested, alerts - tested


def used_in_rules():
    """{metric name: {label: [(op, value)]}} of every orvix_ name in the rules file."""
    with open(RULES) as f:
        text = f.read()
    used = {}
    for m in re.finditer(r"\b(orvix_[a-z0-9_]+)(\{([^}]*)\})?", text):
        labels = used.setdefault(m.group(1), {})
        for lm in re.finditer(r'(\w+)\s*(=~|!~|!=|=)\s*"([^"]*)"', m.group(3) or ""):
            labels.setdefault(lm.group(1), []).append((lm.group(2), lm.group(3)))
    return used


@pytest.fixture(scope="module")
def scrape():
    sb = sandbox.start("alerts-e2e-", pprof_port=PPROF)
    api = http_recorder.Recorder(18089)
    api.start()
    try:
        sb.wait_online()
        # One relay, so that its counter has a sample (a family without one is not listed).
        answered = len(sb.peer.messages("s/r/cloud/5"))
        sb.peer.request(UUID, 4, json.dumps({"token": "tok-alerts", "path": "/a"}).encode(),
                        seq=900)
        wait_for(lambda: len(sb.peer.messages("s/r/cloud/5")) > answered, what="the relay")

        def samples():
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % PPROF, timeout=10) as r:
                body = r.read().decode()
            got = [s for fam in text_string_to_metric_families(body) for s in fam.samples]
            return got if any(s.name == "orvix_relays_total" for s in got) else None
        yield wait_for(samples, what="the relay counted")
    finally:
        sb.stop()
        api.stop()


def test_every_metric_and_label_of_the_rules_is_exported(scrape):
    used = used_in_rules()
    assert len(used) >= 3, used  # the names were found
    for name, labels in sorted(used.items()):
        series = [s.labels for s in scrape if s.name == name]
        assert series, "the rules use %s, which the daemon does not export" % name
        for label, matchers in labels.items():
            if label == "job":  # Prometheus's own, set by the scrape
                continue
            values = {s[label] for s in series if label in s}
            assert values, "the rules match %s on label %r, which it does not have" % (name, label)
            for op, value in matchers:
                if op in ("=", "!="):  # a value compared must be one the daemon uses
                    assert value in values, "%s{%s%s%r}: the daemon's values are %s" % (
                        name, label, op, value, sorted(values))
