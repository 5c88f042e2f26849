#!/usr/bin/python3
"""The daemon's process shell end to end: single instance, command line, configuration file,
start-up order and the diagnostics listener.

Runs inside its own network and mount namespace (sandbox/netns.py): /run is a private tmpfs,
so the fixed pid file /var/run/orvix_proxy.pid and the fixed ports are this test's own.
"""

import os
import signal
import socket
import subprocess
import urllib.request

import yaml

import pytest

from daemon import BIN, PID_FILE, Daemon, wait_for
from local_link import LocalServer


@pytest.fixture(autouse=True)
def fresh_run():
    if os.path.exists(PID_FILE):
        os.unlink(PID_FILE)
    yield


@pytest.fixture
def config(tmp_path):
    path = tmp_path / "orvixProxy.yaml"
    path.write_text("log_level: debug\npprof_port: 19101\ncloud_server:\n"
                    "  host: cloud.test/\n  broker_password: s3cret-password-abcdefghijklm\n")
    return path


def run(*args, timeout=20):
    return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout)


def test_help_and_bad_options():
    r = run("-h")
    assert r.returncode == 0
    assert "config_file" in r.stderr
    for args in (["--nope"], ["-config_file"]):
        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)
        r = run(*args)
        assert r.returncode == 2, args
        assert "config_file" in r.stderr


HELP = (["-h"], ["-help"], ["--help"], ["--h"], ["-config_file", "x.yaml", "-help"])


def test_help_takes_no_pid_file_and_prints_beside_a_running_daemon(config):
    # Nothing runs: the usage, and no pid file left behind (nor after a bad option).
    for args in HELP + (["--nope"],):
        r = run(*args)
        assert r.returncode == (2 if args == ["--nope"] else 0), (args, r.stderr)
        assert "Usage of " in r.stderr and "-config_file" in r.stderr, (args, r.stderr)
        assert not os.path.exists(PID_FILE), args

    first = Daemon("-config_file", str(config))
    try:
        first.wait_line("init websocket client failed, err:")
        wait_for(lambda: open(PID_FILE).read() == str(first.proc.pid), what="pid file")
        rewritten = config.read_bytes()
        for args in HELP:
            r = run(*args)
            assert r.returncode == 0, (args, r.stderr)
            assert "Usage of " in r.stderr and "-check_config" in r.stderr, (args, r.stderr)
            assert "proxy start failed" not in r.stderr, (args, r.stderr)
            assert r.stdout == "", args
        # The running instance keeps its pid file and its configuration file.
        assert open(PID_FILE).read() == str(first.proc.pid)
        assert config.read_bytes() == rewritten
        assert first.proc.poll() is None
    finally:
        first.stop()


def test_log_level_naming_no_level_is_info_without_a_word(tmp_path):
    path = tmp_path / "orvixProxy.yaml"
    path.write_text("log_level: verbose\npprof_port: 19101\ncloud_server:\n"
                    "  host: cloud.test\n  broker_password: s3cret-password-abcdefghijklm\n")
    d = Daemon("-config_file", str(path))
    try:
        # The threshold is info (the configuration's lines come, debug ones do not), and
        # nothing is said about the level.
        d.wait_line("init websocket client failed, err:")
        assert any("global config data :" in l for l in d.lines), d.lines
        assert not any("names no level" in l or "config warning" in l for l in d.lines), d.lines
    finally:
        d.stop()
    # The check still warns.
    r = run("-check_config", "-config_file", str(path))
    assert 'warning: log_level: "verbose" names no level, info is used' in r.stdout, r.stdout


def test_escaped_non_breaking_space_is_checked_and_written_back(tmp_path):
    # YAML's escapes of the non-breaking space and the next-line character: the check and
    # the daemon agree, and the file is written back as UTF-8.
    path = tmp_path / "orvixProxy.yaml"
    path.write_text('lang: "a\\_b\\Nc"\npprof_port: 19101\ncloud_server:\n'
                    "  host: cloud.test\n  broker_password: s3cret-password-abcdefghijklm\n")
    r = run("-check_config", "-config_file", str(path))
    assert "error: config_file:" not in r.stdout, r.stdout
    d = Daemon("-config_file", str(path))
    try:
        d.wait_line("init websocket client failed, err:")
        assert not any("yaml marshal to file" in l for l in d.lines), d.lines
    finally:
        d.stop()
    written = path.read_bytes().decode("utf-8")  # UTF-8 throughout
    assert yaml.safe_load(written)["lang"] == "a\u00a0b\u0085c", written


def test_missing_config_file_stops_start_up(tmp_path):
    missing = tmp_path / "none.yaml"
    r = run("-config_file", str(missing))
    assert r.returncode != 0
    assert "Get config from file:%s failed, err" % missing in r.stderr
    assert not missing.exists()


def test_mistyped_config_stops_and_leaves_file(tmp_path):
    path = tmp_path / "bad.yaml"
    text = "pprof_port: abc\n# a comment\n"
    path.write_text(text)
    r = run("--config_file=" + str(path))
    assert r.returncode != 0
    assert "json un marshal config failed:" in r.stderr
    assert path.read_text() == text


def test_second_instance_refused_and_sigterm_leaves_pid_file(config):
    first = Daemon("-config_file", str(config))
    try:
        # Without a local server the first instance waits in start-up, retrying each second.
        first.wait_line("init websocket client failed, err:")
        pid = wait_for(lambda: open(PID_FILE).read() == str(first.proc.pid), what="pid file")
        assert pid
        rewritten = config.read_bytes()
        mtime = os.stat(config).st_mtime_ns

        second = run("-config_file", str(config))
        assert second.returncode == 0
        assert ("proxy start failed, err:existed the same process of path " + PID_FILE
                in second.stderr)
        assert config.read_bytes() == rewritten
        assert os.stat(config).st_mtime_ns == mtime

        # Secrets never reach the log.
        assert not first.has("s3cret-password")
    finally:
        first.stop()
    assert first.proc.returncode == -signal.SIGTERM
    assert open(PID_FILE).read() == str(first.proc.pid)
    # A stale pid file does not stop the next start.
    again = Daemon("-config_file", str(config))
    try:
        wait_for(lambda: open(PID_FILE).read() == str(again.proc.pid), what="pid takeover")
    finally:
        again.stop()


def test_start_up_order_and_diagnostics(config):
    local = LocalServer()
    try:
        d = Daemon("-config_file", str(config))
        try:
            d.wait_line("proxy version:1.3.6, buildTime:")
            d.wait_line("service: 1 ")
            i0 = next(i for i, l in enumerate(d.lines) if "service: 0 " in l)
            i1 = next(i for i, l in enumerate(d.lines) if "service: 1 " in l)
            assert i0 < i1

            def version_page():
                try:
                    with urllib.request.urlopen("http://127.0.0.1:19101/debug/version", timeout=2) as r:
                        return r.read().decode()
                except OSError:
                    return None
            page = wait_for(version_page, what="diagnostics listener")
            assert "1.3.6" in page
            # Idle connections of another local user do not blind it.
            idle = [socket.create_connection(("127.0.0.1", 19101)) for _ in range(20)]
            try:
                assert "1.3.6" in version_page()
            finally:
                for s in idle:
                    s.close()
            with urllib.request.urlopen("http://127.0.0.1:19101/debug/threads", timeout=2) as r:
                assert r.status == 200
        finally:
            d.stop()
    finally:
        local.stop()


def test_diagnostics_port_taken_is_survived(config):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 19101))
    blocker.listen(1)
    local = LocalServer()
    try:
        d = Daemon("-config_file", str(config))
        try:
            d.wait_line("init pprof failed")
            # Still at work afterwards: it handles what the local server sends.
            local.command(cmd="server_info", uuid="", version="1.0")
            d.wait_line("uuid is empty now")
            assert d.proc.poll() is None
            assert sum("init pprof failed" in l for l in d.lines) == 1
        finally:
            d.stop()
    finally:
        blocker.close()
        local.stop()
