#!/usr/bin/python3
"""The whole daemon online in the sandbox, for end-to-end tests of the cloud link and what
runs over it. Call it inside the test's own namespaces (a test module is there already,
tests/e2e/conftest.py sees to it; a script calls netns.ensure() first).

    import online
    sb = online.start("relay-e2e-")   # brokers, load balancer, peers, local server,
                                       # daemon; returns once started
    sb.wait_online()          # the cloud client joined and told the local server so
    sb.join_group()           # a group server address: the second client joins its broker
    sb.peer, sb.group_peer    # cloud_peer.CloudPeer on the cloud's and the group's broker
    Sandbox.start_broker      # a subclass may run another broker for the cloud (see there)
    sb.local, sb.daemon, sb.broker, sb.group_broker, sb.lb, sb.dir
    sb.request(peer, msg_id, body)   # a request of the cloud, each with a sequence number
                                     # of its own
    sb.count(text), sb.wait_count(text, n)   # daemon log lines holding `text`
    online.start("x-", apt={"update": "fail"})   # a scripted apt-get (fake_apt.py), sb.apt,
                                                  # the only program on the daemon's path
    sb.stop()                 # everything ends; the daemon's log stays in sb.dir/daemon.log;
                              # fails when the daemon had ended, did not end by our signal,
                              # or its log holds a sanitizer report or a secret (daemon.py)

The messaging client alone (driven by mqtt_probe, no daemon) has a sandbox of its own:
    sb = online.ProbeSandbox("mqtt-e2e-")   # mosquitto, recording TLS listeners, cloud peer
    sb.stop()

Layout (one private network namespace):
    local server (local_server.py) <-WS :18086- daemon
    daemon -HTTPS :8443-> load balancer (lb_server.py), the test CA trusted there only
    daemon -TLS :1884-> mosquitto <-TCP :1883- cloud peer
    daemon -TLS 127.0.0.2:1884-> group server's mosquitto <-TCP :1883- group peer
"""

import os
import tempfile

import broker
import certs
import cloud_peer
import fake_apt
import lb_server
import logcheck
import mitm
import netns
from daemon import PID_FILE, Daemon, wait_for
from local_link import LocalServer

UUID = "7d1e5a30-cloud-link-e2e"
VERSION = "2.10.2"
PASSWORD = "broker-pass-0123456789-abcdef"  # 29 characters, like the deployed one
PEER_PASSWORD = "cloud-peer-pass"
REQ_SALT = "q7Rt9pL2wXk4"
RESP_SALT = "Zr8mN3vB6cQ1yH5tK0sD"
LB_PORT = 8443
LB_HOST = "127.0.0.1:%d" % LB_PORT
TLS_PORT = 1884
PLAIN_PORT = 1883
LOCAL_PORT = 18086
LB_CLIENT_ID = 7
GROUP_IP = "127.0.0.2"  # loopback too: the group server's broker listens on its own address
GROUP_JOIN_BODY = b'{"token":"group-token-join","expire":7200}'
logcheck.add_secret(PASSWORD, PEER_PASSWORD, REQ_SALT, RESP_SALT)

WAIT = 60.0  # bound of the waits on the peers, as of daemon.wait_for
RESPONSE_BASE = "s/r/cloud/"  # where the cloud's requests ask for answers (none may come)


def cloud_info(token, state):
    return '{"id":9,"token":"%s","state":%d}' % (token, state)


class Sandbox:
    seq = 100  # sequence numbers of the cloud's requests, unique over a test run

    def __init__(self, prefix, log_level="debug", pprof_port=19102, apt=None):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.pprof_port = pprof_port  # the daemon's diagnostics pages
        self.apt = None
        if apt is not None:
            self.apt = fake_apt.FakeApt(os.path.join(self.dir, "apt"))
            self.apt.play(**apt)
        self.ca = certs.make_ca(os.path.join(self.dir, "ca"), "Cloud Link Test CA")
        cert, key = certs.make_cert(os.path.join(self.dir, "ca"), self.ca, "server",
                                    ("localhost", "127.0.0.1"))
        netns.trust_ca(self.ca.cert)  # the load balancer is reached through the system's trust store

        self.broker, broker_url, peer_port = self.start_broker(cert, key)
        self.lb = lb_server.LbServer(LB_PORT, cert, key, REQ_SALT, RESP_SALT,
                                     broker=broker_url, client_id=LB_CLIENT_ID)
        self.lb.start()
        self.peer = cloud_peer.CloudPeer(peer_port, "cloud", PEER_PASSWORD)
        # Back within a second after a broker restart, well before the daemon joins again.
        self.peer.client.reconnect_delay_set(min_delay=1, max_delay=1)
        self.peer.start()

        gcert, gkey = certs.make_cert(os.path.join(self.dir, "ca"), self.ca, "group", (GROUP_IP,))
        self.group_broker = broker.Broker(os.path.join(self.dir, "group-broker"), tls_port=TLS_PORT,
                                          cert=gcert, key=gkey, plain_port=PLAIN_PORT,
                                          host=GROUP_IP,
                                          users={"web": PASSWORD, "cloud": PEER_PASSWORD})
        self.group_broker.start()
        self.group_peer = cloud_peer.CloudPeer(PLAIN_PORT, "cloud", PEER_PASSWORD, host=GROUP_IP,
                                               client_id="group-peer")
        self.group_peer.replies[2] = (0, GROUP_JOIN_BODY)
        self.group_peer.start()

        if os.path.exists(PID_FILE):
            os.unlink(PID_FILE)
        self.config = os.path.join(self.dir, "orvixProxy.yaml")
        with open(self.config, "w") as f:
            f.write("log_level: %s\n"
                    "pprof_port: %d\n"
                    "cloud_server:\n"
                    "  host: %s\n"
                    "  broker_password: %s\n"
                    "  lb_request_salt: %s\n"
                    "  lb_response_salt: %s\n"
                    "  broker_ca_file: %s\n" % (log_level, pprof_port, LB_HOST, PASSWORD,
                                                REQ_SALT, RESP_SALT, self.ca.cert))
        self.local = LocalServer(LOCAL_PORT, identity=(UUID, VERSION))
        self.daemon = Daemon("-config_file", self.config, env=self.prepare())

    def start_broker(self, cert, key):
        """Starts the cloud's broker (users "web" and "cloud", a TLS listener with `cert`);
        returns (the broker, with close(); the URL the load balancer hands out; the cloud
        peer's plain port). Here mosquitto; a subclass may put another broker in its place."""
        b = broker.Broker(os.path.join(self.dir, "broker"), tls_port=TLS_PORT, cert=cert,
                          key=key, plain_port=PLAIN_PORT,
                          users={"web": PASSWORD, "cloud": PEER_PASSWORD})
        b.start()
        return b, "tcps://localhost:%d" % TLS_PORT, PLAIN_PORT

    def prepare(self):
        """Called just before the daemon starts; returns the daemon's whole environment
        (None: the test's own). With a scripted apt-get, that is its folder as the only
        search path. For subclasses that put something else in place first."""
        return {"PATH": self.apt.bin} if self.apt else None

    def request(self, peer, msg_id, body=b"", response_topic=RESPONSE_BASE):
        """A request of the cloud to the daemon through `peer`."""
        Sandbox.seq += 1
        peer.request(UUID, msg_id, body, seq=Sandbox.seq, response_topic=response_topic)

    def count(self, text):
        """Daemon log lines holding `text`."""
        return sum(text in l for l in self.daemon.lines)

    def wait_count(self, text, n, timeout=WAIT):
        wait_for(lambda: self.count(text) >= n, timeout, "%d x %r" % (n, text))

    def wait_online(self, seen=0):
        """The cloud client's latest CloudInfo, among those after the first `seen`, says
        online (every join answer here brings the same token)."""
        online = [cloud_info("cloud-token-join", 2)]
        wait_for(lambda: self.local.received_id(9)[seen:][-1:] == online, what="online")

    def join_group(self):
        """Names the group server; returns once its client is online."""
        want = '{"id":18,"cloud_state":2,"token":"group-token-join"}'
        self.local.command(cmd="group_server", ip=GROUP_IP)
        wait_for(lambda: want in self.local.received_id(18), what="group server client online")

    def stop(self):
        try:
            self.daemon.stop()  # checks the daemon's end and its log
        finally:
            with open(os.path.join(self.dir, "daemon.log"), "w") as f:  # for a look after a failure
                f.write("\n".join(self.daemon.lines) + "\n")
            self.local.stop()
            self.group_peer.stop()
            self.group_broker.close()
            self.peer.stop()
            self.lb.stop()
            self.broker.close()


def start(prefix, **kw):
    return Sandbox(prefix, **kw)


class ProbeSandbox:
    """The messaging client alone: mosquitto (TLS on DIRECT, plain on PLAIN_PORT), recording
    TLS listeners in front of it (PROXIED with the test CA's certificate, OTHER_CA with
    another CA's, OTHER_HOST with one for another host name) and a cloud peer."""

    PROXIED = 1884
    DIRECT = 8883
    OTHER_CA = 1885
    OTHER_HOST = 1886

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        ca_dir = os.path.join(self.dir, "ca")
        self.ca = certs.make_ca(ca_dir, "Broker Test CA")
        self.cert, self.key = certs.make_cert(ca_dir, self.ca, "broker", ("localhost", "127.0.0.1"))
        wrong_host = certs.make_cert(ca_dir, self.ca, "wronghost", ("other.example",))
        other_ca = certs.make_ca(os.path.join(self.dir, "other"), "Other CA")
        other_cert = certs.make_cert(os.path.join(self.dir, "other"), other_ca, "broker",
                                     ("localhost", "127.0.0.1"))

        self.broker = broker.Broker(os.path.join(self.dir, "broker"), tls_port=self.DIRECT,
                                    cert=self.cert, key=self.key, plain_port=PLAIN_PORT,
                                    users={"web": PASSWORD, "cloud": PEER_PASSWORD})
        self.broker.start()
        self.proxy = mitm.RecordingProxy(self.PROXIED, PLAIN_PORT, self.cert, self.key)
        self.proxy.start()
        self.other_ca = mitm.RecordingProxy(self.OTHER_CA, PLAIN_PORT, *other_cert)
        self.other_ca.start()
        self.other_host = mitm.RecordingProxy(self.OTHER_HOST, PLAIN_PORT, *wrong_host)
        self.other_host.start()
        self.peer = cloud_peer.CloudPeer(PLAIN_PORT, "cloud", PEER_PASSWORD)
        self.peer.start()

    def stop(self):
        self.peer.stop()
        for p in (self.proxy, self.other_ca, self.other_host):
            p.stop()
        self.broker.close()
