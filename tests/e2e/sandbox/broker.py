#!/usr/bin/python3
"""Debian's mosquitto as a child process, for tests (run inside netns.py's namespace when
it binds fixed ports such as 1884).

    import broker
    b = broker.Broker(workdir, tls_port=1884, cert=..., key=...,   # TLS listener (optional)
                      plain_port=1883,                            # plain listener (optional)
                      users={"web": "secret", "cloud": "peer"})   # password auth
    b.start()            # waits (bounded) until every listener accepts connections
    b.stop()             # SIGTERM (mosquitto then publishes pending wills at once)
    b.kill()             # SIGKILL: no clean shutdown
    b.restart()          # stop + start on the same ports
    b.log()              # the whole verbose log so far (all runs), as text
    b.wait_log(regex, timeout=10, start=0) -> re.Match   # waits for a log line
    b.log_size()         # current log length, a `start` offset for wait_log
    b.close()            # stop if running

The generated mosquitto.conf, passwd and mosquitto.log live in `workdir`. The broker
speaks MQTT 5 (and 3.1.1), runs with `log_type all` (the -v log: CONNECT details, every
SUBSCRIBE entry and PUBLISH), has no persistence, and refuses anonymous clients.
`refuse_all=True` starts a broker that refuses every connection (unknown users only).
"""

import os
import re
import signal
import socket
import subprocess

import netns
from waits import end_child, wait_for

MOSQUITTO = "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd"


def wait_port(port, host="127.0.0.1", timeout=10.0):
    """Waits until a TCP connect to host:port succeeds; raises TimeoutError after `timeout`."""
    def accepts():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    wait_for(accepts, timeout, "port %d accepting connections" % port, error=TimeoutError)


class Broker:
    def __init__(self, workdir, tls_port=None, cert=None, key=None, plain_port=None,
                 users=None, host="127.0.0.1", refuse_all=False, extra_conf=""):
        self.workdir = workdir
        self.tls_port = tls_port
        self.cert = cert
        self.key = key
        self.plain_port = plain_port
        self.users = dict(users or {})
        self.host = host
        self.refuse_all = refuse_all
        self.extra_conf = extra_conf
        self.proc = None
        os.makedirs(workdir, exist_ok=True)
        self.conf_path = os.path.join(workdir, "mosquitto.conf")
        self.passwd_path = os.path.join(workdir, "passwd")
        self.log_path = os.path.join(workdir, "mosquitto.log")
        self._write_config()

    def _write_config(self):
        if os.path.exists(self.passwd_path):
            os.remove(self.passwd_path)
        users = self.users if not self.refuse_all else {"nobody-at-all": "x" * 16}
        first = True
        for user, password in users.items():
            args = [MOSQUITTO_PASSWD, "-b"] + (["-c"] if first else []) + [self.passwd_path, user, password]
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            first = False
        os.chmod(self.passwd_path, 0o600)
        lines = [
            "user root",
            "per_listener_settings false",
            "allow_anonymous false",
            "password_file " + self.passwd_path,
            "persistence false",
            "log_dest file " + self.log_path,  # flushed per line (stdout would be buffered)
            "log_type all",
            "log_timestamp true",
            "connection_messages true",
        ]
        if self.tls_port:
            lines += ["listener %d %s" % (self.tls_port, self.host),
                      "certfile " + self.cert, "keyfile " + self.key]
        if self.plain_port:
            lines += ["listener %d %s" % (self.plain_port, self.host)]
        if self.extra_conf:
            lines.append(self.extra_conf)
        with open(self.conf_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def ports(self):
        return [p for p in (self.tls_port, self.plain_port) if p]

    def start(self, timeout=10.0):
        if self.proc and self.proc.poll() is None:
            return
        logf = open(self.log_path + ".stderr", "ab")
        try:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf_path], stdout=logf,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         preexec_fn=netns.die_with_parent)
        finally:
            logf.close()
        try:
            for p in self.ports():
                wait_port(p, self.host, timeout)
        except TimeoutError:
            self.kill()
            with open(self.log_path + ".stderr", "rb") as f:
                err = f.read().decode("utf-8", "replace")
            raise RuntimeError("mosquitto did not start:\n" + (self.log() + err)[-4000:])

    def _end(self, sig, timeout=10.0):
        if not self.proc:
            return
        end_child(self.proc, sig, timeout)
        self.proc = None

    def stop(self, timeout=10.0):
        self._end(signal.SIGTERM, timeout)

    def kill(self):
        self._end(signal.SIGKILL)

    def restart(self):
        self.stop()
        self.start()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_size(self):
        return len(self.log())

    def wait_log(self, pattern, timeout=10.0, start=0):
        rx = re.compile(pattern, re.M)
        return wait_for(lambda: rx.search(self.log(), start), timeout,
                        "a broker log line matching %r" % pattern, error=TimeoutError)

    def close(self):
        self.stop()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
