"""Hostile peers, through the real binary. Local servers (and a server that a local
redirect points to) announce lengths they never send, send endless fields or bodies,
stray bytes after an answer or a gzip bomb; a tunnel service sends huge or countless
header fields or an oversized upgrade answer, floods pings while it reads nothing, reads
slowly, or asks for more than the client may hold at once. In every case the client
stays up (or, for the upgrade, fails to connect with status 1), gives the exact reply or
error, and its peak memory (VmHWM from /proc, reset before each case) grows by less than
the bound the case states."""
import json
import socket
import struct
import threading
import time
import unittest
import zlib

from e2e import harness
from e2e.test_faults import memory
from e2e.test_forwarder import ENDPOINT, ForwardTestCase, replace_invalid_utf8, request_message
from peers.fast_http import Answer, FastHttp, raise_descriptor_limit
from peers.local_http import CLOSE, chunk, gzipped, head_only, redirect, response
from peers.reply_stream import ReplyStream
from peers.ws_peer import PING, PONG, TEXT, WsPeer, encode_frame, unmask

MIB = 1 << 20
BODY_LIMIT = 256 * MIB      # the largest body of a local answer the client takes
LEAKED = b"HTTP/1.1 203 Leaked\r\nContent-Length: 6\r\n\r\nleaked"


def setUpModule():
    raise_descriptor_limit()


def sanitized(pid):
    """Whether the process is a sanitizer build: its shadow memory makes VmSize terabytes."""
    return memory(pid)["VmSize"] > 1 << 40


class MemoryBound:
    """Resets the client's peak RSS, and afterwards checks that it grew by less than
    `bound` bytes. A sanitizer build keeps freed memory in quarantine, so there the bound
    is tripled."""

    def __init__(self, test, pid, bound):
        self.test, self.pid = test, pid
        self.bound = bound * 3 if sanitized(pid) else bound

    def __enter__(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")   # resets VmHWM to the current RSS
        self.start = memory(self.pid)["VmRSS"]
        return self

    def __exit__(self, kind, *rest):
        if kind is None:
            grown = memory(self.pid)["VmHWM"] - self.start
            self.test.assertLess(grown, self.bound, f"peak RSS grew by {grown / MIB:.1f} MiB")


def endless(head, piece, count=8192):
    """An answer that sends `head`, then `piece` up to `count` times (2 GiB of 256 KiB
    pieces by default): far past any limit, yet bounded."""
    def steps():
        yield head
        for _ in range(count):
            yield piece
    return steps


def gzip_of_zeros(size):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(MIB)
    return b"".join([*(compressor.compress(zeros) for _ in range(size // MIB)), compressor.flush()])


class HostileLocalAnswerTest(ForwardTestCase):
    def test_hostile_local_answers(self):
        attacker = self.local_server(lambda request: answers[request.path])
        bomb = gzip_of_zeros(BODY_LIMIT + 44 * MIB)
        big = b"b" * (100 * MIB)
        answers = {
            "/tib": [head_only(200, [("Content-Length", str(1 << 40))]) + b"x" * 1000, CLOSE],
            "/huge": [head_only(200, [("Content-Length", str(1 << 62))]) + b"x" * 1000, CLOSE],
            "/short": [head_only(200, [("Content-Length", str(200 * MIB))]) + b"0123456789", CLOSE],
            "/long-field": response(200, b"x", [("X-Big", "v" * 65536)]),
            "/many-fields": response(200, b"x", [(f"X-F{i}", "v" * 1000) for i in range(1100)]),
            "/go-huge": redirect(302, f"http://127.0.0.1:{attacker.port}/huge"),
            "/go-long-field": redirect(302, f"http://127.0.0.1:{attacker.port}/long-field"),
            "/bomb": response(200, bomb, [("Content-Encoding", "gzip")]),
            "/endless-chunked": [endless(head_only(200, [("Transfer-Encoding", "chunked")]),
                                         b"40000\r\n" + b"c" * 0x40000 + b"\r\n")],
            "/endless-until-close": [endless(head_only(200), b"e" * 0x40000)],
            "/stray-after-head": [head_only(200, [("Content-Length", "6")]), 0.05, LEAKED],
            "/stray-after-answer": [response(200, b"ok"), 0.05, LEAKED],
            "/after": response(200, b"after"),
            "/big": response(200, big),
        }
        server = self.local_server(lambda request: answers[request.path])
        tunnel = self.tunnel(server.port)
        local, remote = f"http://localhost:{server.port}", f"http://127.0.0.1:{attacker.port}"
        too_big = f"response body larger than {BODY_LIMIT // MIB} MiB"
        # (method, path, expected: (status, body) or the error text, bound in MiB)
        cases = [
            ("GET", "/tib", f"GET {local}/tib: {too_big}", 32),
            ("GET", "/huge", f"GET {local}/huge: {too_big}", 32),
            ("GET", "/short", f"GET {local}/short: unexpected EOF in the response body", 32),
            ("GET", "/long-field",
             f"GET {local}/long-field: malformed HTTP response: header field X-Big longer than 65535 bytes", 32),
            ("GET", "/many-fields", f"GET {local}/many-fields: response header larger than 1 MiB", 32),
            ("GET", "/go-huge", f"GET {remote}/huge: {too_big}", 32),
            ("GET", "/go-long-field",
             f"GET {remote}/long-field: malformed HTTP response: header field X-Big longer than 65535 bytes", 32),
            ("GET", "/bomb", f"GET {local}/bomb: gzip: decoded body larger than {BODY_LIMIT // MIB} MiB",
             BODY_LIMIT // MIB + 64),
            ("GET", "/endless-chunked", f"GET {local}/endless-chunked: {too_big}", BODY_LIMIT // MIB + 64),
            ("GET", "/endless-until-close", f"GET {local}/endless-until-close: {too_big}",
             BODY_LIMIT // MIB + 64),
            # Bytes that come after an answer never answer the next request.
            ("HEAD", "/stray-after-head", (200, ""), 32),
            ("GET", "/after", (200, "after"), 32),
            ("GET", "/stray-after-answer", (200, "ok"), 32),
            ("GET", "/after", (200, "after"), 32),
            ("GET", "/big", (200, big.decode()), 100 * 4),
        ]
        for number, (method, path, expected, bound) in enumerate(cases):
            with self.subTest(path=path):
                request_id = f"h{number}"
                with MemoryBound(self, tunnel.client.pid, bound * MIB):
                    tunnel.send(request_id, method=method, path=path)
                    reply = tunnel.reply(timeout=40)
                self.assertIsNone(tunnel.client.proc.poll(), tunnel.client.stderr[-1000:])
                if isinstance(expected, str):
                    error = self.assert_error_reply(tunnel, reply, request_id)
                    self.assertEqual(error, expected)
                else:
                    self.assertEqual((reply["requestId"], reply["status"], reply["body"]),
                                     (request_id, *expected))
                if path.startswith("/stray"):
                    time.sleep(0.3)   # the stray bytes are there before the next request
        # Still answering as before.
        self.assertEqual(tunnel.exchange("last", path="/after")["body"], "after")


def one_byte_at_a_time(data, pause=0.02):
    """Steps that send `data` a byte per segment (the server sets TCP_NODELAY)."""
    return [step for byte in data for step in (bytes([byte]), pause)]


CHUNKED = [("Transfer-Encoding", "chunked")]


class HostileFramingTest(ForwardTestCase):
    def test_chunk_framing_trailers_and_odd_answers(self):
        """Chunk lines and trailers that never end, trailer fields that would change the
        answer, a last chunk trickled a byte at a time, statuses and codings that are no
        HTTP answer the service can pass on."""
        chunked_head = head_only(200, CHUNKED)
        double = gzipped(gzipped(b"twice"))
        answers = {
            "/endless-trailer": [endless(chunked_head + b"0\r\nX-T: ", b"a" * 0x40000)],
            "/endless-extension": [endless(chunked_head + b"1;", b"a" * 0x40000)],
            "/endless-size": [endless(chunked_head, b"0" * 0x40000)],
            "/trailer-location": head_only(302, CHUNKED) + chunk("moved") + b"0\r\nLocation: /after\r\n\r\n",
            "/trailer-fields": head_only(200, CHUNKED + [("Content-Encoding", "gzip")]) + chunk(gzipped(b"plain"))
            + b"0\r\nContent-Encoding: gzip\r\nSet-Cookie: s=1\r\nX-T: 1\r\n\r\n",
            "/long-trailer": chunked_head + b"0\r\nX-T: " + b"t" * 70_000 + b"\r\n\r\n",
            "/last-chunk-trickled": [chunked_head + b"0\r\n", 0.05, *one_byte_at_a_time(b"\r\n")],
            "/trailer-trickled": [chunked_head + b"0\r\n", 0.05, *one_byte_at_a_time(b"X-T: 1\r\n\r\n")],
            "/chunks-trickled": [chunked_head, *one_byte_at_a_time(chunk("ab") + b"0\r\n\r\n")],
            "/status-000": response("000", b"x"),
            "/status-099": response("099", b"x"),
            "/status-600": response(600, b"x"),
            "/status-999": response(999, b"x"),
            "/chunked-then-gzip": [head_only(200, [("Transfer-Encoding", "chunked, gzip")]) + b"raw", CLOSE],
            "/gzip-then-chunked": head_only(200, [("Transfer-Encoding", "gzip, chunked")]) + chunk("g")
            + b"0\r\n\r\n",
            "/identity": [head_only(200, [("Transfer-Encoding", "identity")]) + b"plain", CLOSE],
            "/double-gzip": response(200, double, [("Content-Encoding", "gzip"), ("Content-Encoding", "gzip")]),
            "/gzip-padded": response(200, gzipped(b"padded") + bytes(512), [("Content-Encoding", "gzip")]),
            "/gzip-padded-garbage": response(200, gzipped(b"padded") + bytes(8) + b"x",
                                             [("Content-Encoding", "gzip")]),
            "/after": response(200, b"after"),
        }
        server = self.local_server(lambda request: answers[request.path])
        answers["/go-endless-trailer"] = redirect(302, f"http://127.0.0.1:{server.port}/endless-trailer")
        tunnel = self.tunnel(server.port)
        local = f"http://localhost:{server.port}"
        framing = "response chunk line or trailer larger than 65536 bytes"
        # (path, expected: the error text, or (status, body, fields that must be as given:
        # None for absent)); every case within 32 MiB of peak memory
        cases = [
            ("/endless-trailer", f"GET {local}/endless-trailer: {framing}"),
            ("/endless-extension", f"GET {local}/endless-extension: {framing}"),
            ("/endless-size", f"GET {local}/endless-size: {framing}"),
            ("/go-endless-trailer", f"GET http://127.0.0.1:{server.port}/endless-trailer: {framing}"),
            # Trailer fields are dropped: they came after the redirect and decoding were decided.
            ("/trailer-location", (302, "moved", {"Location": None})),
            ("/trailer-fields", (200, "plain", {"Content-Encoding": None, "Set-Cookie": None, "X-T": None})),
            ("/long-trailer", f"GET {local}/long-trailer: {framing}"),
            ("/last-chunk-trickled", (200, "", {})),
            ("/trailer-trickled", (200, "", {"X-T": None})),
            ("/chunks-trickled", (200, "ab", {})),
            ("/status-000", f"GET {local}/status-000: malformed HTTP response: status 0"),
            ("/status-099", f"GET {local}/status-099: malformed HTTP response: status 99"),
            ("/status-600", f"GET {local}/status-600: malformed HTTP response: status 600"),
            ("/status-999", f"GET {local}/status-999: malformed HTTP response: status 999"),
            ("/chunked-then-gzip", f'GET {local}/chunked-then-gzip: unsupported Transfer-Encoding "chunked, gzip"'),
            ("/gzip-then-chunked", f'GET {local}/gzip-then-chunked: unsupported Transfer-Encoding "gzip, chunked"'),
            ("/identity", (200, "plain", {})),
            # Both codings stay on the body as it came: decoding one would mislabel it.
            ("/double-gzip", (200, replace_invalid_utf8(double), {"Content-Encoding": "gzip, gzip"})),
            ("/gzip-padded", (200, "padded", {"Content-Encoding": None})),
            ("/gzip-padded-garbage", f"GET {local}/gzip-padded-garbage: gzip: invalid data after the zero padding"),
        ]
        for number, (path, expected) in enumerate(cases):
            with self.subTest(path=path):
                request_id = f"f{number}"
                with MemoryBound(self, tunnel.client.pid, 32 * MIB):
                    tunnel.send(request_id, path=path)
                    reply = tunnel.reply(timeout=40)
                self.assertIsNone(tunnel.client.proc.poll(), tunnel.client.stderr[-1000:])
                if isinstance(expected, str):
                    self.assertEqual(self.assert_error_reply(tunnel, reply, request_id), expected)
                    continue
                status, body, fields = expected
                self.assertEqual((reply["requestId"], reply["status"], reply["body"]), (request_id, status, body))
                self.assertEqual({name: reply["headers"].get(name) for name in fields}, fields)
        self.assertEqual(tunnel.exchange("last", path="/after")["body"], "after")

    def test_switching_protocols_is_an_error_and_the_connection_is_not_reused(self):
        switched = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
        # Without a final step the server keeps the connection and reads the next request on it.
        server = self.local_server(lambda request: switched if request.path == "/ws" else response(200, b"own"))
        tunnel = self.tunnel(server.port)
        reply = tunnel.exchange("up", path="/ws", headers={"Upgrade": "websocket", "Connection": "Upgrade"})
        self.assertEqual(self.assert_error_reply(tunnel, reply, "up"),
                         f"GET http://localhost:{server.port}/ws: answered 101 Switching Protocols, "
                         "which the tunnel can't carry")
        answer = tunnel.exchange("next", path="/next", headers={"Cookie": "session=abc"})
        self.assertEqual((answer["status"], answer["body"]), (200, "own"))
        upgrade, after = server.wait_requests(2)
        self.assertNotEqual(upgrade.connection, after.connection)

    def test_an_answer_sent_before_the_body_is_read_reaches_the_caller(self):
        """A server that refuses a large body at once (413) and closes: the client's write
        fails, and the answer already received is the reply."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(20)

        def serve():
            for _ in range(2):
                try:
                    sock, _ = listener.accept()
                except OSError:
                    return
                with sock:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        data = sock.recv(65536)
                        if not data:
                            break
                        head += data
                    sock.sendall(response(413, b"too large", [("Connection", "close")]))
                    time.sleep(0.2)

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        tunnel = self.tunnel(listener.getsockname()[1])
        for number, size in enumerate([1000, 8 * MIB]):
            with self.subTest(size=size):
                with MemoryBound(self, tunnel.client.pid, 64 * MIB):
                    answer = tunnel.exchange(f"b{number}", method="POST", path="/upload", body="u" * size,
                                             timeout=30)
                self.assertEqual((answer["status"], answer["body"]), (413, "too large"))
        thread.join(20)


def read_slowly(sock, buffer, rate, seconds):
    """Reads from `sock` into `buffer` at about `rate` bytes a second for `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sock.settimeout(max(end - time.monotonic(), 0.01))
        try:
            data = sock.recv(rate // 10)
        except socket.timeout:
            return
        if not data:
            raise AssertionError("the client ended the connection")
        buffer += data
        time.sleep(0.1)


def take_frames(buffer):
    """Removes the complete frames at the start of `buffer`; returns (fin, opcode, payload)
    of each."""
    frames = []
    while len(buffer) >= 2:
        length, offset = buffer[1] & 0x7F, 2
        if length == 126:
            if len(buffer) < 4:
                break
            length, offset = struct.unpack("!H", buffer[2:4])[0], 4
        elif length == 127:
            if len(buffer) < 10:
                break
            length, offset = struct.unpack("!Q", buffer[2:10])[0], 10
        key = bytes(buffer[offset:offset + 4])
        if len(buffer) < offset + 4 + length:
            break
        frames.append((bool(buffer[0] & 0x80), buffer[0] & 0x0F, unmask(bytes(buffer[offset + 4:offset + 4 + length]), key)))
        del buffer[:offset + 4 + length]
    return frames


class HostileServiceTest(ForwardTestCase):
    def open(self, local_port, receive_buffer=None, argv_prefix=()):
        peer = WsPeer(receive_buffer=receive_buffer)
        self.addCleanup(peer.close)
        client = harness.Process([*argv_prefix, harness.CLIENT_BIN, ENDPOINT, "--host",
                                  f"localhost:{peer.port}", "--port", str(local_port)])
        self.addCleanup(client.kill)
        connection = peer.accept()
        self.assertTrue(client.wait_for_output("✓ Tunnel active".encode()), client.stderr)
        return client, connection

    def end(self, client, connection):
        connection.send_close(1000)
        connection.wait_eof(timeout=30)
        self.assertEqual(client.wait(10), 0, client.stderr[-2000:])

    def test_hostile_requests(self):
        server = self.local_server()
        client, connection = self.open(server.port)
        stream = ReplyStream(connection)
        target = f"GET http://localhost:{server.port}/x"
        long = "v" * 65534
        # (name, headers, expected: a status or the error text, bound in MiB)
        cases = [
            ("value of 65,534 bytes", {"X-Long": long},
             f"{target}: header field X-Long longer than 65533 bytes", 32),
            ("name of 65,534 bytes", {"X-" + long[2:]: "1"},
             f"{target}: header field name X-{'v' * 62}... longer than 65533 bytes", 32),
            ("control byte in a value", {"X-A": "a\x01b"}, f'{target}: invalid header field value for "X-A"', 32),
            ("20,000 fields", {f"X-F{i}": "v" for i in range(20_000)}, 200, 64),
            ("100,000 fields (1 MiB)", {f"X-Field-{i}": "v" for i in range(100_000)}, 200, 128),
        ]
        for number, (name, headers, expected, bound) in enumerate(cases):
            with self.subTest(name):
                request_id = f"s{number}"
                with MemoryBound(self, client.pid, bound * MIB):
                    connection.send_text(request_message(request_id, path="/x", headers=headers))
                    # Other traffic is not held up while the request is taken apart.
                    ping = f"after {request_id}".encode()
                    connection.send_ping(ping)
                    sent = time.monotonic()
                    stream.read_until(lambda s: ping in s.pongs, 10)
                    self.assertLess(time.monotonic() - sent, 5.0, "the pong waited behind the request")
                    stream.read_until(lambda s: request_id in s.replies, 30)
                reply = stream.replies[request_id]
                self.assertIsNone(client.proc.poll())
                if isinstance(expected, str):
                    self.assertEqual((reply["status"], json.loads(reply["body"])["error"]), (502, expected))
                    line = f"[{request_id}] forward error: {expected}"
                    self.assertTrue(client.wait_for_output(line.encode(), 5, stream="stderr"), client.stderr)
                    self.assertIn(line, harness.log_messages(client.stderr))
                else:
                    self.assertEqual((reply["status"], reply["body"]), (expected, "ok"))
        self.end(client, connection)

    def test_upgrade_answer_with_a_64_kib_field_fails_the_connection(self):
        answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"X-Big: " + b"v" * 65536 + b"\r\n\r\n")
        peer = WsPeer(upgrade=answer)
        self.addCleanup(peer.close)
        client = harness.start_client([ENDPOINT, "--host", f"localhost:{peer.port}"])
        self.addCleanup(client.kill)
        peer.accept()
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(harness.log_messages(client.stderr), ["Failed to connect: websocket: bad handshake"])

    def test_ping_flood_while_the_service_reads_nothing(self):
        server = FastHttp(lambda request: Answer(200, b"m" * MIB))
        self.addCleanup(server.close)
        client, connection = self.open(server.port)
        with MemoryBound(self, client.pid, 128 * MIB):
            for number in range(50):
                connection.send_text(request_message(f"m{number}", path=f"/m/{number}"))
            time.sleep(1.0)
            # Up to 3 seconds of 125-byte pings, sent while nothing is read.
            connection.sock.settimeout(2.0)
            last, end = None, time.monotonic() + 3.0
            try:
                for batch in range(1000):
                    if time.monotonic() > end:
                        break
                    pings = [f"{batch:06d}-{i:04d}".encode().ljust(125, b".") for i in range(200)]
                    connection.send_raw(b"".join(encode_frame(PING, p) for p in pings))
                    last = pings[-1]
            except socket.timeout:
                pass   # the client stopped reading: that is backpressure too
            self.assertIsNotNone(last)
            self.assertIsNone(client.proc.poll())
        connection.sock.settimeout(None)
        stream = ReplyStream(connection)
        stream.read_until(lambda s: len(s.replies) == 50 and s.pongs and s.pongs[-1] == last, 60)
        self.assertEqual({r["body"] for r in stream.replies.values()}, {"m" * MIB})
        # One pong per ping at most, in order, the latest one answered.
        self.assertEqual(len(set(stream.pongs)), len(stream.pongs))
        self.assertEqual(stream.pongs, sorted(stream.pongs))
        self.end(client, connection)

    def test_pongs_go_out_promptly_while_the_service_reads_slowly(self):
        server = FastHttp(lambda request: Answer(200, b"s" * MIB))
        self.addCleanup(server.close)
        client, connection = self.open(server.port, receive_buffer=64 * 1024)
        for number in range(8):
            connection.send_text(request_message(f"slow{number}", path=f"/s/{number}"))
        received = bytearray()
        frames = []
        read_slowly(connection.sock, received, 160 * 1024, 1.0)
        connection.send_ping(b"while slow")
        sent = time.monotonic()
        while (True, PONG, b"while slow") not in frames:
            self.assertLess(time.monotonic() - sent, 5.0,
                            "no pong within 5 seconds at 160 KiB/s (it used to take 15-22 s)")
            read_slowly(connection.sock, received, 160 * 1024, 0.2)
            frames += take_frames(received)
        # The rest at full speed: all eight replies, whole.
        replies, parts = [], []
        deadline = time.monotonic() + 60
        while True:
            for fin, opcode, payload in frames:
                if opcode in (TEXT, 0):
                    parts.append(payload)
                    if fin:
                        replies.append(json.loads(b"".join(parts)))
                        parts = []
            if len(replies) == 8:
                break
            self.assertLess(time.monotonic(), deadline, f"{len(replies)} replies")
            connection.sock.settimeout(10)
            received += connection.sock.recv(1 << 20)
            frames = take_frames(received)
        self.assertEqual(sorted((r["requestId"], r["status"], r["body"]) for r in replies),
                         [(f"slow{n}", 200, "s" * MIB) for n in range(8)])
        self.assertIsNone(client.proc.poll())
        connection._buffer = received
        self.end(client, connection)

    def test_a_slow_or_pausing_service_keeps_the_tunnel_and_every_reply(self):
        # A pong the service can't take within a second is given up; the connection and
        # the replies in flight stay. (The client used to end the whole run.)
        # (name, replies, answer size, read rate in bytes a second, pauses in seconds)
        cases = [
            ("reads at 96 KB/s", 8, 256 * 1024, 96_000, []),
            ("pauses reading for 2 to 6 seconds", 20, MIB, None, [3, 6, 2]),
        ]
        for name, count, size, rate, pauses in cases:
            with self.subTest(name):
                server = FastHttp(lambda request, size=size: Answer(200, b"p" * size))
                self.addCleanup(server.close)
                client, connection = self.open(server.port, receive_buffer=64 * 1024)
                connection.read_rate, connection.ping_every = rate, 0.2
                stream = ReplyStream(connection)
                with MemoryBound(self, client.pid, 128 * MIB):
                    for number in range(count):
                        connection.send_text(request_message(f"p{number}", path=f"/p/{number}"))
                    for index, seconds in enumerate(pauses):
                        stream.read_until(lambda s, mark=index * count // len(pauses): len(s.replies) >= mark, 60)
                        connection.pause(seconds)
                    stream.read_until(lambda s: len(s.replies) == count, 120)
                self.assertEqual({(r["status"], r["body"]) for r in stream.replies.values()}, {(200, "p" * size)})
                self.assertIsNone(client.proc.poll())
                self.assertTrue(stream.pongs, "no pong at all")
                self.assertEqual(harness.log_messages(client.stderr), [])
                connection.ping_every = connection.read_rate = None
                self.end(client, connection)

    def test_a_service_that_takes_nothing_for_30_seconds_ends_the_run_with_a_clear_text(self):
        server = FastHttp(lambda request: Answer(200, b"d" * MIB))
        self.addCleanup(server.close)
        client, connection = self.open(server.port, receive_buffer=64 * 1024)
        connection.send_text(request_message("dead", path="/d"))
        # While it pings and reads nothing, the pongs are given up and the tunnel stays.
        connection.ping_every = 0.1
        connection.pause(5.0)
        self.assertIsNone(client.proc.poll(), client.stderr[-2000:])
        self.assertEqual(client.wait(45), 0, client.stderr[-2000:])
        self.assertEqual(harness.log_messages(client.stderr),
                         ["Read error: websocket: nothing could be written for 30 seconds; connection closed"])

    def test_replies_in_flight_stay_within_the_budget(self):
        # No request is taken from the tunnel without room for its reply in the budget
        # (64 MiB), whatever state the answers are in, and the 30-second limit of a local
        # exchange does not run while a reply waits for the tunnel. The bound is the
        # budget plus one reply and working memory; without the rule it was 1 to 3 GiB.
        # (name, requests, answer size, the service's read rate, whether it stops reading
        # while sending, the most requests that may reach the local server meanwhile)
        cases = [
            ("stops reading, keeps sending requests", 300, MIB, None, True, 80),
            ("a burst of 500 requests for 2 MiB answers", 500, 2 * MIB, None, False, None),
            # Past the budget's worth, a reply that waited for room used to time out.
            ("130 replies of 1 MiB read at 2 MB/s", 130, MIB, 2_000_000, False, None),
        ]
        for name, count, size, rate, stops, reaching in cases:
            with self.subTest(name):
                reached = []
                server = FastHttp(lambda request, size=size: reached.append(request.path) or Answer(200, b"r" * size))
                self.addCleanup(server.close)
                client, connection = self.open(server.port)
                stream = ReplyStream(connection)
                with MemoryBound(self, client.pid, 192 * MIB):
                    messages = [encode_frame(TEXT, request_message(f"r{n}", path=f"/r/{n}")) for n in range(count)]
                    if stops:
                        for message in messages:
                            connection.send_raw(message)
                            time.sleep(0.01)
                        time.sleep(2.0)
                        self.assertLessEqual(len(reached), reaching)
                    else:
                        connection.send_raw(b"".join(messages))
                    connection.read_rate = rate
                    stream.read_until(lambda s: len(s.replies) == count, 180)
                wrong = [(i, r["status"], r["body"][:100]) for i, r in stream.replies.items()
                         if (r["status"], r["body"]) != (200, "r" * size)]
                self.assertEqual(wrong[:5], [], f"{len(wrong)} of {count} wrong")
                self.assertIsNone(client.proc.poll())
                connection.read_rate = None
                self.end(client, connection)

    def test_burst_beyond_the_descriptor_limit_waits_for_descriptors(self):
        server = FastHttp(lambda request: Answer(200, request.target.encode(), delay=0.5))
        self.addCleanup(server.close)
        client, connection = self.open(server.port, argv_prefix=["prlimit", "--nofile=64:64", "--"])
        if sanitized(client.pid):
            # UBSan probes memory through a pipe of its own: with no descriptor left it
            # reports errors that are not there.
            self.skipTest("sanitizer checks need descriptors of their own")
        count = 300
        connection.send_raw(b"".join(encode_frame(TEXT, request_message(f"d{n}", path=f"/d/{n}"))
                                     for n in range(count)))
        stream = ReplyStream(connection)
        stream.read_until(lambda s: len(s.replies) == count, 60)
        wrong = [(i, r["status"], r["body"][:100]) for i, r in stream.replies.items()
                 if (r["status"], r["body"]) != (200, f"/d/{i[1:]}")]
        self.assertEqual(wrong[:5], [], f"{len(wrong)} of {count} wrong")
        self.end(client, connection)


if __name__ == "__main__":
    unittest.main()
