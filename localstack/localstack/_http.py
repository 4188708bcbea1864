"""A small threaded HTTP(S) server shared by the HTTP test doubles.

Each double subclasses `HTTPDouble` and implements `handle(request)`. The
server binds one real socket (an ephemeral port when asked for port 0), serves
every connection on its own daemon thread, keeps HTTP/1.1 connections alive,
and records every request it reads, before any routing, in `requests`.
"""

from __future__ import annotations

import collections
import dataclasses
import http.server
import json
import socket
import socketserver
import ssl
import threading
from typing import Any, Iterable


@dataclasses.dataclass
class RecordedRequest:
    """One request as it arrived on the wire."""

    method: str
    path: str
    raw_headers: list[tuple[str, str]]
    body: bytes

    @property
    def headers(self) -> dict[str, str]:
        """Header names lower-cased, in wire order (the last one wins on repeats)."""
        return {name.lower(): value for name, value in self.raw_headers}

    def header(self, name: str, default: str | None = None) -> str | None:
        return self.headers.get(name.lower(), default)

    @property
    def header_names(self) -> list[str]:
        return [name for name, _ in self.raw_headers]

    @property
    def json(self) -> Any:
        """The body decoded as JSON, or None when it is not JSON."""
        try:
            return json.loads(self.body)
        except ValueError:
            return None


@dataclasses.dataclass
class Reply:
    status: int
    body: bytes = b""
    content_type: str = "application/json"
    headers: tuple[tuple[str, str], ...] = ()

    @classmethod
    def json(cls, status: int, obj: Any, headers: Iterable[tuple[str, str]] = ()) -> "Reply":
        return cls(status, json.dumps(obj).encode(), "application/json", tuple(headers))


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An idle keep-alive connection is dropped after this many seconds.
    timeout = 60
    server: "_Server"

    def _serve(self) -> None:
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self._read_chunked()
        else:
            body = self.rfile.read(int(length)) if length else b""
        request = RecordedRequest(
            method=self.command,
            path=self.path,
            raw_headers=list(self.headers.items()),
            body=body,
        )
        double = self.server.double
        with double._lock:
            double.requests.append(request)
        try:
            reply = double.handle(request)
        except Exception as exc:  # a bug in the double: say so instead of hanging up
            reply = Reply.json(500, {"error": {"message": f"test double failed: {exc!r}"}})
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        for name, value in reply.headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)

    def _read_chunked(self) -> bytes:
        chunks = []
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                # trailers end with an empty line
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(self.rfile.read(size))
            self.rfile.readline()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - stdlib signature
        if self.server.double.verbose:
            super().log_message(format, *args)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, double: "HTTPDouble", ssl_context: ssl.SSLContext | None):
        self.double = double
        self.ssl_context = ssl_context
        self.open_connections: set[socket.socket] = set()
        self.connections_lock = threading.Lock()
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so one stalled
        # client cannot block the accept loop.
        if self.ssl_context is not None:
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return None
        with self.connections_lock:
            self.open_connections.add(request)
        try:
            return super().finish_request(request, client_address)
        finally:
            with self.connections_lock:
                self.open_connections.discard(request)
            if self.ssl_context is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def drop_connections(self) -> None:
        """Hang up on kept-alive clients, so a stopped double serves nobody."""
        with self.connections_lock:
            connections = list(self.open_connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # Clients that hang up mid-request are normal in fault tests.
        if self.double.verbose:
            super().handle_error(request, client_address)


class HTTPDouble:
    """Base of the HTTP test doubles: a server on a background thread.

    Use as a context manager, or call `start()` and `stop()`. Fault and
    script actions are queued with `_enqueue` and taken one per request by
    the subclass, in the order they were queued.
    """

    scheme = "http"

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, verbose: bool = False):
        self.host = host
        self._requested_port = port
        self.verbose = verbose
        self.requests: list[RecordedRequest] = []
        self._actions: collections.deque = collections.deque()
        self._lock = threading.Lock()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    # -- life cycle ---------------------------------------------------------
    def _ssl_context(self) -> ssl.SSLContext | None:
        return None

    def start(self) -> "HTTPDouble":
        if self._server is not None:
            return self
        self._server = _Server((self.host, self._requested_port), self, self._ssl_context())
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.1},
            name=f"{type(self).__name__}:{self.port}",
            daemon=True,
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._server.drop_connections()
        if self._thread is not None:
            self._thread.join(timeout=5)
        self._server = None
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- addresses ----------------------------------------------------------
    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError(f"{type(self).__name__} is not running")
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}:{self.port}"

    # -- actions and records ------------------------------------------------
    def _enqueue(self, action: tuple, count: int) -> None:
        if count < 1:
            raise ValueError("count must be at least 1")
        with self._lock:
            self._actions.extend([action] * count)

    def _next_action(self) -> tuple | None:
        with self._lock:
            return self._actions.popleft() if self._actions else None

    @property
    def pending_actions(self) -> int:
        """Queued faults and scripted answers not yet used."""
        with self._lock:
            return len(self._actions)

    def reset(self) -> None:
        """Forget recorded requests and queued actions."""
        with self._lock:
            self.requests.clear()
            self._actions.clear()

    def handle(self, request: RecordedRequest) -> Reply:  # pragma: no cover - abstract
        raise NotImplementedError
