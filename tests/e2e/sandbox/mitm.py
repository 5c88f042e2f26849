#!/usr/bin/python3
"""A recording MQTT listener: terminates TLS (or plain TCP) from the client under test,
forwards every byte to a broker's plain listener, and decodes the MQTT 5 packets of both
directions with its own small parser (independent of the code under test).

    import mitm
    p = mitm.RecordingProxy(listen_port=1884, upstream_port=1883,
                            cert=..., key=...)          # no cert: plain TCP listener
    p.start()
    p.packets(direction="c2b", kind="CONNECT")  # decoded packets, in arrival order
    p.wait_packet(lambda pk: ..., timeout=10)   # first packet (any direction) matching
    p.drop_connections()                        # cuts every open link (TCP close)
    p.inject_to_client(b"...")                  # writes raw bytes to every client link
                                                # (queued to the link's own thread)
    p.refuse = True                             # new clients are closed at once
    p.rewrite = fn                              # fn(packet dict, raw bytes) -> bytes to
                                                # forward instead (None: forward as is);
                                                # packets are then forwarded one by one
    p.stop()

    mitm.encode_packet(first_byte, body) -> bytes   # fixed header + body, for rewrites

Each packet is a dict: "conn" (connection number from 1), "direction" ("c2b" client to
broker, "b2c" broker to client), "kind" ("CONNECT", "PUBLISH", ...), "raw" (bytes) and the
decoded fields:
  CONNECT:    protocol, level, clean_start, keep_alive, properties, client_id,
              will (None or dict: qos, retain, properties, topic, payload),
              username, password (None when absent)
  PUBLISH:    dup, qos, retain, topic, packet_id, properties, payload
  SUBSCRIBE:  packet_id, properties, entries [dict: topic, qos, no_local,
              retain_as_published, retain_handling]
  SUBACK:     packet_id, properties, reason_codes
  CONNACK:    session_present, reason_code, properties
  DISCONNECT: reason_code (0 when the packet has no body), properties
  PUBACK:     packet_id, reason_code
Properties are a dict keyed by property id (int) -> value (int, str, bytes or, for user
properties (38), a list of (name, value)).
"""

import select
import selectors
import socket
import ssl
import threading
import time

from waits import wait_for

KINDS = {1: "CONNECT", 2: "CONNACK", 3: "PUBLISH", 4: "PUBACK", 5: "PUBREC", 6: "PUBREL",
         7: "PUBCOMP", 8: "SUBSCRIBE", 9: "SUBACK", 10: "UNSUBSCRIBE", 11: "UNSUBACK",
         12: "PINGREQ", 13: "PINGRESP", 14: "DISCONNECT", 15: "AUTH"}

_BYTE = {1, 23, 25, 36, 37, 40, 41, 42}
_U16 = {19, 33, 34, 35}
_U32 = {2, 17, 24, 39}
_VARINT = {11}
_STR = {3, 8, 18, 21, 26, 28, 31}
_BIN = {9, 22}
_PAIR = {38}


class _Reader:
    def __init__(self, data):
        self.d = data
        self.i = 0

    def left(self):
        return len(self.d) - self.i

    def u8(self):
        v = self.d[self.i]
        self.i += 1
        return v

    def u16(self):
        v = int.from_bytes(self.d[self.i:self.i + 2], "big")
        self.i += 2
        return v

    def u32(self):
        v = int.from_bytes(self.d[self.i:self.i + 4], "big")
        self.i += 4
        return v

    def varint(self):
        mult, v = 1, 0
        while True:
            b = self.u8()
            v += (b & 0x7F) * mult
            if not b & 0x80:
                return v
            mult *= 128

    def binary(self):
        n = self.u16()
        v = self.d[self.i:self.i + n]
        self.i += n
        return bytes(v)

    def string(self):
        return self.binary().decode("utf-8", "replace")

    def rest(self):
        v = self.d[self.i:]
        self.i = len(self.d)
        return bytes(v)

    def properties(self):
        n = self.varint()
        end = self.i + n
        props = {}
        while self.i < end:
            pid = self.varint()
            if pid in _BYTE:
                props[pid] = self.u8()
            elif pid in _U16:
                props[pid] = self.u16()
            elif pid in _U32:
                props[pid] = self.u32()
            elif pid in _VARINT:
                props[pid] = self.varint()
            elif pid in _STR:
                props[pid] = self.string()
            elif pid in _BIN:
                props[pid] = self.binary()
            elif pid in _PAIR:
                props.setdefault(pid, []).append((self.string(), self.string()))
            else:
                raise ValueError("unknown property %d" % pid)
        return props


def decode_packet(first, body):
    """Decodes one MQTT 5 packet from its first byte and its body (after the length)."""
    ptype = first >> 4
    flags = first & 0x0F
    pk = {"kind": KINDS.get(ptype, "UNKNOWN(%d)" % ptype)}
    r = _Reader(body)
    try:
        if ptype == 1:
            pk["protocol"] = r.string()
            pk["level"] = r.u8()
            cf = r.u8()
            pk["clean_start"] = bool(cf & 0x02)
            pk["keep_alive"] = r.u16()
            pk["properties"] = r.properties()
            pk["client_id"] = r.string()
            pk["will"] = None
            if cf & 0x04:
                will = {"qos": (cf >> 3) & 3, "retain": bool(cf & 0x20)}
                will["properties"] = r.properties()
                will["topic"] = r.string()
                will["payload"] = r.binary()
                pk["will"] = will
            pk["username"] = r.string() if cf & 0x80 else None
            pk["password"] = r.binary() if cf & 0x40 else None
        elif ptype == 2:
            pk["session_present"] = bool(r.u8() & 1)
            pk["reason_code"] = r.u8()
            pk["properties"] = r.properties() if r.left() else {}
        elif ptype == 3:
            pk["dup"] = bool(flags & 8)
            pk["qos"] = (flags >> 1) & 3
            pk["retain"] = bool(flags & 1)
            pk["topic"] = r.string()
            pk["packet_id"] = r.u16() if pk["qos"] else None
            pk["properties"] = r.properties()
            pk["payload"] = r.rest()
        elif ptype in (4, 5, 6, 7):
            pk["packet_id"] = r.u16()
            pk["reason_code"] = r.u8() if r.left() else 0
            pk["properties"] = r.properties() if r.left() else {}
        elif ptype == 8:
            pk["packet_id"] = r.u16()
            pk["properties"] = r.properties()
            entries = []
            while r.left():
                topic = r.string()
                o = r.u8()
                entries.append({"topic": topic, "qos": o & 3, "no_local": bool(o & 4),
                                "retain_as_published": bool(o & 8), "retain_handling": (o >> 4) & 3})
            pk["entries"] = entries
        elif ptype == 9:
            pk["packet_id"] = r.u16()
            pk["properties"] = r.properties()
            pk["reason_codes"] = list(r.rest())
        elif ptype == 14:
            pk["reason_code"] = r.u8() if r.left() else 0
            pk["properties"] = r.properties() if r.left() else {}
    except (IndexError, ValueError) as e:
        pk["error"] = str(e)
    return pk


def _varint(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def encode_packet(first, body):
    return bytes([first]) + _varint(len(body)) + bytes(body)


class _Splitter:
    """Cuts a byte stream into MQTT packets."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            if len(self.buf) < 2:
                return out
            mult, length, i = 1, 0, 1
            while True:
                if i >= len(self.buf):
                    return out
                b = self.buf[i]
                length += (b & 0x7F) * mult
                i += 1
                if not b & 0x80:
                    break
                mult *= 128
                if i > 4:
                    self.buf.clear()  # not MQTT: give up on this stream
                    return out
            if len(self.buf) < i + length:
                return out
            raw = bytes(self.buf[:i + length])
            del self.buf[:i + length]
            out.append((raw[0], raw[i:], raw))


def _send_all(sock, data):
    view = memoryview(data)
    while view:
        try:
            n = sock.send(view)
            view = view[n:]
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
            select.select([], [sock], [], 0.5)


class _Link:
    """One relayed connection: the client's socket, the broker's, and a command queue."""

    def __init__(self, client, upstream):
        self.client = client
        self.upstream = upstream
        self.wake_r, self.wake_w = socket.socketpair()
        self._lock = threading.Lock()
        self._commands = []

    def command(self, cmd, data):
        with self._lock:
            self._commands.append((cmd, data))
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    def take_commands(self):
        with self._lock:
            cmds, self._commands = self._commands, []
        return cmds

    def close(self):
        for s in (self.client, self.upstream):
            try:
                s.close()
            except OSError:
                pass
        for s in (self.wake_r, self.wake_w):
            s.close()


class RecordingProxy:
    def __init__(self, listen_port, upstream_port, cert=None, key=None, host="127.0.0.1",
                 upstream_host="127.0.0.1"):
        self.listen_port = listen_port
        self.upstream_port = upstream_port
        self.host = host
        self.upstream_host = upstream_host
        self.ctx = None
        if cert:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(cert, key)
        self.refuse = False
        self.rewrite = None
        self._lock = threading.RLock()  # predicates may call back in
        self._cv = threading.Condition(self._lock)
        self._packets = []
        self._links = []  # _Link of every open connection
        self._conn_count = 0
        self._stop = False
        self._sock = None
        self._threads = []

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.listen_port))
        s.listen(16)
        s.settimeout(0.2)
        self._sock = s
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)

    def stop(self):
        self._stop = True
        for t in self._threads:
            t.join(5)
        if self._sock:
            self._sock.close()
            self._sock = None

    def _accept_loop(self):
        while not self._stop:
            try:
                c, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if self.refuse:
                c.close()
                continue
            t = threading.Thread(target=self._serve, args=(c,), daemon=True)
            t.start()

    def _serve(self, c):
        try:
            c.settimeout(10)
            if self.ctx:
                c = self.ctx.wrap_socket(c, server_side=True)
            u = socket.create_connection((self.upstream_host, self.upstream_port), timeout=10)
        except (OSError, ssl.SSLError):
            try:
                c.close()
            except OSError:
                pass
            return
        link = _Link(c, u)
        with self._lock:
            self._conn_count += 1
            n = self._conn_count
            self._links.append(link)
        try:
            self._relay(link, n)
        finally:
            with self._lock:
                if link in self._links:
                    self._links.remove(link)
            link.close()

    def _relay(self, link, n):
        """Moves bytes both ways. Only this thread touches the link's sockets (an SSL
        object must not be used by two threads at once); injections and drops are queued
        to it and it is woken through a socket pair."""
        c, u = link.client, link.upstream
        c.setblocking(False)
        u.setblocking(False)
        splitters = {"c2b": _Splitter(), "b2c": _Splitter()}
        sel = selectors.DefaultSelector()
        sel.register(c, selectors.EVENT_READ, "c2b")
        sel.register(u, selectors.EVENT_READ, "b2c")
        sel.register(link.wake_r, selectors.EVENT_READ, "wake")
        try:
            while not self._stop:
                ready = [key.data for key, _ in sel.select(0.5)]
                # TLS may hold decrypted bytes that select() cannot see.
                if isinstance(c, ssl.SSLSocket) and c.pending() and "c2b" not in ready:
                    ready.append("c2b")
                for what in ready:
                    if what == "wake":
                        try:
                            link.wake_r.recv(4096)
                        except OSError:
                            pass
                        for cmd, data in link.take_commands():
                            if cmd == "drop":
                                return
                            _send_all(c, data)
                        continue
                    src, dst = (c, u) if what == "c2b" else (u, c)
                    try:
                        data = src.recv(65536)
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                        continue
                    if not data:
                        return
                    rewrite = self.rewrite
                    out = bytearray()
                    for first, body, raw in splitters[what].feed(data):
                        pk = decode_packet(first, body)
                        pk.update({"conn": n, "direction": what, "raw": raw, "time": time.monotonic()})
                        with self._cv:
                            self._packets.append(pk)
                            self._cv.notify_all()
                        if rewrite:
                            new = rewrite(pk, raw)
                            out += raw if new is None else new
                    # Without a rewrite hook, bytes pass at once (a partial packet too).
                    _send_all(dst, bytes(out) if rewrite else data)
        except (OSError, ssl.SSLError):
            return
        finally:
            sel.close()

    def packets(self, direction=None, kind=None, conn=None):
        with self._lock:
            return [p for p in self._packets
                    if (direction is None or p["direction"] == direction)
                    and (kind is None or p["kind"] == kind)
                    and (conn is None or p["conn"] == conn)]

    def wait_packet(self, pred, timeout=10.0, start=0):
        """First packet at index >= start that satisfies pred; raises TimeoutError."""
        with self._cv:
            return wait_for(lambda: next((p for p in self._packets[start:] if pred(p)), None),
                            timeout, "a matching packet", cv=self._cv, error=TimeoutError)

    def count(self):
        with self._lock:
            return len(self._packets)

    def connections(self):
        with self._lock:
            return self._conn_count

    def drop_connections(self):
        with self._lock:
            links = list(self._links)
        for link in links:
            link.command("drop", b"")

    def inject_to_client(self, data):
        with self._lock:
            links = list(self._links)
        for link in links:
            link.command("inject", bytes(data))
