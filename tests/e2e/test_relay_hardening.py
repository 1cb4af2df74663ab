"""End-to-end tests of quorvane-relay against hostile callers and hostile tunnel clients, its
memory bounds, and the fidelity of what it passes on.

Each table names the input, and the relay must answer it and go on serving. Memory bounds
are read from /proc/<pid>/status and stated generously: they catch memory that follows
what a peer announces or leaves behind, not small growth.
"""
import gzip
import json
import os
import select
import socket
import struct
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler

from peers.threaded_http import ThreadedHttpServer
from e2e.harness import CLIENT_BIN, RELAY_BIN, assert_grown_below, measures_memory, relay_log_messages
from e2e.test_relay import (TEXT, Background, TunnelPeer, call, start_relay, start_tunnel_client, stop,
                            stop_relay)

MiB = 1024 * 1024


def memory_kib(pid, field="VmRSS"):
    """A field of /proc/<pid>/status in KiB: VmRSS (resident now), VmHWM (resident at
    its peak) or VmSize (address space)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def start_measured_relay(*args):
    """A relay whose memory a test measures. In a sanitizer build freed memory goes back
    at once rather than into the quarantine that catches use after free."""
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0"]))
    return start_relay(*args, env={"ASAN_OPTIONS": options})


def exchange(port, raw, timeout=10):
    """Sends raw bytes and reads until the relay closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def reconnects(port, endpoint_id):
    peer = TunnelPeer(port, endpoint_id)
    peer.close()
    return peer.status == 101


def connected_peer(test, port, endpoint_id):
    peer = TunnelPeer(port, endpoint_id)
    test.addCleanup(peer.close)
    test.assertEqual(peer.status, 101)
    return peer


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class HostileCallerTest(unittest.TestCase):
    """Requests that must be refused on their own connection, with nothing reaching the
    tunnel and nothing else disturbed."""

    def setUp(self):
        self.relay, self.port = start_relay("--reply-timeout", "5")
        self.ingest = self.relay.ingest_port
        self.addCleanup(stop_relay, self.relay)
        self.peer = connected_peer(self, self.port, "hooks")

    def assert_still_serving(self):
        """The relay is alive, and the next request is the first message the client gets."""
        caller = Background(self.ingest, "GET", "/hooks/after")
        message = self.peer.receive_json()
        self.assertEqual(message["path"], "/after")
        self.peer.answer(message, 200, {}, "fine")
        self.assertEqual(caller.get()[0], 200)
        self.assertIsNone(self.relay.proc.poll())

    def test_refused_requests(self):
        owner, ingest = self.port, self.ingest
        long_value = b"v" * (64 * 1024)
        smuggled = b"0\r\n\r\nGET /hooks/SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            # (what, listener, raw request, status)
            ("64 KiB field value on a forward path", ingest,
             b"GET /hooks/x HTTP/1.1\r\nHost: x\r\nX-Long: " + long_value + b"\r\n\r\n", 431),
            ("100 KiB field value on the index", owner,
             b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"v" * (100 * 1024) + b"\r\n\r\n", 431),
            ("70 KiB field name on the tunnel path", owner,
             b"GET /tunnel/t HTTP/1.1\r\nHost: x\r\n" + b"N" * (70 * 1024) + b": 1\r\n\r\n", 431),
            ("64 KiB target", ingest, b"GET /hooks/" + b"p" * (64 * 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
            ("Content-Length over the body limit", ingest,
             b"POST /hooks/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\nabc", 413),
            ("70 KiB trailer field", ingest,
             b"POST /hooks/t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
             b"X-Trailer: " + b"t" * (70 * 1024) + b"\r\n\r\n", 431),
            ("100 KiB chunk extension", ingest,
             b"POST /hooks/t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + b"e" * (100 * 1024)
             + b"\r\nhello\r\n0\r\n\r\n", 431),
        ]
        for coding, status in (("gzip", 400), ("chunked, gzip", 400), ("xchunked", 400), ("identity", 400),
                               ("chunked, chunked", 400), ("gzip, chunked", 501)):
            cases.append((f"Transfer-Encoding: {coding}", ingest,
                          b"POST /hooks/te HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding.encode() +
                          b"\r\nContent-Type: text/plain\r\n\r\n" + smuggled, status))
        cases += [
            ("Transfer-Encoding in two fields, gzip last", ingest,
             b"POST /hooks/te HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
             + smuggled, 400),
            ("Transfer-Encoding in an HTTP/1.0 request", ingest,
             b"POST /hooks/te HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400),
            ("no Host in HTTP/1.1", ingest, b"GET /hooks/h HTTP/1.1\r\n\r\n", 400),
            ("two Host fields", ingest, b"GET /hooks/h HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("invalid Host value", ingest, b"GET /hooks/h HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400),
        ]
        for what, port, raw, status in cases:
            with self.subTest(what):
                answer = exchange(port, raw)
                self.assertEqual(status_of(answer), status, answer[:200])
                self.assertIn(b"Connection: close", answer)
                self.assertIn(b'{"error":', answer)
                self.assert_still_serving()

    def forward_raw(self, raw, status=204):
        """Sends one raw request on its own connection; returns the message the client
        got and everything the caller read until the relay closed the connection."""
        answer = {}
        caller = threading.Thread(target=lambda: answer.setdefault("raw", exchange(self.ingest, raw)))
        caller.start()
        message = self.peer.receive_json()
        self.peer.answer(message, status)
        caller.join(10)
        return message, answer.get("raw", b"")

    def test_http_1_0_without_host_is_served(self):
        _, answer = self.forward_raw(b"GET /hooks/old HTTP/1.0\r\n\r\n", 200)
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer)

    def test_fields_named_in_connection_and_accept_encoding_stay_behind(self):
        message, _ = self.forward_raw(
            b"GET /hooks/c HTTP/1.1\r\nHost: x\r\nConnection: close, X-Hop, x-other\r\nX-Hop: 1\r\n"
            b"X-Other: 2\r\nX-Kept: 3\r\nAccept-Encoding: gzip, deflate, br\r\nKeep-Alive: 5\r\n\r\n")
        names = {name.lower() for name in message["headers"]}
        self.assertIn("x-kept", names)
        for gone in ("x-hop", "x-other", "connection", "keep-alive", "accept-encoding"):
            self.assertNotIn(gone, names)

    def test_trailer_fields_are_not_merged_into_the_request(self):
        # A trailer field that repeats a head field's name (Host) must not take the place
        # of another head field (Connection: close, whose loss kept the connection open).
        message, answer = self.forward_raw(
            b"POST /hooks/tr HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
            b"X-Kept: 1\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: 1\r\nHost: evil\r\nX-Kept: 2\r\n\r\n")
        self.assertEqual(message["body"], "hello")
        self.assertEqual((message["headers"]["Host"], message["headers"]["X-Kept"]), ("x", "1"))
        self.assertNotIn("X-Trailer", message["headers"])
        self.assertIn(b"Connection: close", answer)

    def test_an_announced_body_is_not_reserved(self):
        # Each caller announces 1 GiB and sends 3 bytes; the relay grows with what arrives.
        before = memory_kib(self.relay.pid, "VmSize")
        sockets = []
        try:
            for _ in range(8):
                s = socket.create_connection(("127.0.0.1", self.ingest), timeout=10)
                sockets.append(s)
                s.sendall(b"POST /hooks/big HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\nabc")
            time.sleep(1)
            grown = memory_kib(self.relay.pid, "VmSize") - before
            self.assertLess(grown, 256 * 1024, "address space grew by the announced sizes")
        finally:
            for s in sockets:
                s.close()
        self.assert_still_serving()


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class HostileClientTest(unittest.TestCase):
    """Tunnel clients that send what no honest client would, or stop reading."""

    def test_control_bytes_from_a_client_are_escaped_in_the_log(self):
        relay, port = start_relay("--reply-timeout", "5")
        self.addCleanup(stop_relay, relay)
        peer = connected_peer(self, port, "inject")
        forged = "\n2024/01/01 00:00:00 forged line\x1b[2J\x1b]0;title\x07\u009b31m"
        caller = Background(relay.ingest_port, "GET", "/inject/a")
        message = peer.receive_json()
        for bad in ({"type": forged},
                    {"type": "response", "requestId": forged, "status": 200, "headers": {}, "body": ""},
                    {"type": "response", "requestId": message["requestId"], "status": 200,
                     "headers": {forged: 1}}):
            peer.send_json(bad)
        self.assertEqual(caller.get()[0], 502)
        reason = "bye\nforged\x1b[0m".encode()
        peer.send_frame(0x8, struct.pack("!H", 1000) + reason)
        peer.close()
        self.assertTrue(relay.wait_for_output(b"disconnected", timeout=10, stream="stderr"))
        stop_relay(relay)
        err = relay.stderr
        for raw in (b"\x1b", b"\x07", b"\xc2\x9b"):
            self.assertNotIn(raw, err)
        # Every line is one of the relay's own, timestamped; the forged one is inside another.
        messages = relay_log_messages(err)
        self.assertFalse([m for m in messages if m.startswith("forged")])
        self.assertIn("\\x0a2024/01/01 00:00:00 forged line\\x1b[2J", "\n".join(messages))

    def test_endpoint_ids_are_percent_encoded_in_links(self):
        relay, port = start_relay()
        self.addCleanup(stop_relay, relay)
        for endpoint_id, href in (("\\evil.example", "/%5Cevil.example"), ("a%2Fb", "/a%2Fb"),
                                  ("x\"onmouseover=1", "/x%22onmouseover=1")):
            with self.subTest(endpoint_id):
                connected_peer(self, port, endpoint_id)
                page = call(port, "GET", "/")[2].decode()
                self.assertIn(f'<a href="{href.replace(chr(34), "&quot;")}">', page)
                self.assertNotIn('href="/\\', page)

    @measures_memory
    def test_a_client_that_does_not_read(self):
        # Requests whose callers gave up leave the queue; the one stuck in the socket goes
        # with the client, which is disconnected when it takes nothing for the stall timeout.
        # The inspector's history keeps bodies by its own bound; a small one keeps it out of the way here.
        relay, port = start_measured_relay("--reply-timeout", "1", "--stall-timeout", "4", "--queue-limit", "96",
                                           "--history-per-endpoint", "1024")
        self.addCleanup(stop_relay, relay)
        started = memory_kib(relay.pid, "VmRSS")
        peer = connected_peer(self, port, "deaf")
        peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        body = b"a" * (20 * MiB)
        callers = [Background(relay.ingest_port, "POST", f"/deaf/{n}", body=body) for n in range(6)]
        statuses = [c.get()[0] for c in callers]
        # One message is being written and four fit in the queue; the caller after them
        # is told at once.
        self.assertEqual(set(statuses), {503, 504}, statuses)
        self.assertGreaterEqual(statuses.count(504), 4, statuses)
        # The message being written (20 MiB) stays until the client goes; 5 more were held before.
        grown = memory_kib(relay.pid, "VmRSS") - started
        assert_grown_below(self, grown, 48 * 1024, "requests of callers that gave up are still held")
        self.assertTrue(wait_for(lambda: b"took no data" in relay.stderr, timeout=15), relay.stderr[-2000:])
        self.assertTrue(wait_for(lambda: b"deaf client 127.0.0.1" in relay.stderr and b"disconnected" in relay.stderr))
        # The endpoint is free for a client that reads.
        self.assertTrue(wait_for(lambda: reconnects(port, "deaf"), timeout=10))

    def test_an_oversized_message_is_skipped_and_only_its_caller_gets_502(self):
        relay, port = start_relay("--reply-timeout", "20", "--message-limit", "4")
        self.addCleanup(stop_relay, relay)
        peer = connected_peer(self, port, "big")
        for frames in (1, 5):
            with self.subTest(frames=frames):
                big_caller = Background(relay.ingest_port, "GET", "/big/large")
                big = peer.receive_json()
                other_caller = Background(relay.ingest_port, "GET", "/big/other")
                other = peer.receive_json()
                payload = json.dumps({"type": "response", "requestId": big["requestId"], "status": 200,
                                      "headers": {}, "body": "\x01" * (1 * MiB)}).encode()  # 6 MiB escaped
                step = len(payload) // frames + 1
                pieces = [payload[i:i + step] for i in range(0, len(payload), step)]
                for n, piece in enumerate(pieces):
                    opcode = TEXT if n == 0 else 0
                    fin = 0x80 if n == len(pieces) - 1 else 0
                    mask = b"\x00\x00\x00\x00"
                    header = struct.pack("!BBQ", fin | opcode, 0x80 | 127, len(piece)) + mask
                    peer.sock.sendall(header + piece)
                status, _, body = big_caller.get()
                self.assertEqual(status, 502)
                self.assertIn("larger than the message limit of 4 MiB", json.loads(body)["error"])
                peer.answer(other, 200, {}, "small")
                self.assertEqual(other_caller.get()[:3:2], (200, b"small"))

    def test_announced_frame_sizes_are_not_reserved(self):
        relay, port = start_relay()
        self.addCleanup(stop_relay, relay)
        before = memory_kib(relay.pid, "VmSize")
        for n in range(8):
            peer = connected_peer(self, port, f"frame{n}")
            header = struct.pack("!BBQ", 0x80 | TEXT, 0x80 | 127, 1 << 30) + b"\x00\x00\x00\x00"
            peer.sock.sendall(header + b'{"type":"resp')
        time.sleep(1)
        grown = memory_kib(relay.pid, "VmSize") - before
        self.assertLess(grown, 256 * 1024, "address space grew by the announced frame sizes")
        self.assertEqual(call(port, "GET", "/")[0], 200)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class MemoryBoundsTest(unittest.TestCase):

    @measures_memory
    def test_bodies_in_flight_stay_within_the_memory_limit(self):
        relay, port = start_measured_relay("--reply-timeout", "30", "--memory-limit", "128")
        self.addCleanup(stop_relay, relay)
        started = memory_kib(relay.pid, "VmRSS")
        peer = connected_peer(self, port, "lt")
        # 24 MiB of "<" are 144 MiB of JSON: the message goes out a frame at a time.
        alone = Background(relay.ingest_port, "POST", "/lt/alone", body=b"<" * (24 * MiB), timeout=60)
        message = peer.receive_json()
        self.assertEqual(len(message["body"]), 24 * MiB)
        peer.answer(message, 200, {}, "ok")
        self.assertEqual(alone.get()[0], 200)
        peak = memory_kib(relay.pid, "VmHWM") - started
        assert_grown_below(self, peak, 100 * 1024, f"peak growth {peak} KiB for a 24 MiB body")
        # Four at once, 40 MiB each: not all of them fit in the limit.
        callers = [Background(relay.ingest_port, "POST", f"/lt/{n}", body=b"<" * (40 * MiB), timeout=60)
                   for n in range(4)]
        answered = 0
        deadline = time.monotonic() + 60
        while any(c.thread.is_alive() for c in callers) and time.monotonic() < deadline:
            # Waiting is bounded for the start of a message only: a read that timed out in
            # the middle of one would lose the frames read so far.
            if not peer.pending and not select.select([peer.sock], [], [], 1)[0]:
                continue
            message = peer.receive_json()
            peer.answer(message, 200, {}, "ok")
            answered += 1
        statuses = [c.get()[0] for c in callers]
        self.assertGreaterEqual(statuses.count(200), 1, (statuses, answered))
        self.assertEqual(statuses.count(200) + statuses.count(503), 4, statuses)
        # The bodies in flight stay within the limit; the endpoint's history keeps up to
        # 64 MiB of them besides.
        peak = memory_kib(relay.pid, "VmHWM") - started
        assert_grown_below(self, peak, 280 * 1024, f"peak growth {peak} KiB for a 128 MiB limit")

    def test_a_refused_body_gives_back_its_share_while_the_rest_is_drained(self):
        # A caller refused at the memory limit is drained for a while before its connection
        # closes; what it sent must not hold the limit meanwhile, or the next caller is
        # refused for it too.
        relay, port = start_relay("--memory-limit", "16")
        self.addCleanup(stop_relay, relay)
        peer = connected_peer(self, port, "dr")
        hog = socket.create_connection(("127.0.0.1", relay.ingest_port), timeout=10)
        self.addCleanup(hog.close)
        hog.sendall(b"POST /dr/hog HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (64 * MiB))
        hog.sendall(b"a" * (20 * MiB))  # then it stays open, sending nothing
        self.assertEqual(status_of(hog.recv(65536)), 503)
        caller = Background(relay.ingest_port, "POST", "/dr/next", body=b"b" * (12 * MiB))
        message = peer.receive_json()
        self.assertEqual(len(message["body"]), 12 * MiB)
        peer.answer(message, 200, {}, "ok")
        self.assertEqual(caller.get()[:3:2], (200, b"ok"))

    @measures_memory
    def test_history_is_bounded_in_bytes(self):
        relay, port = start_measured_relay("--history-total", "2", "--history-per-endpoint", "256")
        self.addCleanup(stop_relay, relay)
        started = memory_kib(relay.pid, "VmRSS")
        path = "/p" + "x" * (60 * 1024)
        for batch in range(20):
            with socket.create_connection(("127.0.0.1", relay.ingest_port), timeout=30) as s:
                for n in range(100):
                    s.sendall(f"GET /e{batch * 10 + n % 10}{path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                received = b""
                while received.count(b"HTTP/1.1 502") < 100:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    received += chunk
                self.assertEqual(received.count(b"HTTP/1.1 502"), 100)
        grown = memory_kib(relay.pid, "VmRSS") - started
        assert_grown_below(self, grown, 40 * 1024, "2,000 requests with 60 KiB paths (120 MiB) all kept")
        # Paths are kept whole (a replay sends them again); the bytes bound the count.
        listing = json.loads(call(port, "GET", "/_relay/api/e199/exchanges")[2])
        self.assertTrue(listing["exchanges"])
        self.assertLessEqual(len(listing["exchanges"]), 4)
        self.assertEqual(listing["exchanges"][0]["path"], path)

    def test_slow_request_heads_time_out_and_their_memory_is_capped(self):
        relay, port = start_relay("--header-timeout", "1", "--header-memory", "1")
        self.addCleanup(stop_relay, relay)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as slow:
            slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            started = time.monotonic()
            self.assertEqual(slow.recv(100), b"")
            self.assertLess(time.monotonic() - started, 8)
        sockets, refused = [], 0
        try:
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                sockets.append(s)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * (60 * 1024))
            # Each connection ends one way or the other: refused at once with 503, or
            # admitted and closed by the header timeout. A slow build takes longer to
            # get there, so each is waited for, within one bound for all.
            deadline = time.monotonic() + 30
            for s in sockets:
                s.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    refused += s.recv(100).startswith(b"HTTP/1.1 503")
                except (socket.timeout, ConnectionResetError):
                    pass
        finally:
            for s in sockets:
                s.close()
        # 1 MiB holds about 17 heads of 60 KiB; the rest are refused.
        self.assertGreaterEqual(refused, 15)
        self.assertEqual(call(port, "GET", "/")[0], 200)

    def test_out_of_descriptors_backs_off_and_makes_room(self):
        relay, port = start_relay(launcher=["prlimit", "--nofile=64:64"])
        self.addCleanup(stop_relay, relay)
        # A sanitizer build checks the type of an object behind a virtual call the first
        # time it meets it, with a pipe: one answer while descriptors remain, so that the
        # check does not fail for want of one.
        self.assertEqual(call(port, "GET", "/", timeout=10)[0], 200)
        idle = []
        try:
            for _ in range(100):
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            started = time.monotonic()
            self.assertEqual(call(port, "GET", "/", timeout=10)[0], 200)
            time.sleep(2)
            elapsed = time.monotonic() - started
        finally:
            for s in idle:
                s.close()
        reports = [m for m in log_messages_of(relay) if m.startswith("accept:")]
        self.assertGreaterEqual(len(reports), 1)
        self.assertLessEqual(len(reports), elapsed + 2)


def log_messages_of(process):
    return relay_log_messages(process.stderr)


class FidelityHandler(BaseHTTPRequestHandler):
    """/target answers the request target it got, /gzip a text gzip-compressed when the
    request accepts gzip, /status/N answers with status N."""
    protocol_version = "HTTP/1.1"
    text = "fidelity ✓ " * 200

    def do_GET(self):
        headers = {}
        if self.path.startswith("/target"):
            data = json.dumps({"target": self.path,
                               "accept-encoding": self.headers.get("Accept-Encoding")}).encode()
            status = 200
        elif self.path.startswith("/gzip"):
            data = self.text.encode()
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                data = gzip.compress(data)
                headers["Content-Encoding"] = "gzip"
            status = 200
        else:
            status = int(self.path.rsplit("/", 1)[1])
            data = b"status"
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class FidelityTest(unittest.TestCase):
    """What the caller sent is what the local server gets, and its answer arrives intact."""

    @classmethod
    def setUpClass(cls):
        cls.local = ThreadedHttpServer(FidelityHandler)
        cls.relay, cls.port = start_relay()
        cls.ingest = cls.relay.ingest_port
        cls.client = start_tunnel_client("fi", cls.port, cls.local.port)

    @classmethod
    def tearDownClass(cls):
        stop(cls.client)
        stop_relay(cls.relay)
        cls.local.close()

    def test_query_bytes_reach_the_local_server_as_written(self):
        for query in ("bad=%FF&c=x%26y&f=100%25", "a=b+c&d=%2B", "e=%E2%9C%93&flag", "q=a%3Db%20c"):
            with self.subTest(query=query):
                status, _, body = call(self.ingest, "GET", f"/fi/target?{query}")
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["target"], f"/target?{query}".replace("&flag", "&flag="))

    def test_the_callers_accept_encoding_stays_behind(self):
        status, headers, body = call(self.ingest, "GET", "/fi/target",
                                     headers={"Accept-Encoding": "gzip, deflate, br"})
        self.assertEqual(status, 200)
        self.assertNotEqual(json.loads(body)["accept-encoding"], "gzip, deflate, br")
        status, headers, body = call(self.ingest, "GET", "/fi/gzip", headers={"Accept-Encoding": "gzip, deflate, br"})
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), FidelityHandler.text)
        self.assertNotIn("gzip", headers.get("Content-Encoding", ""))

    def test_status_lines(self):
        for status, line, error in ((200, b"HTTP/1.1 200 OK\r\n", False), (299, b"HTTP/1.1 299 Success\r\n", False),
                                    (404, b"HTTP/1.1 404 Not Found\r\n", False),
                                    (477, b"HTTP/1.1 477 Client Error\r\n", False), (600, b"HTTP/1.1 502 Bad Gateway\r\n", True),
                                    (999, b"HTTP/1.1 502 Bad Gateway\r\n", True)):
            with self.subTest(status=status):
                answer = exchange(self.ingest, f"GET /fi/status/{status} HTTP/1.1\r\nHost: x\r\n"
                                               "Connection: close\r\n\r\n".encode())
                self.assertTrue(answer.startswith(line), answer[:100])
                if error:
                    # The client refuses the local server's status itself and says so.
                    self.assertIn(f': malformed HTTP response: status {status}"'.encode(), answer)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class ResponseFidelityTest(unittest.TestCase):
    """Responses a client sends that cannot go to the caller as they are."""

    def test_unsendable_responses_give_502(self):
        relay, port = start_relay("--reply-timeout", "5")
        self.addCleanup(stop_relay, relay)
        peer = connected_peer(self, port, "rs")
        cases = [
            # (what, the client's status, its header fields, the caller's status, the error)
            ("64 KiB field value", 200, {"X-Long": "v" * (64 * 1024)}, 502, "bad response from the client"),
            ("70 KiB field name", 200, {"N" * (70 * 1024): "1"}, 502, "bad response from the client"),
            ("fields of 80 KiB together", 200, {f"X-{n}": "v" * 1024 for n in range(80)}, 502,
             "bad response from the client"),
            ("fields of 32 KiB together", 200, {f"X-{n}": "v" * 1024 for n in range(32)}, 200, None),
            ("status 600", 600, {}, 502, "malformed response from the client: status 600 cannot end an HTTP exchange"),
            ("status 99", 99, {}, 502, "malformed response from the client: status 99 cannot end an HTTP exchange"),
        ]
        for what, answer_status, headers, status, error in cases:
            with self.subTest(what):
                caller = Background(relay.ingest_port, "GET", "/rs/x")
                peer.answer(peer.receive_json(), answer_status, headers, "body")
                got, _, body = caller.get()
                self.assertEqual(got, status)
                if error:
                    self.assertIn(error, json.loads(body)["error"])
        # Fields the response's Connection field names stay behind too.
        caller = Background(relay.ingest_port, "GET", "/rs/c")
        peer.answer(peer.receive_json(), 200, {"Connection": "X-Hop", "X-Hop": "1", "X-Kept": "2"}, "")
        _, headers, _ = caller.get()
        self.assertNotIn("X-Hop", headers)
        self.assertEqual(headers["X-Kept"], "2")


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class EndpointListingTest(unittest.TestCase):

    def test_ids_are_listed_unless_turned_off(self):
        # Listening elsewhere than on loopback turns the list off by default; tests bind to
        # loopback only, so they show the setting that decides it.
        for flags, listed in (((), True), (("--list-endpoints", "no"), False), (("--list-endpoints", "yes"), True)):
            with self.subTest(flags=flags):
                relay, port = start_relay(*flags)
                try:
                    peer = TunnelPeer(port, "secret-id")
                    page = call(port, "GET", "/")[2].decode()
                    peer.close()
                    self.assertEqual("secret-id" in page, listed)
                finally:
                    stop_relay(relay)


if __name__ == "__main__":
    unittest.main()
