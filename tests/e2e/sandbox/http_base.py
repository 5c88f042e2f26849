#!/usr/bin/python3
"""What the scripted HTTP servers of the sandbox (http_recorder.py, lb_server.py) share: a
threading server that does TLS per connection in the connection's own thread (so one slow
or silent client never holds up the others), quiet on client errors; and the list of
requests a server records, with the bounded wait on it.
"""

import http.server
import ssl
import threading

from waits import wait_for


class TlsThreadingServer(http.server.ThreadingHTTPServer):
    """With `ctx` (an ssl.SSLContext) every accepted connection is wrapped server-side;
    `io_timeout` is the connection's timeout after the TLS handshake (None: blocking).
    `before_tls(request)` may take a connection over: it returns True once done with it."""

    daemon_threads = True
    allow_reuse_address = True
    io_timeout = None

    def __init__(self, addr, handler, ctx=None):
        self._ctx = ctx
        super().__init__(addr, handler)

    def before_tls(self, request):
        return False

    def finish_request(self, request, client_address):
        if self.before_tls(request):
            return
        if self._ctx is not None:
            request.settimeout(30)
            try:
                request = self._ctx.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            request.settimeout(self.io_timeout)
        try:
            super().finish_request(request, client_address)
        finally:
            try:
                request.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):  # quiet on client errors
        pass


class Requests:
    """The requests a server has recorded, in order, under one condition."""

    def __init__(self):
        self._cv = threading.Condition()
        self._requests = []

    def _add(self, req):
        with self._cv:
            self._requests.append(req)
            self._added(req)
            self._cv.notify_all()

    def _added(self, req):
        """Runs under the lock, after `req` is appended."""

    def requests(self):
        with self._cv:
            return list(self._requests)

    def count(self):
        with self._cv:
            return len(self._requests)

    def _waiting_for(self, n):
        return "%d requests (%d arrived)" % (n, len(self._requests))

    def wait_requests(self, n, timeout=10.0):
        with self._cv:
            wait_for(lambda: len(self._requests) >= n, timeout, lambda: self._waiting_for(n),
                     cv=self._cv, error=TimeoutError)
            return list(self._requests)
