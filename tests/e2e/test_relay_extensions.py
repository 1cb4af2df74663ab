"""Byte for byte through the relay and the real client: binary bodies both ways, repeated
fields, and redirects that reach the caller as the local server sent them. Each answer is
compared with what the same request gets from the local server directly. A stand-in client
that ignores the relay's announcement shows the plain message format kept.
"""
import gzip
import hashlib
import json
import os
import struct
import threading
import unittest
import zlib
from http.server import BaseHTTPRequestHandler

from peers.threaded_http import ThreadedHttpServer
from e2e.harness import CLIENT_BIN, RELAY_BIN
from e2e.test_relay import TunnelPeer, call_in_order, start_relay, start_tunnel_client, stop, stop_relay

MiB = 1 << 20


def png_bytes():
    """A real 2x2 PNG image: its signature, chunks and deflated rows are binary."""
    def chunk(kind, data):
        return struct.pack("!I", len(data)) + kind + data + struct.pack("!I", zlib.crc32(kind + data))
    rows = b"\x00\xff\x00\x00\x00\xff\x00" + b"\x00\x00\x00\xff\xff\xff\xff"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack("!IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def invalid_in_window():
    """A 4-byte character with one byte made invalid at each position of its window."""
    cases = []
    for at in range(4):
        window = bytearray("€😀".encode())[2:6]  # the last byte of € and three of 😀
        window[at] = 0xFF
        cases.append((f"invalid UTF-8 at {at}", b"text " + bytes(window) + b" more"))
    return cases


BODIES = [
    ("all 256 byte values", bytes(range(256)) * 4),
    ("a PNG image", png_bytes()),
    ("gzip bytes", gzip.compress(b"webhook payload " * 500)),
    *invalid_in_window(),
    ("empty", b""),
    ("UTF-8 text", "Grüße ✓ \u2028 \"quoted\" <tag>".encode()),
    ("64 MiB random", os.urandom(64 * MiB)),
]


class LocalHandler(BaseHTTPRequestHandler):
    """The local server: /echo answers with the body it got, /cookies sets three cookies
    and reports the Cookie lines it got, /login redirects with a cookie, /empty is 204,
    /cached is 304 to a matching If-None-Match."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def do_HEAD(self):
        self._serve(head=True)

    def _serve(self, head=False):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.received.append((self.path, hashlib.sha256(body).hexdigest(), self.headers.get_all("Cookie")))
        fields, status, answer = [], 200, b""
        if self.path == "/echo":
            fields, answer = [("Content-Type", "application/octet-stream")], body
        elif self.path == "/cookies":
            fields = [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2; Path=/"), ("Set-Cookie", "c=3; HttpOnly")]
            answer = json.dumps(self.headers.get_all("Cookie") or []).encode()
        elif self.path == "/login":
            status, fields = 302, [("Location", "/home"), ("Set-Cookie", "session=s1; HttpOnly")]
        elif self.path == "/home":
            answer = b"home"
        elif self.path == "/empty":
            status = 204
        elif self.path == "/cached":
            status = 304 if self.headers.get("If-None-Match") == '"v1"' else 200
            fields, answer = [("ETag", '"v1"')], b"" if status == 304 else b"fresh"
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        if not head and status not in (204, 304):
            self.wfile.write(answer)

    def log_message(self, *args):
        pass


def exchange(port, method, target, body=None, fields=()):
    """(status, the answer's field list, body) of one request with its fields in order."""
    return call_in_order(port, method, target, body, fields, timeout=120)[:3]


def values(fields, name):
    return [value for field, value in fields if field.lower() == name.lower()]


@unittest.skipUnless(CLIENT_BIN and RELAY_BIN, "needs QUORVANE_BIN and QUORVANE_RELAY_BIN")
class ThroughRelayAndClientTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.local = ThreadedHttpServer(LocalHandler)
        cls.local.server.received = []
        cls.relay, cls.port = start_relay()
        cls.client = start_tunnel_client("bytes", cls.port, cls.local.port)

    @classmethod
    def tearDownClass(cls):
        stop(cls.client)
        stop_relay(cls.relay)
        cls.local.close()

    def through(self, method, target, body=None, fields=()):
        return exchange(self.relay.ingest_port, method, "/bytes" + target, body, fields)

    def direct(self, method, target, body=None, fields=()):
        return exchange(self.local.port, method, target, body, fields)

    def test_bodies_arrive_byte_for_byte_both_ways(self):
        for name, body in BODIES:
            for method in ("POST", "PUT"):
                with self.subTest(body=name, method=method):
                    status, fields, answer = self.through(method, "/echo", body)
                    self.assertEqual(status, 200)
                    sent = hashlib.sha256(body).hexdigest()
                    self.assertEqual(self.local.server.received[-1][1], sent, "what the local server got")
                    self.assertEqual(hashlib.sha256(answer).hexdigest(), sent, "what the caller got")
                    self.assertEqual(values(fields, "Content-Length"), [str(len(body))])

    def test_repeated_fields_reach_both_sides_in_order(self):
        cookies = [("Cookie", "a=1"), ("Cookie", "b=2")]
        through = self.through("GET", "/cookies", fields=cookies)
        direct = self.direct("GET", "/cookies", fields=cookies)
        for status, fields, body in (through, direct):
            self.assertEqual(status, 200)
            self.assertEqual(values(fields, "Set-Cookie"), ["a=1", "b=2; Path=/", "c=3; HttpOnly"])
            self.assertEqual(json.loads(body), ["a=1", "b=2"])

    def test_answers_without_following_or_a_body(self):
        cases = [
            # a login's redirect reaches the caller with its cookie, as it does directly
            ("POST", "/login", b"user=u&password=p", ()),
            ("HEAD", "/echo", None, ()),
            ("GET", "/empty", None, ()),
            ("GET", "/cached", None, [("If-None-Match", '"v1"')]),
        ]
        for method, target, body, fields in cases:
            with self.subTest(method=method, target=target):
                status, answer_fields, answer = self.through(method, target, body, fields)
                direct_status, direct_fields, direct_answer = self.direct(method, target, body, fields)
                self.assertEqual((status, answer), (direct_status, direct_answer))
                for name in ("Location", "Set-Cookie", "ETag"):
                    self.assertEqual(values(answer_fields, name), values(direct_fields, name), name)
        status, fields, _ = self.through("POST", "/login", b"user=u")
        self.assertEqual((status, values(fields, "Location"), values(fields, "Set-Cookie")),
                         (302, ["/home"], ["session=s1; HttpOnly"]))

    def test_the_inspector_names_the_extensions_in_use(self):
        self.through("POST", "/echo", b"\xff")
        listing = json.loads(exchange(self.port, "GET", "/_relay/api/bytes/exchanges")[2])
        number = listing["exchanges"][0]["id"]
        full = json.loads(exchange(self.port, "GET", f"/_relay/api/bytes/exchanges/{number}")[2])
        self.assertEqual(full["extensions"], ["binary-bodies", "field-lists", "manual-redirects"])
        self.assertEqual(full["request"]["body"]["encoding"], "base64")
        self.assertEqual(exchange(self.port, "GET", f"/_relay/api/bytes/exchanges/{number}/response.body")[2],
                         b"\xff")


@unittest.skipUnless(CLIENT_BIN and RELAY_BIN, "needs QUORVANE_BIN and QUORVANE_RELAY_BIN")
class FollowingRelayTest(unittest.TestCase):
    """--redirects follow: the relay does not ask, and the client follows as it always has."""

    def test_redirects_are_followed(self):
        local = ThreadedHttpServer(LocalHandler)
        local.server.received = []
        self.addCleanup(local.close)
        relay, port = start_relay("--redirects", "follow")
        self.addCleanup(stop_relay, relay)
        client = start_tunnel_client("follow", port, local.port)
        self.addCleanup(stop, client)
        status, _, body = exchange(relay.ingest_port, "POST", "/follow/login", b"user=u")
        self.assertEqual((status, body), (200, b"home"))


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class MessageFormatTest(unittest.TestCase):
    """What a client gets before and after it accepts the relay's extensions."""

    def setUp(self):
        self.relay, self.port = start_relay()
        self.addCleanup(stop_relay, self.relay)
        self.peer = TunnelPeer(self.port, "fmt")
        self.addCleanup(self.peer.close)

    def request_message(self, body):
        """The message of a POST with two Cookie lines and `body`, answered."""
        answer = {}

        def call():
            answer["reply"] = exchange(self.relay.ingest_port, "POST", "/fmt/x", body,
                                       [("Cookie", "a=1"), ("Cookie", "b=2")])
        thread = threading.Thread(target=call, daemon=True)
        thread.start()
        message = self.peer.receive_json()
        self.peer.answer(message, 200, {}, "ok")
        thread.join(30)
        self.assertEqual(answer["reply"][0], 200)
        return message

    def test_the_upgrade_announces_and_the_plain_format_stays_until_accepted(self):
        self.assertEqual(self.peer.headers["quorvane-tunnel-extensions"],
                         "binary-bodies, field-lists, manual-redirects")
        plain = self.request_message(b"\xff\x00")
        self.assertEqual(plain["body"], "\ufffd\x00")
        self.assertEqual(plain["headers"]["Cookie"], "a=1")
        for member in ("bodyBase64", "headerLists", "redirects"):
            self.assertNotIn(member, plain)

        self.peer.send_json({"type": "extensions", "accepted": ["binary-bodies", "field-lists", "manual-redirects"]})
        self.assertTrue(self.relay.wait_for_output(b"client uses the extensions binary-bodies, field-lists, "
                                                   b"manual-redirects", timeout=10, stream="stderr"))
        extended = self.request_message(b"\xff\x00")
        self.assertEqual((extended["bodyBase64"], extended["redirects"]), ("/wA=", "manual"))
        self.assertNotIn("body", extended)
        self.assertEqual(extended["headers"]["Cookie"], "a=1")
        self.assertEqual(extended["headerLists"], {"Cookie": ["a=1", "b=2"]})
        self.assertEqual(self.request_message(b"{}")["body"], "{}")


if __name__ == "__main__":
    unittest.main()
