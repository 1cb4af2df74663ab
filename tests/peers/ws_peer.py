"""A scriptable WebSocket server for the end-to-end tests.

It plays the tunnel service's side of one or more connections: it accepts (or refuses, or
ignores) the client's upgrade request, records that request exactly as received, and then
lets the test write any frame, well-formed or not, and read every frame the client sends.

    with WsPeer() as peer:
        client = start_client(["ID", "--host", f"localhost:{peer.port}"])
        conn = peer.accept()
        conn.send_text('{"type":"ping"}')
        conn.send_close(1000)
        frames = conn.frames_until_eof()
"""
import base64
import hashlib
import socket
import ssl
import struct
import time
from dataclasses import dataclass

WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def accept_key(key):
    """The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key value."""
    return base64.b64encode(hashlib.sha1(key.encode("latin-1") + WEBSOCKET_GUID).digest()).decode()


def refusal(status, reason, headers=(), body=b""):
    """An HTTP answer that refuses the upgrade, e.g. refusal(403, "Forbidden")."""
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{name}: {value}" for name, value in headers]
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def encode_frame(opcode, payload=b"", fin=True, rsv=0, mask=None):
    """One frame as a server would send it (unmasked unless a 4-byte mask key is given)."""
    if isinstance(payload, str):
        payload = payload.encode()
    first = (0x80 if fin else 0) | (rsv & 0x7) << 4 | opcode & 0xF
    mask_bit = 0x80 if mask is not None else 0
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", first, mask_bit | length)
    elif length < 1 << 16:
        header = struct.pack("!BBH", first, mask_bit | 126, length)
    else:
        header = struct.pack("!BBQ", first, mask_bit | 127, length)
    if mask is not None:
        header += mask
        payload = unmask(payload, mask)  # masking is the same XOR
    return header + payload


def unmask(payload, mask_key):
    """The payload XORed with the repeated 4-byte key (fast for megabyte payloads)."""
    if not payload:
        return payload
    key = (mask_key * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(len(payload), "big")


def close_payload(code=None, reason=b""):
    if isinstance(reason, str):
        reason = reason.encode()
    return b"" if code is None else struct.pack("!H", code) + reason


@dataclass
class Frame:
    """One frame read from the client, with its payload already unmasked."""
    fin: bool
    rsv: int
    opcode: int
    masked: bool
    mask_key: bytes
    payload: bytes
    header_length: int

    @property
    def close_code(self):
        return struct.unpack("!H", self.payload[:2])[0] if len(self.payload) >= 2 else None

    @property
    def close_reason(self):
        return self.payload[2:]


@dataclass
class Message:
    """A whole data message: the opcode of its first frame, the joined payload, and every
    frame read on the way (control frames between fragments included)."""
    opcode: int
    payload: bytes
    frames: list


class Connection:
    """The server side of one upgraded (or refused) connection."""

    def __init__(self, sock, request_line, headers, raw_request):
        self.sock = sock
        self.request_line = request_line   # e.g. "GET /tunnel/ID HTTP/1.1"
        self.headers = headers             # [(name, value), ...] in order and case as received
        self.raw_request = raw_request
        self._buffer = bytearray()
        # A slow or pausing service: reads at most `read_rate` bytes a second, and
        # pings every `ping_every` seconds while it reads (payloads "ping 0", "ping 1"...).
        self.read_rate = None
        self.ping_every = None
        self.pings_sent = 0
        self._last_ping = 0.0

    def header(self, name):
        """The value of the first header field with this name (any case), or None."""
        for field, value in self.headers:
            if field.lower() == name.lower():
                return value
        return None

    # Sending.

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_frame(self, opcode, payload=b"", fin=True, rsv=0, mask=None):
        self.send_raw(encode_frame(opcode, payload, fin, rsv, mask))

    def send_message(self, opcode, payload, fragments=None, between=b""):
        """Sends a data message; `fragments` lists the payload sizes of all but the last
        frame, and `between` (raw bytes, e.g. a ping frame) goes between each two frames."""
        if isinstance(payload, str):
            payload = payload.encode()
        if not fragments:
            self.send_frame(opcode, payload)
            return
        data = bytearray()
        offset = 0
        for index, size in enumerate(fragments):
            data += encode_frame(opcode if index == 0 else CONTINUATION,
                                 payload[offset:offset + size], fin=False)
            data += between
            offset += size
        data += encode_frame(CONTINUATION, payload[offset:], fin=True)
        self.send_raw(bytes(data))

    def send_text(self, payload, fragments=None, between=b""):
        self.send_message(TEXT, payload, fragments, between)

    def send_binary(self, payload, fragments=None, between=b""):
        self.send_message(BINARY, payload, fragments, between)

    def send_ping(self, data=b""):
        self.send_frame(PING, data)

    def send_close(self, code=None, reason=b"", payload=None):
        """A close with this status and reason; `payload` gives the raw bytes instead
        (for a 1-byte or otherwise odd payload). No code and no payload: an empty close."""
        self.send_frame(CLOSE, close_payload(code, reason) if payload is None else payload)

    def drop(self, reset=False):
        """Ends the TCP connection without a close frame; with `reset`, by an RST."""
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def pause(self, seconds):
        """Reads nothing for `seconds`, still pinging every `ping_every` seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._ping_when_due()
            time.sleep(min(self.ping_every or seconds, max(end - time.monotonic(), 0)))

    def _ping_when_due(self):
        if self.ping_every and time.monotonic() - self._last_ping >= self.ping_every:
            self._last_ping = time.monotonic()
            self.send_ping(f"ping {self.pings_sent}".encode())
            self.pings_sent += 1

    # Receiving.

    def _fill(self, deadline):
        """Reads more bytes into the buffer; returns False at the end of the stream."""
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no data from the client in time")
            self._ping_when_due()
            self.sock.settimeout(min(remaining, self.ping_every) if self.ping_every else remaining)
            try:
                chunk = self.sock.recv(max(self.read_rate // 20, 1) if self.read_rate else 65536)
                break
            except socket.timeout:
                continue   # the deadline is checked above
            except (ConnectionResetError, ssl.SSLError):
                return False
        if not chunk:
            return False
        self._buffer += chunk
        if self.read_rate:
            time.sleep(len(chunk) / self.read_rate)
        return True

    def _take(self, count, deadline):
        while len(self._buffer) < count:
            if not self._fill(deadline):
                return None
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data

    def read_frame(self, timeout=5.0):
        """The next frame from the client; None when the connection ends (cleanly or
        mid-frame). Raises TimeoutError when nothing complete arrives in time."""
        deadline = time.monotonic() + timeout
        head = self._take(2, deadline)
        if head is None:
            return None
        first, second = head
        masked = bool(second & 0x80)
        length = second & 0x7F
        header_length = 2
        if length == 126:
            extended = self._take(2, deadline)
            if extended is None:
                return None
            length = struct.unpack("!H", extended)[0]
            header_length += 2
        elif length == 127:
            extended = self._take(8, deadline)
            if extended is None:
                return None
            length = struct.unpack("!Q", extended)[0]
            header_length += 8
        mask_key = b""
        if masked:
            mask_key = self._take(4, deadline)
            if mask_key is None:
                return None
            header_length += 4
        payload = self._take(length, deadline)
        if payload is None:
            return None
        if masked:
            payload = unmask(payload, mask_key)
        return Frame(fin=bool(first & 0x80), rsv=(first >> 4) & 0x7, opcode=first & 0xF,
                     masked=masked, mask_key=mask_key, payload=payload,
                     header_length=header_length)

    def read_message(self, timeout=5.0):
        """The next whole data message, joined from its fragments; control frames met on
        the way are kept in `Message.frames`. A close frame or the end of the connection
        before a data message starts gives None; mid-message it raises AssertionError."""
        deadline = time.monotonic() + timeout
        frames, parts, opcode = [], [], None
        while True:
            frame = self.read_frame(max(deadline - time.monotonic(), 0.001))
            if frame is None or (frame.opcode == CLOSE and opcode is None):
                if opcode is not None:
                    raise AssertionError(f"connection ended inside a message: {frames!r}")
                return None
            frames.append(frame)
            if frame.opcode >= CLOSE:
                continue
            if opcode is None:
                if frame.opcode == CONTINUATION:
                    raise AssertionError("continuation frame without a message start")
                opcode = frame.opcode
            elif frame.opcode != CONTINUATION:
                raise AssertionError(f"new data frame inside a message: {frame!r}")
            parts.append(frame.payload)
            if frame.fin:
                return Message(opcode, b"".join(parts), frames)

    def frames_until_eof(self, timeout=5.0):
        """Every frame the client sends until it ends the connection."""
        deadline = time.monotonic() + timeout
        frames = []
        while True:
            frame = self.read_frame(max(deadline - time.monotonic(), 0.001))
            if frame is None:
                return frames
            frames.append(frame)

    def wait_eof(self, timeout=5.0):
        """Waits until the client ends the connection, ignoring what it sends first."""
        deadline = time.monotonic() + timeout
        while self._fill(deadline):
            self._buffer.clear()


class WsPeer:
    """Listens on a free loopback port. `upgrade` decides what each accepted connection gets:
    None answers 101 with the right accept key; bytes are sent instead (a refusal, or a
    bad 101), after which the connection is closed. With `listen_only`, connections are
    never accepted, so a client's TCP connect succeeds but its upgrade stays unanswered.
    `receive_buffer` (bytes) makes the connections' receive buffer that small.
    `answer_fields` ([(name, value), ...]) go into every 101 answer after the standard ones,
    e.g. [("Quorvane-Tunnel-Extensions", "binary-bodies")] to announce extensions."""

    def __init__(self, ssl_context=None, host="127.0.0.1", upgrade=None, listen_only=False,
                 receive_buffer=None, answer_fields=()):
        self.ssl_context = ssl_context
        self.upgrade = upgrade
        self.answer_fields = list(answer_fields)
        self.listen_only = listen_only
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer:
            # Set before listening, so the window the connection offers stays small: the
            # peer then behaves like a slow link instead of soaking up megabytes.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.listener.bind((host, 0))
        self.listener.listen(8)
        self.host = host
        self.port = self.listener.getsockname()[1]
        self.connections = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for connection in self.connections:
            connection.close()
        self.listener.close()

    def accept(self, timeout=10.0):
        """Waits for the client, reads its upgrade request and answers it as scripted.
        Returns the Connection (also for a refusal, with the socket already closed)."""
        if self.listen_only:
            raise RuntimeError("a listen-only peer never accepts")
        self.listener.settimeout(timeout)
        try:
            sock, _ = self.listener.accept()
        except socket.timeout:
            raise TimeoutError("the client did not connect in time") from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl_context is not None:
            sock.settimeout(timeout)
            sock = self.ssl_context.wrap_socket(sock, server_side=True)
        raw_request = self._read_request(sock, time.monotonic() + timeout)
        head = raw_request.decode("latin-1").split("\r\n")
        headers = []
        for line in head[1:]:
            if line:
                name, _, value = line.partition(":")
                headers.append((name, value.strip(" \t")))
        connection = Connection(sock, head[0], headers, raw_request)
        self.connections.append(connection)
        if self.upgrade is None:
            key = connection.header("Sec-WebSocket-Key") or ""
            extra = "".join(f"{name}: {value}\r\n" for name, value in self.answer_fields)
            sock.sendall(("HTTP/1.1 101 Switching Protocols\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept_key(key)}\r\n{extra}\r\n").encode("latin-1"))
        else:
            sock.sendall(self.upgrade)
            connection.close()
        return connection

    @staticmethod
    def _read_request(sock, deadline):
        data = bytearray()
        while b"\r\n\r\n" not in data:
            sock.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                raise TimeoutError("incomplete upgrade request") from None
            if not chunk:
                raise ConnectionError(f"connection ended inside the upgrade request: {bytes(data)!r}")
            data += chunk
        end = data.index(b"\r\n\r\n")
        if len(data) > end + 4:
            raise AssertionError(f"bytes after the upgrade request: {bytes(data[end + 4:])!r}")
        return bytes(data[:end])
