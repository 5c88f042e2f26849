#!/usr/bin/python3
"""The daemon under a notify-type service supervisor: a datagram socket named by
NOTIFY_SOCKET stands in for systemd. READY=1 comes only once start-up has finished (after
the local server accepted the link), then WATCHDOG=1 at half of WATCHDOG_USEC, also while
both cloud clients run their event loops online, and while the cloud cannot be reached (a
connection attempt that keeps retrying is waiting by design, not stuck).

Runs inside its own network and mount namespace (sandbox/netns.py).
"""

import os
import socket

import pytest

import online
from daemon import PID_FILE, Daemon
from local_link import LocalServer


@pytest.fixture
def supervisor(tmp_path, monkeypatch):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = str(tmp_path / "notify")
    sock.bind(path)
    monkeypatch.setenv("NOTIFY_SOCKET", path)
    monkeypatch.setenv("WATCHDOG_USEC", "400000")  # rounds of 0.2 s
    yield sock
    sock.close()


def next_note(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(256).decode()
    except (socket.timeout, BlockingIOError):
        return None


def test_ready_after_start_up_then_watchdog(tmp_path, supervisor):
    if os.path.exists(PID_FILE):
        os.unlink(PID_FILE)
    config = tmp_path / "orvixProxy.yaml"
    config.write_text("pprof_port: 19102\n")
    d = Daemon("-config_file", str(config))
    local = None
    try:
        # Waiting for the local server: start-up has not finished, so no READY=1 yet.
        d.wait_line("init websocket client failed, err:")
        assert next_note(supervisor, 0.5) is None
        local = LocalServer()
        assert next_note(supervisor, 30) == "READY=1"
        # Logged before READY=1, but read from its pipe by a thread of ours: may come later.
        d.wait_line("proxy version:1.3.6", 10)
        for _ in range(3):
            assert next_note(supervisor, 10) == "WATCHDOG=1"
    finally:
        d.stop()
        if local:
            local.stop()


def drain(sock):
    while next_note(sock, 0) is not None:
        pass


def test_watchdog_fed_while_both_cloud_clients_are_online(supervisor):
    sb = online.start("orvix-supervisor-")
    try:
        assert next_note(supervisor, 30) == "READY=1"
        sb.wait_online()
        sb.join_group()
        # Every round asks both cloud clients' event loops too; they turn, so the feed goes on.
        drain(supervisor)
        for _ in range(5):
            assert next_note(supervisor, 10) == "WATCHDOG=1"
    finally:
        sb.stop()


def test_watchdog_fed_while_the_cloud_cannot_be_reached(tmp_path, supervisor):
    if os.path.exists(PID_FILE):
        os.unlink(PID_FILE)
    config = tmp_path / "orvixProxy.yaml"
    # The product's cloud host: no name resolves in this namespace.
    config.write_text("pprof_port: 19102\n")
    local = LocalServer(identity=(online.UUID, online.VERSION))
    d = Daemon("-config_file", str(config))
    try:
        assert next_note(supervisor, 30) == "READY=1"
        # The cloud client keeps asking the load balancer for a client ID, with growing
        # waits in between, inside its connection attempt.
        d.wait_line("get client id failed")
        drain(supervisor)
        for _ in range(5):
            assert next_note(supervisor, 10) == "WATCHDOG=1"
    finally:
        d.stop()
        local.stop()
