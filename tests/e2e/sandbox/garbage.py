#!/usr/bin/python3
"""Generated garbage for the daemon's peers to throw at it, from one seed.

    import garbage
    g = garbage.Garbage(seed)                 # random.Random(seed): a run can be replayed
    topic, payload, props = g.group_message(uuid)   # one malformed message of a family
    f = garbage.Flooder(host, port, user, password, client_id)   # a raw MQTT 5 client
    f.flood(messages, rate)                   # publishes (QoS 0) at about `rate` a second
    f.stop()

Families (FAMILIES): what each message of a family is made of.
    ids        every message ID of the catalogue and unknown ones (0..130, past 32 bits, not
               a number, extra levels) with random bodies, broken heads, JSON of the wrong
               shape, deep nesting, huge strings and numbers, bad base64, a first byte 0x7f
    relays     HTTP and open-API relays (4, 16) with odd methods, paths, headers and data
    tunnels    floods of tunnel connects, texts, pings and closes (6, 8, 10, 12)
    commands   floods of the commands (14, 101 to 105); never the upgrade (15) or leaving
               the broker (120), which are the peer's right
    mqtt       MQTT-level oddities a broker lets through: User Properties, Correlation
               Data, a large Message Expiry, an empty Response Topic
    topics     Response Topics no answer can be published to: 65,535 bytes, "+" and "#"
    bigrelays  HTTP relays of 1 to 3 MiB of JSON data that are refused only once decoded
               (a path that leaves the API's prefix): the decoding's cost without an exchange

Every body here is outside input for the daemon; none holds a secret of the sandbox.
"""

import json
import random
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

TABLE_IDS = [4, 6, 8, 10, 12, 14, 16, 101, 102, 103, 104, 105]
COMMAND_IDS = [14, 101, 102, 103, 104, 105]
TUNNEL_IDS = [6, 8, 10, 12]
NEVER = {15, 120}  # the upgrade and leaving the broker: a peer's right, not garbage
TUNNEL_TOPICS = 300  # the tunnel family's sessions: more than a peer may open
KiB = 1024
MiB = 1024 * KiB


class Garbage:
    def __init__(self, seed, huge=4 * MiB):
        self.rng = random.Random(seed)
        self.huge = huge  # the largest body made
        self.count = 0
        self.secrets = []  # tokens the messages carry (logcheck.add_secret)

    # ---- pieces ----
    def _bytes(self, n):
        return bytes(self.rng.getrandbits(8) for _ in range(n))

    def _text(self, n):
        return "".join(self.rng.choice("abc/\\\"'%;.\n\r\t\x00\x7f<>&{}[]\u2028\u00e9\U0001f600")
                       for _ in range(n))

    def _value(self, depth=0):
        r = self.rng.random()
        if depth > 3 or r < 0.3:
            return self.rng.choice([None, True, 0, -1, 2 ** 64, 1e308, -1e-308, "", "x",
                                    self._text(self.rng.randint(0, 40)), [], {}])
        if r < 0.6:
            return [self._value(depth + 1) for _ in range(self.rng.randint(0, 4))]
        return {self._text(self.rng.randint(0, 8)): self._value(depth + 1)
                for _ in range(self.rng.randint(0, 4))}

    def head(self):
        """A request head, or (one time in five) a broken one."""
        seq = self.rng.randint(0, 0xffff)
        if self.rng.random() < 0.8:
            return b"06%04x" % seq if self.rng.random() < 0.7 else bytes([6, seq >> 8, seq & 255])
        return self.rng.choice([b"", b"0", b"06", b"zz0102", b"0a0102", b"04", b"\x06",
                                b"\x05\x00", b"\x7f", b"06ffff"[:self.rng.randint(0, 6)],
                                self._bytes(self.rng.randint(1, 8))])

    def body(self):
        r = self.rng.random()
        if r < 0.15:
            return self._bytes(self.rng.randint(0, 2000))
        if r < 0.30:
            return json.dumps(self._value()).encode()
        if r < 0.36:
            return b"[" * self.rng.randint(1000, 50000)
        if r < 0.44:
            return b'{"a":' * self.rng.randint(1000, 20000)
        if r < 0.443:  # huge strings and numbers, rarely
            n = self.rng.randint(64 * KiB, self.huge)
            return self.rng.choice([b'{"path":"' + b"p" * n + b'"}',
                                    b'{"data":"' + b"A" * n + b'"}', b"9" * n,
                                    b'{"token":"tok' + b"t" * n + b'"}'])
        if r < 0.55:
            return self.rng.choice([b'{"data":"!!!not base64"}', b'{"data":"QUJD="}',
                                    b'{"data":"QQ"}', b'{"data":12}', b'"QUJD"'])
        if r < 0.62:
            return b"\x7f" + self._bytes(self.rng.randint(0, 200))
        if r < 0.80:
            return self.relay_body()
        return json.dumps({k: self._value() for k in self.rng.sample(
            ["path", "method", "headers", "data", "token", "system", "expire", "list",
             "status", "id", "peer", "cloud_id"], self.rng.randint(1, 5))}).encode()

    def relay_body(self):
        method = self.rng.choice(["GET", "POST", "GE T", "", "\r\nX", "CONNECT", "TRACE",
                                  "a" * 300, "get\x00", "PATCH", 7])
        path = self.rng.choice(["/x", "/../etc/passwd", "/%2e%2e/admin", "/..;/admin",
                                "//evil.example/x", "http://other/", "/x#frag",
                                "/x?access_token=evil", "\x00", "/" + "a" * 9000,
                                "/x y", "/\r\nHost: evil", "", None, ["/x"], "/ok?" + "q=1&" * 500])
        headers = self.rng.choice([{"X-A": "1"}, {"X\r\nY": "v"}, {"A": "b\r\nInjected: 1"},
                                   {"": ""}, {"A": 1}, ["A", "b"], {"A" * 5000: "b"},
                                   {"Host": "evil"}, None, "str"])
        m = {"path": path, "method": method, "headers": headers, "data": self._value()}
        if self.rng.random() < 0.5:  # a token of the peer's: a secret, never in the log
            m["token"] = "htk-%016x" % self.rng.getrandbits(64)
            self.secrets.append(m["token"])
        if self.rng.random() < 0.3:
            m["system"] = self.rng.choice(["cms", "", 1, "\n"])
        return json.dumps(m).encode()

    def message_id(self):
        r = self.rng.random()
        if r < 0.6:
            i = self.rng.randint(0, 130)
            return str(i if i not in NEVER else 30)
        if r < 0.8:
            return str(self.rng.choice(TABLE_IDS))
        return self.rng.choice(["4294967300", "-1", "4x", "", "1e3", " 4", "99999999999999999999",
                                "4/extra", "0x10", str(self.rng.getrandbits(32))])

    # ---- whole messages: (topic, payload, Properties or None) ----
    def message(self, family, uuid, response_topic):
        self.count += 1
        rt = response_topic
        if family == "bigrelays":
            body = b'{"path":"/../big","method":"GET","data":["' + b"A" * self.rng.randint(
                MiB, 3 * MiB) + b'"]}'
            props = Properties(PacketTypes.PUBLISH)
            props.ResponseTopic = rt
            return "s/i/%s/4" % uuid, b"06%04x" % self.rng.randint(0, 0xffff) + body, props
        ids = {"ids": None, "relays": ["4", "16"], "tunnels": [str(i) for i in TUNNEL_IDS],
               "commands": [str(i) for i in COMMAND_IDS], "mqtt": None, "topics": None}[family]
        mid = self.rng.choice(ids) if ids else self.message_id()
        if family == "relays":
            body = self.relay_body() if self.rng.random() < 0.8 else self.body()
        elif family == "tunnels":
            rt = self.tunnel_topic(response_topic, self.rng.randint(0, TUNNEL_TOPICS - 1))
            body = self.rng.choice([b"", b"echo#flood", self._bytes(self.rng.randint(0, 300)),
                                    b"x" * self.rng.randint(0, 64 * KiB)])
        else:
            body = self.body()
        client = self.rng.choice(["all", uuid]) if self.rng.random() < 0.2 else uuid
        topic = "s/i/%s/%s" % (client, mid)
        props = Properties(PacketTypes.PUBLISH)
        if family == "mqtt":
            choice = self.rng.randint(0, 4)
            if choice == 0:
                props.UserProperty = [(self._text(self.rng.randint(0, 50)),
                                       self._text(self.rng.randint(0, 2000)))
                                      for _ in range(self.rng.randint(1, 20))]
            elif choice == 1:
                props.CorrelationData = self._bytes(self.rng.randint(0, 4000))
            elif choice == 2:
                props.MessageExpiryInterval = 0xffffffff
            elif choice == 3:
                props.PayloadFormatIndicator = 1  # claims UTF-8; the body may not be
            if choice != 4:
                props.ResponseTopic = rt
            # choice 4: no Response Topic at all
        elif family == "topics":
            props.ResponseTopic = self.rng.choice(["s/r/#", "s/r/+/x/", "#", "+",
                                                   "s/r/" + "t" * 65000 + "/"])
        else:
            props.ResponseTopic = rt
        head = b"060001" if family == "tunnels" and self.rng.random() < 0.9 else self.head()
        return topic, head + body, props

    @staticmethod
    def tunnel_topic(base, k):
        return "%st%d/" % (base, k)

    def tunnel_closes(self, uuid, base):
        """Closes of every session the tunnel family may have opened (sequence number 1)."""
        for k in range(TUNNEL_TOPICS):
            props = Properties(PacketTypes.PUBLISH)
            props.ResponseTopic = self.tunnel_topic(base, k)
            yield "s/i/%s/8" % uuid, b"060001", props


class Flooder:
    """A raw MQTT 5 client that publishes garbage at QoS 0 without waiting for anything."""

    def __init__(self, host, port, user, password, client_id):
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.client.username_pw_set(user, password)
        self.client.max_queued_messages_set(0)
        self._up = threading.Event()
        self.client.on_connect = lambda c, u, f, rc, p=None: self._up.set()
        self.client.connect(host, port, keepalive=30, clean_start=True)
        self.client.loop_start()
        if not self._up.wait(10):
            raise TimeoutError("flooder could not connect")
        self.sent = 0
        self.bytes = 0

    def flood(self, messages, rate):
        """Publishes each (topic, payload, props) of `messages` at about `rate` a second."""
        start = time.monotonic()
        n = 0
        for topic, payload, props in messages:
            self.client.publish(topic, payload, qos=0, properties=props)
            n += 1
            self.sent += 1
            self.bytes += len(payload)
            ahead = n / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)  # the flood's pace

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()
