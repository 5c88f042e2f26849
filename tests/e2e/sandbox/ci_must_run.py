#!/usr/bin/python3
"""pytest plugin: in CI (the environment variable CI set, as CI services do: CI=true), a
test of a module that declares CI_MUST_RUN = True fails where it would be skipped, so that
a CI machine that lacks what the test needs cannot pass it unseen. Elsewhere the skip stays
a skip (and -rs lists it with its reason).

Loaded by the pytest command of tests/CMakeLists.txt: -p sandbox.ci_must_run.
"""

import os

import pytest


def in_ci():
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    module = getattr(item, "module", None)
    if not (rep.skipped and in_ci() and getattr(module, "CI_MUST_RUN", False)):
        return
    if hasattr(rep, "wasxfail"):
        return
    reason = rep.longrepr[2] if isinstance(rep.longrepr, tuple) else str(rep.longrepr)
    rep.outcome = "failed"
    rep.longrepr = "skipped in CI, where this test must run: %s" % reason
