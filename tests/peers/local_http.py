"""A scriptable local web server for the end-to-end tests, on raw sockets.

It records every request exactly as it arrived (request line, header lines, body) and answers
each one as its handler says. An answer is raw bytes, or a list of steps, so a test can send
anything a real or broken server might: well-formed answers, garbage, a reset in the middle of
the header, a body cut short, an endless trickle, or nothing at all.

    def handler(request):
        if request.path == "/slow":
            return [2.0, response(200, b"late")]
        return response(404, b"no", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])

    with LocalHttp(handler) as server:           # 127.0.0.1; LocalHttp(handler, host="::1")
        ...
        server.requests[0].request_line          # "GET /slow HTTP/1.1"

Steps: bytes are sent; a number sleeps that many seconds; a threading.Event is waited for;
RESET ends the connection with an RST, CLOSE with a FIN, HANG keeps it open and silent until
the server is closed. Each step list may end with one of these three; otherwise the
connection waits for the next request. TLS is offered with `ssl_context`.
"""
import gzip
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

RESET = "reset"
CLOSE = "close"
HANG = "hang"

# No test waits longer than this on anything; a hung test run ends instead of blocking CI.
LONGEST_WAIT = 90.0


@dataclass
class Request:
    connection: int          # index of the TCP connection it came on, from 0, in accept order
    request_line: str        # e.g. "GET /x?a=1 HTTP/1.1"
    header_lines: list       # the header lines as received, without CR LF
    body: bytes
    raw: bytes = b""         # the whole request as received
    headers: list = field(default_factory=list)  # [(name, value)], value without surrounding blanks

    @property
    def method(self):
        return self.request_line.split(" ")[0]

    @property
    def target(self):
        parts = self.request_line.split(" ")
        return parts[1] if len(parts) > 1 else ""

    @property
    def path(self):
        return self.target.split("?")[0]

    def values(self, name):
        """Every value of the fields with this name (any case), in order."""
        return [value for field_name, value in self.headers if field_name.lower() == name.lower()]

    def header(self, name):
        """The one value of this field; None when absent. Fails when it occurs twice."""
        values = self.values(name)
        if len(values) > 1:
            raise AssertionError(f"field {name} occurs {len(values)} times: {self.header_lines}")
        return values[0] if values else None


def response(status, body=b"", headers=(), reason="Reason", length=True):
    """A whole answer: status line, the header fields as given, Content-Length (unless
    `length` is false, or a Content-Length or Transfer-Encoding is among `headers`), body."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{name}: {value}" for name, value in headers]
    framed = any(name.lower() in ("content-length", "transfer-encoding") for name, _ in headers)
    if length and not framed:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def head_only(status, headers=()):
    """The status line and header fields of an answer, up to and including the blank line."""
    return response(status, b"", headers, length=False)


def chunk(data):
    if isinstance(data, str):
        data = data.encode()
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def chunked(status, pieces, headers=()):
    """A whole chunked answer made of the given pieces."""
    return (head_only(status, list(headers) + [("Transfer-Encoding", "chunked")])
            + b"".join(chunk(p) for p in pieces) + b"0\r\n\r\n")


def gzipped(data):
    if isinstance(data, str):
        data = data.encode()
    return gzip.compress(data, mtime=0)


def redirect(status, location, headers=()):
    return response(status, b"", [("Location", location)] + list(headers))


def ok(request):
    """The default handler: 200 "ok" (no body for HEAD)."""
    if request.method == "HEAD":
        return head_only(200, [("Content-Length", "2")])
    return response(200, b"ok", [("Content-Type", "text/plain")])


class LocalHttp:
    """Listens on a free port of `host` (127.0.0.1 or ::1) and serves each connection on a
    thread of its own. `accepted` counts TCP connections, `requests` lists what arrived."""

    def __init__(self, handler=ok, host="127.0.0.1", ssl_context=None):
        self.handler = handler
        self.host = host
        self.ssl_context = ssl_context
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.accepted = 0
        self.errors = []          # exceptions raised by handlers, for the test to report
        self._sockets = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._closed = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._closed.set()
        try:
            self.listener.close()
        except OSError:
            pass
        with self._lock:
            sockets = list(self._sockets)
        for sock in sockets:
            try:
                sock.close()
            except OSError:
                pass
        self._thread.join(5)

    def wait_requests(self, count, timeout=10.0):
        """Waits until `count` requests have arrived; returns the list of all of them."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.requests) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"{len(self.requests)} of {count} requests arrived: "
                                         f"{[r.request_line for r in self.requests]}")
                self._changed.wait(remaining)
            return list(self.requests)

    # The serving side.

    def _accept_loop(self):
        self.listener.settimeout(0.2)
        while not self._closed.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                index = self.accepted
                self.accepted += 1
                self._sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock, index), daemon=True).start()

    def _serve(self, sock, index):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.ssl_context is not None:
                sock.settimeout(10)
                sock = self.ssl_context.wrap_socket(sock, server_side=True)
                with self._lock:
                    self._sockets.append(sock)
            reader = _Reader(sock, self._closed)
            while not self._closed.is_set():
                request = reader.read_request(index)
                if request is None:
                    return
                with self._changed:
                    self.requests.append(request)
                    self._changed.notify_all()
                try:
                    answer = self.handler(request)
                except Exception as error:  # reported by the test, not lost in a thread
                    self.errors.append(error)
                    answer = [response(500, repr(error).encode()), CLOSE]
                if not self._play(sock, answer):
                    return
        except (OSError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _play(self, sock, answer):
        """Carries out an answer; returns False when the connection is done with."""
        steps = [answer] if isinstance(answer, (bytes, str)) else list(answer)
        for step in steps:
            if isinstance(step, str) and step == RESET:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return False
            if isinstance(step, str) and step == CLOSE:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return False
            if isinstance(step, str) and step == HANG:
                self._closed.wait(LONGEST_WAIT)
                return False
            if isinstance(step, (int, float)):
                if self._closed.wait(step):
                    return False
            elif isinstance(step, threading.Event):
                step.wait(LONGEST_WAIT)
            elif isinstance(step, bytes):
                sock.settimeout(LONGEST_WAIT)
                sock.sendall(step)
            elif callable(step):
                # A generator of steps, for answers without a fixed end (a trickle).
                for inner in step():
                    if not self._play(sock, [inner]):
                        return False
            else:
                raise TypeError(f"unknown answer step {step!r}")
        return True


class _Reader:
    """Reads whole requests from one connection: the head up to the blank line, then a body
    framed by Content-Length or chunked coding."""

    def __init__(self, sock, closed):
        self.sock = sock
        self.closed = closed
        self.buffer = bytearray()
        self.raw = bytearray()

    def _fill(self):
        self.sock.settimeout(0.5)
        while not self.closed.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return False
            self.buffer += data
            return True
        return False

    def _take(self, count):
        while len(self.buffer) < count:
            if not self._fill():
                raise ConnectionError("connection ended inside a request")
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        self.raw += data
        return data

    def _line(self):
        while b"\r\n" not in self.buffer:
            if not self._fill():
                raise ConnectionError("connection ended inside a request")
        end = self.buffer.index(b"\r\n")
        return self._take(end + 2)[:-2]

    def read_request(self, index):
        self.raw = bytearray()
        while not self.buffer:
            if not self._fill():
                return None
        try:
            head = []
            while True:
                line = self._line()
                if not line:
                    break
                head.append(line.decode("latin-1"))
            header_lines = head[1:]
            headers = []
            for line in header_lines:
                name, _, value = line.partition(":")
                headers.append((name, value.strip(" \t")))
            lengths = [v for n, v in headers if n.lower() == "content-length"]
            codings = [v for n, v in headers if n.lower() == "transfer-encoding"]
            body = bytearray()
            if codings and codings[-1].lower().endswith("chunked"):
                while True:
                    size = int(self._line().split(b";")[0], 16)
                    if size == 0:
                        while self._line():
                            pass
                        break
                    body += self._take(size)
                    self._take(2)
            elif lengths:
                body += self._take(int(lengths[0]))
        except ConnectionError:
            return None
        return Request(index, head[0] if head else "", header_lines, bytes(body), bytes(self.raw), headers)
