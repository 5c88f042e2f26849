#!/usr/bin/python3
"""Two ejabberd nodes joined into one cluster, each an MQTT 5 broker (its mod_mqtt), as
child processes, for tests (run inside netns.py's namespace: the nodes, their Erlang
distribution and epmd bind fixed ports on the namespace's loopback).

    import ejabberd_cluster
    c = ejabberd_cluster.Cluster(workdir, cert=..., key=..., ca=...,  # ca: optional
                                 users={"web": "secret", "cloud": "peer"})
    c.start()            # epmd, both nodes, the users, b joined to a (bounded waits)
    c.nodes["a"], c.nodes["b"]     # Node: .tls_port, .plain_port, .name, .url(host)
    c.running_nodes("b") # the cluster's running members as node b sees them
    c.stop("a")          # init:stop through SIGTERM: a clean shutdown of that node
    c.kill("a")          # SIGKILL: no clean shutdown
    c.log("a"); c.wait_log("a", regex, timeout=10, start=0)   # that node's ejabberd.log
    c.start_node("a")    # starts a stopped node again (it rejoins by its own spool)
    c.timings            # seconds taken: "start" (both), "register_and_join"
    c.close()            # every node and epmd end

Each node has its own folder under `workdir` (ejabberd.yml, Mnesia spool, logs), its own
node name (<n>@127.0.0.1), Erlang distribution port and MQTT listeners on 127.0.0.1: one
with TLS (`cert`, `key`) and one plain. All nodes share one cookie. The users are
ejabberd's internal ones on the virtual host "localhost" (an MQTT user name without a
domain belongs to the first host), registered on node a before b joins: the Mnesia tables
are replicated, so both nodes know them. Like the mosquitto of broker.py, anonymous
clients are refused and every authenticated user may publish and subscribe anywhere.

Joining goes through ejabberd's own administration commands (ejabberd_ctl, what the
ejabberdctl script runs) from a short-lived hidden node, so no system ejabberd, system
epmd or root-owned cookie is touched.
"""

import glob
import os
import re
import secrets
import signal
import socket
import subprocess
import time

import netns
from waits import end_child

ERL = "/usr/bin/erl"
# Schedulers that sleep when idle instead of spinning: the cores are shared with the rest
# of the test run.
VM_FLAGS = ["+sbwt", "none", "+sbwtdcpu", "none", "+sbwtdio", "none"]
EPMD = "/usr/bin/epmd"
HOST = "127.0.0.1"
VHOST = "localhost"
EPMD_PORT = 4369
START_WAIT = 60.0  # the Erlang VM and ejabberd's applications start in seconds, not ms


def ejabberd_libs():
    """Debian's ejabberd code folder (ERL_LIBS), or None when ejabberd is not installed."""
    found = sorted(glob.glob("/usr/lib/*/ejabberd-*/ebin/ejabberd.beam"))
    if not found or not os.path.exists(ERL):
        return None
    return os.path.dirname(os.path.dirname(os.path.dirname(found[-1])))


def wait_port(port, host=HOST, timeout=START_WAIT, alive=lambda: True):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            if not alive():
                raise RuntimeError("port %d: its process has ended" % port)
            if time.monotonic() >= deadline:
                raise TimeoutError("port %d not accepting connections" % port)
            time.sleep(0.1)


class Node:
    def __init__(self, key, workdir, tls_port, plain_port, dist_port):
        self.key = key
        self.name = "%s@%s" % (key, HOST)
        self.dir = os.path.join(workdir, "node-" + key)
        self.tls_port = tls_port
        self.plain_port = plain_port
        self.dist_port = dist_port
        self.conf = os.path.join(self.dir, "ejabberd.yml")
        self.spool = os.path.join(self.dir, "spool")
        self.log_path = os.path.join(self.dir, "ejabberd.log")
        self.out_path = os.path.join(self.dir, "erl.out")
        self.proc = None
        os.makedirs(self.spool, exist_ok=True)

    def url(self, host="localhost"):
        """The TLS listener as the load balancer names a broker."""
        return "tcps://%s:%d" % (host, self.tls_port)

    def running(self):
        return self.proc is not None and self.proc.poll() is None


def _yaml_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Cluster:
    def __init__(self, workdir, cert, key, users, ca=None, ports=None, log_level="info"):
        self.libs = ejabberd_libs()
        if not self.libs:
            raise FileNotFoundError("ejabberd is not installed")
        self.workdir = workdir
        self.users = dict(users)
        self.cookie = secrets.token_hex(16)
        self.log_level = log_level
        os.makedirs(workdir, exist_ok=True)
        # ejabberd wants the certificate and its key in one file (with the CA, its chain).
        self.pem = os.path.join(workdir, "broker-cert-key.pem")
        with open(self.pem, "w") as out:
            for p in (cert, key) + ((ca,) if ca else ()):
                with open(p) as f:
                    out.write(f.read())
        os.chmod(self.pem, 0o600)
        ports = ports or {"a": (1884, 1883, 4371), "b": (2884, 2883, 4372)}
        self.nodes = {k: Node(k, workdir, *p) for k, p in ports.items()}
        self.epmd = None
        self.timings = {}
        for n in self.nodes.values():
            self._write_config(n)

    # --- configuration ----------------------------------------------------------------
    def _write_config(self, n):
        lines = [
            "hosts: [%s]" % _yaml_str(VHOST),
            "loglevel: %s" % self.log_level,
            "log_rotate_count: 0",
            "certfiles: [%s]" % _yaml_str(self.pem),
            "auth_method: internal",
            "auth_password_format: plain",
            "acl:",
            "  registered:",
            "    user_regexp: \"\"",
            "access_rules:",
            "  mqtt_clients:",
            "    allow: registered",
            "listen:",
            "  - port: %d" % n.tls_port,
            "    ip: %s" % _yaml_str(HOST),
            "    module: mod_mqtt",
            "    tls: true",
            "  - port: %d" % n.plain_port,
            "    ip: %s" % _yaml_str(HOST),
            "    module: mod_mqtt",
            "modules:",
            "  mod_mqtt:",
            "    access_publish:",
            "      \"#\": mqtt_clients",
            "    access_subscribe:",
            "      \"#\": mqtt_clients",
        ]
        with open(n.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _env(self, n=None):
        env = dict(os.environ)
        env["ERL_LIBS"] = self.libs
        env["HOME"] = self.workdir  # no cookie file of the machine's user is read or written
        env["ERL_EPMD_ADDRESS"] = HOST
        if n:
            env["EJABBERD_CONFIG_PATH"] = n.conf
            env["EJABBERD_LOG_PATH"] = n.log_path
            env["ERL_CRASH_DUMP"] = os.path.join(n.dir, "erl_crash.dump")
        return env

    # --- life cycle -------------------------------------------------------------------
    def _start_epmd(self):
        if self.epmd and self.epmd.poll() is None:
            return
        # In the foreground as our child: a daemonised epmd would outlive the test.
        self.epmd = subprocess.Popen([EPMD, "-address", HOST, "-port", str(EPMD_PORT)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, env=self._env(),
                                     preexec_fn=netns.die_with_parent)
        wait_port(EPMD_PORT, alive=lambda: self.epmd.poll() is None)

    def _spawn(self, n):
        args = [ERL] + VM_FLAGS + [
            "-name", n.name, "-setcookie", self.cookie, "-noinput", "-start_epmd", "false",
            "-kernel", "inet_dist_listen_min", str(n.dist_port), "inet_dist_listen_max",
            str(n.dist_port), "-kernel", "inet_dist_use_interface", "{127,0,0,1}",
            "-mnesia", "dir", '"%s"' % n.spool, "-s", "ejabberd"]
        out = open(n.out_path, "ab")
        try:
            n.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=self._env(n), cwd=n.dir,
                                      preexec_fn=netns.die_with_parent)
        finally:
            out.close()

    def _wait_listening(self, n):
        try:
            for p in (n.tls_port, n.plain_port):
                wait_port(p, alive=n.running)
        except (TimeoutError, RuntimeError) as e:
            self._end(n, signal.SIGKILL)
            raise RuntimeError("ejabberd node %s did not start (%s):\n%s" % (n.key, e,
                                                                            self._tail(n)))

    def start_node(self, key):
        """Starts one node (again) on its own spool; returns once its listeners accept."""
        n = self.nodes[key]
        if not n.running():
            self._start_epmd()
            self._spawn(n)
        self._wait_listening(n)

    def ctl(self, key, *command, timeout=START_WAIT):
        """An ejabberdctl command on node `key` (a hidden node running ejabberd_ctl);
        returns its output, raises on a non-zero status."""
        n = self.nodes[key]
        ctl_name = "ctl-%s@%s" % (secrets.token_hex(4), HOST)
        args = [ERL] + VM_FLAGS + [
            "-name", ctl_name, "-setcookie", self.cookie, "-hidden", "-noinput",
            "-start_epmd", "false", "-s", "ejabberd_ctl", "-extra", n.name] + list(command)
        r = subprocess.run(args, env=self._env(), cwd=self.workdir, capture_output=True,
                           text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                           preexec_fn=netns.die_with_parent)
        if r.returncode != 0:
            raise RuntimeError("ejabberdctl %s on %s: status %d\n%s%s" % (
                command[0], key, r.returncode, r.stdout, r.stderr))
        return r.stdout

    def start(self):
        """epmd, every node at once, the users (on node a), then the others joined to a."""
        self._start_epmd()
        keys = sorted(self.nodes)
        first = keys[0]
        t0 = time.monotonic()
        for k in keys:
            if not self.nodes[k].running():
                self._spawn(self.nodes[k])
        for k in keys:
            self._wait_listening(self.nodes[k])
        self.timings["start"] = time.monotonic() - t0
        t0 = time.monotonic()
        for user, password in self.users.items():
            self.ctl(first, "register", user, VHOST, password)
        for k in keys[1:]:
            self.ctl(k, "join_cluster", self.nodes[first].name)
            # Joining restarts ejabberd on the joining node: its listeners come back after.
            self._wait_listening(self.nodes[k])
        want = sorted(n.name for n in self.nodes.values())
        deadline = time.monotonic() + START_WAIT
        while sorted(self.running_nodes(first)) != want:
            if time.monotonic() >= deadline:
                raise RuntimeError("the nodes did not join: %r" % self.running_nodes(first))
            time.sleep(0.2)
        self.timings["register_and_join"] = time.monotonic() - t0

    def running_nodes(self, key):
        return [w.strip("'") for w in self.ctl(key, "list_cluster").split()]

    def _end(self, n, sig, timeout=START_WAIT):
        if not n.proc:
            return
        end_child(n.proc, sig, timeout)
        n.proc = None

    def stop(self, key):
        """A clean shutdown of one node (the VM runs init:stop on SIGTERM)."""
        self._end(self.nodes[key], signal.SIGTERM)

    def kill(self, key):
        self._end(self.nodes[key], signal.SIGKILL)

    def close(self):
        for n in self.nodes.values():
            self._end(n, signal.SIGKILL)
        if self.epmd:
            if self.epmd.poll() is None:
                self.epmd.kill()
            self.epmd.wait()
            self.epmd = None

    # --- logs -------------------------------------------------------------------------
    def log(self, key):
        try:
            with open(self.nodes[key].log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, key, pattern, timeout=10.0, start=0):
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.log(key), start)
            if m:
                return m
            if time.monotonic() >= deadline:
                raise TimeoutError("no log line of node %s matches %r" % (key, pattern))
            time.sleep(0.05)

    def _tail(self, n):
        text = ""
        for p in (n.out_path, n.log_path):
            try:
                with open(p, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
            except FileNotFoundError:
                pass
        return text[-4000:]

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
