#!/usr/bin/python3
"""An independent cloud peer on the broker (Debian's python3-paho-mqtt, MQTT 5), written
without any of the code under test.

    import cloud_peer
    peer = cloud_peer.CloudPeer(port=1883, username="cloud", password="...")
    peer.start()                      # connects, subscribes to "#" (Retain As Published,
                                      # No Local), returns after the SUBACK
    peer.messages(topic="s/o/u1/1")   # everything received, in order (see below)
    peer.wait_for(lambda m: ..., timeout=10)   # first received message matching
    peer.replies[2] = (0, b'{"token":"t","expire":7200}')  # answer script (see below)
    peer.request("u1", 4, b'{"path":"/x"}', seq=7)   # a request on s/i/u1/4 with a
                                      # Response Topic (default "s/r/cloud/") and head 06+seq
    peer.publish_raw(topic, payload, response_topic=None, qos=1, retain=False)
                                      # waits for the PUBACK, except inside a reply script
    peer.stop()

Each received message is a dict: "topic", "payload" (bytes), "qos", "retain" (the
publisher's flag: Retain As Published is set), "response_topic" (None when absent),
"message_expiry" (None when absent), "head" (parse_head of the payload, or None),
"time" (monotonic seconds).

Answers: a request published by the node on s/o/<uuid>/<id> with a request head gets an
answer when `replies` has an entry for <id>: a tuple (code, body) or a function
(message dict) -> (code, body) or None (no answer). The answer goes to the request's
Response Topic + the answer ID (`answer_ids`, default {2: 3, 100: 101}; otherwise id+1),
with the response head "04" + the request's sequence number (4 hex digits) + the code
(2 hex digits), QoS 1. Defaults: join (2) -> (0, join body), token (100) -> (0, token body).
`answered` lists (request message, answer topic, answer payload) in order.
Every token in what the peer publishes is a secret for the log checks (sandbox/logcheck.py).
"""

import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

import logcheck
from waits import wait_for

JOIN_BODY = b'{"token":"cloud-token-join","expire":7200}'
TOKEN_BODY = b'{"token":"cloud-token-refresh","expire":7200}'


def parse_head(payload):
    """Reads a payload head in hex-text or raw form: dict(req, seq, code, body) or None."""
    if not payload:
        return None
    b0 = payload[0]
    if 0x04 <= b0 <= 0x07:  # raw form
        req = bool(b0 & 2)
        n = 3 if req else 4
        if len(payload) < n:
            return None
        return {"req": req, "seq": int.from_bytes(payload[1:3], "big"),
                "code": None if req else payload[3], "body": payload[n:]}
    try:
        first = int(payload[0:2], 16)
    except ValueError:
        return None
    if first >> 2 != 1:
        return None
    req = bool(first & 2)
    n = 6 if req else 8
    if len(payload) < n:
        return None
    try:
        seq = int(payload[2:6], 16)
        code = None if req else int(payload[6:8], 16)
    except ValueError:
        return None
    return {"req": req, "seq": seq, "code": code, "body": payload[n:]}


def request_payload(seq, body=b""):
    return b"06%04x" % seq + body


def response_payload(seq, code, body=b""):
    return b"04%04x%02x" % (seq, code) + body


class CloudPeer:
    def __init__(self, port, username="cloud", password="", host="127.0.0.1", client_id="cloud-peer",
                 ca_file=None, subscribe="#"):
        self.host = host
        self.port = port
        self.subscribe_filter = subscribe
        self.replies = {2: (0, JOIN_BODY), 100: (0, TOKEN_BODY)}
        self.answer_ids = {2: 3, 100: 101}
        self.answered = []
        self._lock = threading.RLock()  # predicates may call back in
        self._cv = threading.Condition(self._lock)
        self._msgs = []
        self._connected = threading.Event()
        self._subscribed = threading.Event()
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.client.username_pw_set(username, password)
        if ca_file:
            self.client.tls_set(ca_certs=ca_file)
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = self._on_subscribe
        self.client.on_message = self._on_message

    # --- life cycle -------------------------------------------------------------------
    def start(self, timeout=10.0):
        self.client.connect(self.host, self.port, keepalive=30, clean_start=True)
        self.client.loop_start()
        if not self._connected.wait(timeout):
            raise TimeoutError("cloud peer could not connect")
        if not self._subscribed.wait(timeout):
            raise TimeoutError("cloud peer could not subscribe")

    def stop(self):
        try:
            self.client.disconnect()
        finally:
            self.client.loop_stop()

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        if rc == 0:
            self._connected.set()
            opts = SubscribeOptions(qos=2, noLocal=True, retainAsPublished=True)
            client.subscribe(self.subscribe_filter, options=opts)

    def _on_subscribe(self, client, userdata, mid, reason_codes, properties=None):
        self._subscribed.set()

    # --- receiving --------------------------------------------------------------------
    def _on_message(self, client, userdata, msg):
        props = msg.properties
        m = {
            "topic": msg.topic,
            "payload": bytes(msg.payload),
            "qos": msg.qos,
            "retain": bool(msg.retain),
            "response_topic": getattr(props, "ResponseTopic", None) if props else None,
            "message_expiry": getattr(props, "MessageExpiryInterval", None) if props else None,
            "head": parse_head(bytes(msg.payload)),
            "time": time.monotonic(),
        }
        with self._cv:
            self._msgs.append(m)
            self._cv.notify_all()
        self._maybe_answer(m)

    def _maybe_answer(self, m):
        parts = m["topic"].split("/")
        if len(parts) != 4 or parts[0] != "s" or parts[1] != "o":
            return
        head = m["head"]
        if not head or not head["req"]:
            return
        try:
            mid = int(parts[3])
        except ValueError:
            return
        script = self.replies.get(mid)
        if script is None:
            return
        answer = script(m) if callable(script) else script
        if answer is None or not m["response_topic"]:
            return
        code, body = answer
        topic = m["response_topic"] + str(self.answer_ids.get(mid, mid + 1))
        payload = response_payload(head["seq"], code, body)
        logcheck.note_payload(payload)
        self.client.publish(topic, payload, qos=1)
        with self._cv:
            self.answered.append((m, topic, payload))
            self._cv.notify_all()

    def messages(self, topic=None):
        with self._lock:
            return [m for m in self._msgs if topic is None or m["topic"] == topic]

    def count(self):
        with self._lock:
            return len(self._msgs)

    def wait_for(self, pred, timeout=10.0, start=0):
        """First received message at index >= start matching pred; raises TimeoutError."""
        with self._cv:
            return wait_for(lambda: next((m for m in self._msgs[start:] if pred(m)), None),
                            timeout, "a matching message at the cloud peer", cv=self._cv,
                            error=TimeoutError)

    def wait_answered(self, n, timeout=10.0):
        with self._cv:
            wait_for(lambda: len(self.answered) >= n, timeout, "%d answers of the cloud peer" % n,
                     cv=self._cv, error=TimeoutError)
            return list(self.answered)

    # --- sending ----------------------------------------------------------------------
    def publish_raw(self, topic, payload, response_topic=None, qos=1, retain=False, expiry=None,
                    wait=True):
        """Publishes; waits for the broker's acknowledgement when `wait` (a burst leaves
        that to the caller, with the returned info)."""
        props = None
        if response_topic is not None or expiry is not None:
            props = Properties(PacketTypes.PUBLISH)
            if response_topic is not None:
                props.ResponseTopic = response_topic
            if expiry is not None:
                props.MessageExpiryInterval = expiry
        logcheck.note_payload(payload)  # its tokens must never show in a log
        info = self.client.publish(topic, payload, qos=qos, retain=retain, properties=props)
        # Never wait on paho's own loop thread (from a reply script): it reads the PUBACK.
        if wait and threading.current_thread() is not getattr(self.client, "_thread", None):
            info.wait_for_publish(10)
        return info

    def request(self, uuid, msg_id, body=b"", seq=1, response_topic="s/r/cloud/", qos=1, topic=None,
                wait=True):
        topic = topic or "s/i/%s/%d" % (uuid, msg_id)
        return self.publish_raw(topic, request_payload(seq, body), response_topic=response_topic,
                                qos=qos, wait=wait)
