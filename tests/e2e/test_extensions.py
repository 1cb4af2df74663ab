"""The negotiated extensions of the tunnel messages, end to end with the real binary: a peer
that announces binary-bodies, field-lists and manual-redirects in its upgrade answer gets
bodies byte for byte both ways, every value of a repeated field, and redirects passed on when
a request asks; a peer that announces nothing (or something the client can't read) gets
exactly the messages and behaviour of the plain format, whatever the requests carry."""
import base64
import hashlib
import json
import unittest

from e2e import harness
from e2e.test_forwarder import USER_AGENT, log_messages
from peers.local_http import LocalHttp, head_only, response
from peers.ws_peer import WsPeer

ENDPOINT = "ext5Tq9LmW"
FIELD = "Quorvane-Tunnel-Extensions"
ALL = "binary-bodies, field-lists, manual-redirects"


def all_byte_values():
    return bytes(range(256))


def invalid_utf8_window():
    """Invalid UTF-8 at every position of a 4-byte window: a lone continuation byte, a
    byte that starts no sequence, and a 4-byte character cut short, each placed at
    offsets 0 to 3 of a valid text (with a 4-byte character beside it)."""
    bodies = []
    for bad in (b"\x80", b"\xff", b"\xf0\x9f\x98"):
        for at in range(4):
            text = bytearray(b"\xf0\x9f\x98\x80ab")
            text[at:at] = bad
            bodies.append(bytes(text))
    return bodies


def echo(request):
    """Answers with the request's own body, and its fields as a JSON list in X-Fields."""
    if request.path == "/fields":
        listed = json.dumps([[n, v] for n, v in request.headers if n.lower().startswith("x-")
                             or n.lower() == "cookie"])
        return response(200, listed.encode(), [("Content-Type", "application/json")])
    return response(200, request.body, [("Content-Type", "application/octet-stream")])


class Tunnel:
    """The real client against a peer announcing `announce` (None: no field at all)."""

    def __init__(self, test, local_port, announce=None, answer_fields=None):
        self.test = test
        if answer_fields is None:
            answer_fields = [] if announce is None else [(FIELD, announce)]
        self.peer = WsPeer(answer_fields=answer_fields)
        test.addCleanup(self.peer.close)
        self.client = harness.start_client([ENDPOINT, "--host", f"localhost:{self.peer.port}",
                                            "--port", str(local_port)])
        test.addCleanup(self.client.kill)
        self.connection = self.peer.accept()
        test.assertTrue(self.client.wait_for_output(b"  Inspect   \xe2\x86\x92 "),
                        f"no status display: {self.client.stdout!r} {self.client.stderr!r}")
        self.accepted = None  # the client's first message, when something was announced

    def read_accepted(self):
        """The client's first message after an announcement: the extensions it uses."""
        message = self.connection.read_message(10.0)
        self.test.assertIsNotNone(message, f"no message: {self.client.stderr!r}")
        self.accepted = message.payload
        return message.payload

    def raw_exchange(self, request_id, **members):
        message = {"type": "request", "requestId": request_id, "method": "GET", "path": "/",
                   "queryParams": {}, "headers": {}}
        message.update(members)
        self.connection.send_text(json.dumps(message))
        reply = self.connection.read_message(10.0)
        self.test.assertIsNotNone(reply, f"no reply: {self.client.stderr!r}")
        return reply.payload

    def exchange(self, request_id, **members):
        raw = self.raw_exchange(request_id, **members)
        self.test.assertTrue(raw.endswith(b"}\n"), raw[-40:])
        names = [name for name, _ in json.loads(raw, object_pairs_hook=lambda p: p)]
        self.test.assertIn(names, [["type", "requestId", "status", "headers", body]
                                   for body in ("body", "bodyBase64")]
                           + [["type", "requestId", "status", "headers", "headerLists", body]
                              for body in ("body", "bodyBase64")])
        answer = json.loads(raw)
        self.test.assertEqual(answer["requestId"], request_id)
        return answer


def body_members(data):
    """How a service with binary-bodies sends a body: text as "body", other bytes as base64."""
    try:
        return {"body": data.decode("utf-8")}
    except UnicodeDecodeError:
        return {"bodyBase64": base64.b64encode(data).decode()}


def reply_bytes(answer):
    if "bodyBase64" in answer:
        return base64.b64decode(answer["bodyBase64"], validate=True)
    return answer["body"].encode("utf-8")


class AnnouncedTest(unittest.TestCase):
    def announced(self, local_port, announce=None, answer_fields=None,
                  accepted=b'{"type":"extensions","accepted":["binary-bodies","field-lists","manual-redirects"]}\n'):
        tunnel = Tunnel(self, local_port, announce, answer_fields)
        self.assertEqual(tunnel.read_accepted(), accepted)
        return tunnel

    def local_server(self, handler):
        server = LocalHttp(handler)
        self.addCleanup(server.close)
        return server

    def test_bodies_byte_for_byte_both_ways(self):
        server = self.local_server(echo)
        tunnel = self.announced(server.port, ALL)
        bodies = [all_byte_values(), bytes(range(255, -1, -1)), b"", b"plain text",
                  "caf\u00e9 \U0001f600".encode(), b"\x1f\x8b\x08\x00" + bytes(100)]
        bodies += invalid_utf8_window()
        for number, data in enumerate(bodies):
            with self.subTest(body=data[:16], size=len(data)):
                answer = tunnel.exchange(f"b{number}", method="POST", path="/echo",
                                         **body_members(data))
                got = server.wait_requests(number + 1)[number]
                self.assertEqual(hashlib.sha256(got.body).hexdigest(),
                                 hashlib.sha256(data).hexdigest())
                self.assertEqual(got.header("Content-Length"), str(len(data)))
                self.assertEqual(answer["status"], 200)
                self.assertEqual(reply_bytes(answer), data)
                # Valid UTF-8 keeps "body": a reader of the plain format loses nothing.
                valid = data.decode("utf-8", "ignore").encode() == data
                self.assertEqual("body" in answer, valid, answer)
                self.assertEqual("bodyBase64" in answer, not valid)

    def test_repeated_fields_both_ways(self):
        def handler(request):
            if request.path == "/login":
                return response(200, b"in", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2; Path=/"),
                                             ("Set-Cookie", "c=3"), ("X-One", "1")])
            return echo(request)

        server = self.local_server(handler)
        tunnel = self.announced(server.port, ALL)
        answer = tunnel.exchange("c1", path="/fields", headers={"Cookie": "a=1", "X-A": "x"},
                                 headerLists={"Cookie": ["a=1", "b=2"], "X-Empty": ["", "v", ""]})
        self.assertEqual(json.loads(answer["body"]),
                         [["X-A", "x"], ["Cookie", "a=1"], ["Cookie", "b=2"],
                          ["X-Empty", ""], ["X-Empty", "v"], ["X-Empty", ""]])
        self.assertNotIn("headerLists", answer)  # no field of the answer repeats

        answer = tunnel.exchange("c2", path="/login")
        self.assertEqual(answer["headers"]["Set-Cookie"], "a=1")  # the first, as always
        self.assertEqual(answer["headerLists"], {"Set-Cookie": ["a=1", "b=2; Path=/", "c=3"]})
        self.assertEqual(answer["headers"]["X-One"], "1")

    def test_redirect_passed_on_when_asked(self):
        def handler(request):
            if request.path == "/login":
                return response(302, b"see /home", [("Location", "/home"),
                                                    ("Set-Cookie", "session=s3cr3t; HttpOnly"),
                                                    ("Set-Cookie", "theme=dark")])
            return response(200, b"home page")

        server = self.local_server(handler)
        tunnel = self.announced(server.port, ALL)
        answer = tunnel.exchange("r1", method="POST", path="/login", body="user=a",
                                 redirects="manual")
        self.assertEqual(answer["status"], 302)
        self.assertEqual(answer["headers"]["Location"], "/home")
        self.assertEqual(answer["headers"]["Set-Cookie"], "session=s3cr3t; HttpOnly")
        self.assertEqual(answer["headerLists"]["Set-Cookie"],
                         ["session=s3cr3t; HttpOnly", "theme=dark"])
        self.assertEqual(answer["body"], "see /home")
        self.assertEqual(len(server.wait_requests(1)), 1)
        self.assertEqual(server.requests[0].request_line, "POST /login HTTP/1.1")

        # Without the request's word, the redirect is followed as always.
        answer = tunnel.exchange("r2", method="POST", path="/login", body="user=a")
        self.assertEqual(answer["status"], 200)
        self.assertEqual(answer["body"], "home page")
        self.assertEqual([r.request_line for r in server.wait_requests(3)[1:]],
                         ["POST /login HTTP/1.1", "GET /home HTTP/1.1"])

    def test_answers_without_a_body(self):
        def handler(request):
            if request.method == "HEAD":
                return head_only(200, [("Content-Length", "5"), ("Set-Cookie", "h=1"),
                                       ("Set-Cookie", "h=2")])
            status = int(request.path[1:])
            return head_only(status, [("ETag", '"v1"'), ("Set-Cookie", "n=1"), ("Set-Cookie", "n=2")])

        server = self.local_server(handler)
        tunnel = self.announced(server.port, ALL)
        cases = [("HEAD", "/", 200, "h"), ("GET", "/204", 204, "n"), ("GET", "/304", 304, "n")]
        for method, path, status, cookie in cases:
            with self.subTest(method=method, path=path):
                answer = tunnel.exchange(f"{method}{path}", method=method, path=path,
                                         redirects="manual")
                self.assertEqual(answer["status"], status)
                self.assertEqual(answer["body"], "")
                self.assertNotIn("bodyBase64", answer)
                self.assertEqual(answer["headerLists"]["Set-Cookie"], [f"{cookie}=1", f"{cookie}=2"])

    def test_malformed_base64_gets_an_error_reply(self):
        server = self.local_server(echo)
        tunnel = self.announced(server.port, ALL)
        cases = [("YQ", "bodyBase64: invalid base64: length 2 is not a multiple of 4 (padding required)"),
                 ("YQ==YQ==", "bodyBase64: invalid base64 at offset 4: characters after the padding"),
                 ("Y!==", "bodyBase64: invalid base64 at offset 1: not a base64 character")]
        for number, (text, error) in enumerate(cases):
            with self.subTest(text=text):
                answer = tunnel.exchange(f"m{number}", method="POST", bodyBase64=text)
                self.assertEqual(answer["status"], 502)
                self.assertEqual(answer["headers"], {"content-type": "application/json"})
                self.assertEqual(json.loads(answer["body"]), {"error": error})
        self.assertEqual(server.requests, [])
        # The reply can reach the service before its log line has reached us.
        last = f"[m{len(cases) - 1}] build request error".encode()
        self.assertTrue(tunnel.client.wait_for_output(last, timeout=10, stream="stderr"), tunnel.client.stderr)
        self.assertEqual(log_messages(tunnel.client.stderr),
                         [f"[m{n}] build request error: {error}" for n, (_, error) in enumerate(cases)])

    def test_lines_of_the_field_make_one_list(self):
        server = self.local_server(echo)
        tunnel = self.announced(server.port, answer_fields=[(FIELD, "binary-bodies"), (FIELD, "field-lists,")],
                                accepted=b'{"type":"extensions","accepted":["binary-bodies","field-lists"]}\n')
        answer = tunnel.exchange("l1", method="POST", bodyBase64="/w==",
                                 headerLists={"Cookie": ["a", "b"]})
        self.assertEqual(answer["bodyBase64"], "/w==")
        self.assertEqual(server.wait_requests(1)[0].values("Cookie"), ["a", "b"])

    def test_only_announced_extensions_are_used(self):
        def handler(request):
            if request.path == "/login":
                return response(302, b"\xff", [("Location", "/home"), ("Set-Cookie", "a=1"),
                                               ("Set-Cookie", "b=2")])
            return response(200, request.body + b"\xfe", [("X-Cookies", str(request.values("Cookie")))])

        server = self.local_server(handler)
        # Odd case and spacing, an unknown token, and only one of the three.
        tunnel = self.announced(server.port, "  Zstd-Frames ,\tMANUAL-Redirects  ",
                                accepted=b'{"type":"extensions","accepted":["manual-redirects"]}\n')
        answer = tunnel.exchange("o1", method="POST", path="/login", redirects="manual",
                                 headerLists={"Cookie": ["a", "b"]}, body="x", bodyBase64="eQ==")
        self.assertEqual(answer["status"], 302)
        self.assertEqual(answer["body"], "\ufffd")
        self.assertNotIn("headerLists", answer)
        answer = tunnel.exchange("o2", method="POST", path="/x", headers={"Cookie": "one"},
                                 headerLists={"Cookie": ["a", "b"]}, body="x", bodyBase64="eQ==")
        self.assertEqual(answer["body"], "x\ufffd")
        self.assertEqual(answer["headers"]["X-Cookies"], "['one']")


# What a service of the plain format receives, written out as bytes: the JSON of each reply
# exactly as the client has always written it.
PLAIN_TRANSCRIPT = [
    b'{"type":"response","requestId":"t1","status":200,"headers":{"Content-Length":"6",'
    b'"Set-Cookie":"a=1","X-Cookies":"[\'one\']"},"body":"\\ufffd\\u0000ok\\ufffd\\n"}\n',
    b'{"type":"response","requestId":"t2","status":200,"headers":{"Content-Length":"9",'
    b'"Set-Cookie":"a=1","X-Cookies":"[]"},"body":"home page"}\n',
    b'{"type":"response","requestId":"t3","status":200,"headers":{"Content-Length":"6",'
    b'"Set-Cookie":"a=1","X-Cookies":"[]"},"body":"\\ufffd\\u0000ok\\ufffd\\n"}\n',
]


class PlainServiceTest(unittest.TestCase):
    """A service that announces nothing, or an announcement the client can't read: the
    extensions' members in its requests are unknown members, ignored as they always were."""

    def handler(self, request):
        self.seen.append(request)
        fields = [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("X-Cookies", str(request.values("Cookie")))]
        if request.path == "/login":
            return response(302, b"", [("Location", "/home")] + fields)
        if request.path == "/home":
            return response(200, b"home page", fields)
        return response(200, b"\xff\x00ok\xfe\n", fields)

    def test_messages_and_behaviour_as_in_the_plain_format(self):
        announcements = [
            ("no field", []),
            ("an empty field", [(FIELD, "")]),
            ("unknown tokens only", [(FIELD, "zstd-bodies, Binary-Bodies-2")]),
            ("a malformed list", [(FIELD, "binary-bodies field-lists manual-redirects")]),
            ("an oversized field", [(FIELD, ALL + ", pad" * 250)]),
            ("lines past the bound together", [(FIELD, ALL + ", pad" * 120)] * 2),
            ("a similar field name", [("Quorvane-Tunnel-Extension", ALL), ("X-" + FIELD, ALL)]),
        ]
        for description, fields in announcements:
            with self.subTest(announcement=description):
                self.seen = []
                server = LocalHttp(self.handler)
                self.addCleanup(server.close)
                tunnel = Tunnel(self, server.port, answer_fields=fields)
                upgrade = tunnel.connection.raw_request.decode("latin-1").split("\r\n")
                self.assertEqual([line.split(":")[0] for line in upgrade[1:]],
                                 ["Host", "User-Agent", "Upgrade", "Connection",
                                  "Sec-WebSocket-Key", "Sec-WebSocket-Version"])
                self.assertIn(f"User-Agent: {USER_AGENT}", upgrade)
                extra = dict(headerLists={"Cookie": ["a", "b"]}, bodyBase64="eQ==")
                replies = [
                    tunnel.raw_exchange("t1", path="/x", headers={"Cookie": "one"}, **extra),
                    tunnel.raw_exchange("t2", method="POST", path="/login", body="user=a",
                                        redirects="manual", **extra),
                    tunnel.raw_exchange("t3", method="POST", path="/y", bodyBase64="!!"),
                ]
                self.assertEqual(replies, PLAIN_TRANSCRIPT)
                requests = server.wait_requests(4)
                self.assertEqual([(r.request_line, r.body) for r in requests],
                                 [("GET /x HTTP/1.1", b""), ("POST /login HTTP/1.1", b"user=a"),
                                  ("GET /home HTTP/1.1", b""), ("POST /y HTTP/1.1", b"")])
                self.assertEqual(requests[0].values("Cookie"), ["one"])
                self.assertEqual(tunnel.client.stderr, b"")
                tunnel.client.kill()
                server.close()


if __name__ == "__main__":
    unittest.main()
