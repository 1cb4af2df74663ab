"""The local forwarder of the real binary: what the local server receives for a tunnelled
request, what the tunnel service gets back, gzip in both directions, the error reply, broken
local servers, and requests in flight at the same time.

The scriptable WebSocket peer plays the tunnel service; tests/peers/local_http.py plays the
user's web server and records every request byte for byte."""
import json
import os
import re
import threading
import unittest

from e2e import harness
from peers.local_http import (CLOSE, RESET, LocalHttp, chunk, chunked, gzipped, head_only,
                              response)
from peers.ws_peer import WsPeer

ENDPOINT = "fwd7Kq2PzX"
ABSENT = object()   # a request member left out of the message
LOG_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def project_version():
    cmake = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
    with open(cmake) as f:
        return re.search(r"project\(quorvane VERSION ([0-9.]+)", f.read()).group(1)


USER_AGENT = f"quorvane/{project_version()}"


def request_message(request_id, method="GET", path="/", query=None, headers=None, body=ABSENT):
    message = {"type": "request", "requestId": request_id}
    if method is not ABSENT:
        message["method"] = method
    message.update(path=path, queryParams=query or {}, headers=headers or {})
    if body is not ABSENT:
        message["body"] = body
    return json.dumps(message)


def replace_invalid_utf8(data):
    """The text a reply body becomes: each byte that is not part of a valid UTF-8 sequence
    stands as one U+FFFD."""
    out = []
    i = 0
    while i < len(data):
        for length in (1, 2, 3, 4):
            try:
                out.append(data[i:i + length].decode("utf-8"))
                i += length
                break
            except UnicodeDecodeError:
                pass
        else:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def log_messages(stderr):
    """The messages of the log lines, without their "YYYY/MM/DD HH:MM:SS " prefix."""
    messages = []
    for line in stderr.split(b"\n")[:-1]:
        if not LOG_PREFIX.match(line):
            raise AssertionError(f"not a log line: {line!r}")
        messages.append(line[20:].decode("utf-8", "replace"))
    return messages


class Tunnel:
    """The real client connected to the WebSocket peer, forwarding to `local_port`."""

    def __init__(self, test, local_port, env=None):
        self.test = test
        self.peer = WsPeer()
        test.addCleanup(self.peer.close)
        self.client = harness.start_client([ENDPOINT, "--host", f"localhost:{self.peer.port}",
                                            "--port", str(local_port)], env=env)
        test.addCleanup(self.client.kill)
        self.connection = self.peer.accept()
        self.display = (f"Connecting to ws://localhost:{self.peer.port}/tunnel/{ENDPOINT}...\n"
                        f"\n  ✓ Tunnel active\n  Forwarding → http://localhost:{local_port}\n"
                        f"  Inspect   → http://localhost:{self.peer.port}/{ENDPOINT}\n\n").encode()
        test.assertTrue(self.client.wait_for_output(self.display),
                        f"no status display: {self.client.stdout!r} {self.client.stderr!r}")

    def send(self, request_id, **members):
        self.connection.send_text(request_message(request_id, **members))

    def reply(self, timeout=10.0):
        """The next reply, decoded; checks the message form shared by every reply."""
        message = self.connection.read_message(timeout)
        self.test.assertIsNotNone(message, f"no reply: {self.client.stderr!r}")
        raw = message.payload
        self.test.assertTrue(raw.endswith(b"}\n"), raw[-40:])
        pairs = json.loads(raw, object_pairs_hook=lambda p: p)
        self.test.assertEqual([name for name, _ in pairs],
                              ["type", "requestId", "status", "headers", "body"])
        decoded = json.loads(raw)
        self.test.assertEqual(decoded["type"], "response")
        return decoded

    def exchange(self, request_id, timeout=10.0, **members):
        self.send(request_id, **members)
        answer = self.reply(timeout)
        self.test.assertEqual(answer["requestId"], request_id)
        return answer

    def assert_console(self, expected, timeout=5.0):
        """What the client printed after the status display is `expected`, waited for a
        little (a console line follows the write of its reply)."""
        self.client.wait_for_output(self.display + expected.encode(), timeout)
        out = self.client.stdout
        self.test.assertTrue(out.startswith(self.display), out)
        self.test.assertEqual(out[len(self.display):].decode("utf-8", "replace"), expected)

    def wait_console(self, text, timeout=5.0):
        self.test.assertTrue(self.client.wait_for_output(text.encode(), timeout),
                             f"{text!r} not printed: {self.client.stdout!r}")

    def logs(self):
        return log_messages(self.client.stderr)

    def wait_log(self, prefix, timeout=5.0):
        """The first log message starting with `prefix`, waited for."""
        self.client.wait_for_output(prefix.encode(), timeout, stream="stderr")
        for message in self.logs():
            if message.startswith(prefix):
                return message
        raise AssertionError(f"no log line starting with {prefix!r}: {self.client.stderr!r}")


class ForwardTestCase(unittest.TestCase):
    def local_server(self, handler=None, **options):
        server = LocalHttp(handler, **options) if handler else LocalHttp(**options)
        self.addCleanup(self.check_handlers, server)
        self.addCleanup(server.close)
        return server

    def check_handlers(self, server):
        self.assertEqual(server.errors, [], "a local server handler failed")

    def tunnel(self, local_port, env=None):
        return Tunnel(self, local_port, env)

    def assert_error_reply(self, tunnel, reply, request_id, kinds=("forward error",)):
        """An error reply: 502, the one lower-case content-type field, a JSON body whose
        "error" text is the one logged for the request. Returns that text."""
        self.assertEqual(reply["requestId"], request_id)
        self.assertEqual(reply["status"], 502, reply)
        self.assertEqual(reply["headers"], {"content-type": "application/json"})
        body = json.loads(reply["body"])
        self.assertEqual(list(body), ["error"])
        error = body["error"]
        self.assertIsInstance(error, str)
        self.assertTrue(error)
        logged = tunnel.wait_log(f"[{request_id}] ")
        self.assertIn(logged, [f"[{request_id}] {kind}: {error}" for kind in kinds])
        return error

    def assert_fields(self, request, expected):
        """The request's header fields are exactly `expected` ([(name, value)]), in any order,
        each line written as "Name: value"."""
        self.assertCountEqual(request.headers, expected, request.header_lines)
        for line in request.header_lines:
            self.assertRegex(line, r"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+: ")


def default_fields(port, method="GET", length=None):
    fields = [("Host", f"localhost:{port}"), ("User-Agent", USER_AGENT)]
    if method != "HEAD":
        fields.append(("Accept-Encoding", "gzip"))
    if length is not None:
        fields.append(("Content-Length", str(length)))
    return fields


class RequestLineAndBodyTest(ForwardTestCase):
    def test_methods_paths_and_bodies(self):
        server = self.local_server()
        tunnel = self.tunnel(server.port)
        # message members, request line, Content-Length (None: no such field), body, console line
        cases = [
            (dict(method="GET", path="/status"), "GET /status", None, b"", "  GET /status → 200"),
            (dict(method="", path="/path"), "GET /path", None, b"", "   /path → 200"),
            (dict(method=ABSENT, path="/path"), "GET /path", None, b"", "   /path → 200"),
            (dict(method="POST", path="/p", body="hello"), "POST /p", 5, b"hello", "  POST /p → 200"),
            (dict(method="POST", path="/p"), "POST /p", 0, b"", "  POST /p → 200"),
            (dict(method="POST", path="/p", body=None), "POST /p", 0, b"", "  POST /p → 200"),
            (dict(method="POST", path="/p", body=""), "POST /p", 0, b"", "  POST /p → 200"),
            (dict(method="PUT", path="/p", body=""), "PUT /p", 0, b"", "  PUT /p → 200"),
            (dict(method="PATCH", path="/p"), "PATCH /p", 0, b"", "  PATCH /p → 200"),
            (dict(method="PATCH", path="/p", body="héllo ✓"), "PATCH /p", 10, "héllo ✓".encode(),
             "  PATCH /p → 200"),
            (dict(method="DELETE", path="/d"), "DELETE /d", None, b"", "  DELETE /d → 200"),
            (dict(method="DELETE", path="/d", body="x"), "DELETE /d", 1, b"x", "  DELETE /d → 200"),
            (dict(method="GET", path="/g", body=None), "GET /g", None, b"", "  GET /g → 200"),
            (dict(method="GET", path="/g", body=""), "GET /g", None, b"", "  GET /g → 200"),
            (dict(method="GET", path="/g", body="q"), "GET /g", 1, b"q", "  GET /g → 200"),
            (dict(method="HEAD", path="/h"), "HEAD /h", None, b"", "  HEAD /h → 200"),
            (dict(method="PURGE", path="/cache"), "PURGE /cache", None, b"", "  PURGE /cache → 200"),
            (dict(path=""), "GET /", None, b"", "  GET  → 200"),
            (dict(path="x"), "GET /x", None, b"", "  GET x → 200"),
            (dict(path="@127.0.0.2:1/x"), "GET /@127.0.0.2:1/x", None, b"",
             "  GET @127.0.0.2:1/x → 200"),
            (dict(path="//example.invalid/x"), "GET //example.invalid/x", None, b"",
             "  GET //example.invalid/x → 200"),
        ]
        console = ""
        for number, (members, line, length, body, console_line) in enumerate(cases):
            with self.subTest(members=members):
                request_id = f"r{number}"
                console += console_line + "\n"
                answer = tunnel.exchange(request_id, **members)
                self.assertEqual((answer["status"], answer["body"]),
                                 (200, "" if line.startswith("HEAD") else "ok"))
                request = server.wait_requests(number + 1)[number]
                self.assertEqual(request.request_line, line + " HTTP/1.1")
                method = line.split(" ")[0]
                self.assert_fields(request, default_fields(server.port, method, length))
                self.assertEqual(request.body, body)
                tunnel.wait_console(console_line + "\n")
        tunnel.assert_console(console)
        self.assertEqual(tunnel.logs(), [])

    def test_request_target_bytes(self):
        """Path and query travel as received, except bytes that may not stand in a request
        target, which go as %XX; so no CR or LF ever reaches the local server's wire."""
        server = self.local_server()
        tunnel = self.tunnel(server.port)
        cases = [
            (dict(query={"a": "1", "b": "2"}), ["/q?a=1&b=2", "/q?b=2&a=1"]),
            (dict(query={"v": "x&y=z"}), ["/q?v=x&y=z"]),
            (dict(query={"s": "a b"}), ["/q?s=a%20b"]),
            (dict(query={"k": "+%/?=&"}), ["/q?k=+%/?=&"]),
            (dict(query={"a b": "c"}), ["/q?a%20b=c"]),
            (dict(query={"e": "é"}), ["/q?e=%C3%A9"]),
            (dict(query={"c": "1\r\nX-Injected: yes"}), ["/q?c=1%0D%0AX-Injected:%20yes"]),
            (dict(query={"p": '"<>\\^`{|}#'}), ["/q?p=%22%3C%3E%5C%5E%60%7B%7C%7D%23"]),
            (dict(query={"z": "\x00\x01\x1f\x7f"}), ["/q?z=%00%01%1F%7F"]),
            (dict(query={"": ""}), ["/q?="]),
            (dict(path="/a b"), ["/a%20b"]),
            (dict(path="/x#frag"), ["/x%23frag"]),
            (dict(path="/ü"), ["/%C3%BC"]),
            (dict(path="/a\r\nHost: evil\r\n\r\nGET /b"), ["/a%0D%0AHost:%20evil%0D%0A%0D%0AGET%20/b"]),
            (dict(path="/keep/&=%25+;,:@!$'()*~"), ["/keep/&=%25+;,:@!$'()*~"]),
            (dict(path="/tab\there\x7f"), ["/tab%09here%7F"]),
            # A path with a query of its own: the parameters join it.
            (dict(path="/a?x=1", query={"y": "2"}), ["/a?x=1&y=2"]),
            (dict(path="/a?", query={"y": "2"}), ["/a?y=2"]),
        ]
        for number, (members, targets) in enumerate(cases):
            members.setdefault("path", "/q")
            with self.subTest(members=members):
                answer = tunnel.exchange(f"t{number}", **members)
                self.assertEqual(answer["status"], 200)
                request = server.wait_requests(number + 1)[number]
                self.assertIn(request.target, targets)
                self.assertEqual(request.request_line, f"GET {request.target} HTTP/1.1")
                self.assert_fields(request, default_fields(server.port))
        self.assertEqual(tunnel.logs(), [])


class RequestHeaderTest(ForwardTestCase):
    def test_forwarded_header_fields(self):
        server = self.local_server()
        tunnel = self.tunnel(server.port)
        host = ("Host", f"localhost:{server.port}")
        agent = ("User-Agent", USER_AGENT)
        gzip_asked = ("Accept-Encoding", "gzip")
        # forwarded headers, fields the local server gets (besides those of `extra`)
        cases = [
            ({"x-custom": "1"}, [host, agent, gzip_asked, ("X-Custom", "1")]),
            ({"Host": "evil.example", "HOST": "evil2.example", "Content-Length": "99",
              "Transfer-Encoding": "chunked", "Trailer": "X-T", "TRANSFER-ENCODING": "gzip"},
             [host, agent, gzip_asked]),
            ({"content-TYPE": "text/plain", "WWW-authenticate": "Basic", "x_under": "u",
              "X-MiXeD-cAsE": "v", "X-Empty": ""},
             [host, agent, gzip_asked, ("Content-Type", "text/plain"), ("Www-Authenticate", "Basic"),
              ("X_under", "u"), ("X-Mixed-Case", "v"), ("X-Empty", "")]),
            ({"User-Agent": ""}, [host, gzip_asked]),
            ({"user-agent": "curl/8.0"}, [host, ("User-Agent", "curl/8.0"), gzip_asked]),
            ({"Accept-Encoding": "br"}, [host, agent, ("Accept-Encoding", "br")]),
            ({"accept-encoding": ""}, [host, agent, gzip_asked]),
            ({"Range": "bytes=0-1"}, [host, agent, ("Range", "bytes=0-1")]),
            ({"Range": "", "Accept-Encoding": ""}, [host, agent, gzip_asked, ("Range", "")]),
            ({"Authorization": "Bearer t0ken", "Cookie": "s=1; t=2"},
             [host, agent, gzip_asked, ("Authorization", "Bearer t0ken"), ("Cookie", "s=1; t=2")]),
        ]
        for number, (headers, expected) in enumerate(cases):
            with self.subTest(headers=headers):
                answer = tunnel.exchange(f"h{number}", path="/h", headers=headers)
                self.assertEqual(answer["status"], 200)
                self.assert_fields(server.wait_requests(number + 1)[number], expected)

        # The framing fields stay the client's own when a body is sent.
        answer = tunnel.exchange("h-body", method="POST", path="/h", body="abc",
                                 headers={"Content-Length": "99", "Transfer-Encoding": "chunked"})
        self.assertEqual(answer["status"], 200)
        request = server.wait_requests(len(cases) + 1)[-1]
        self.assert_fields(request, [host, agent, gzip_asked, ("Content-Length", "3")])
        self.assertEqual(request.body, b"abc")

        # Names differing only in case end up as one field.
        answer = tunnel.exchange("h-case", path="/h", headers={"X-Dup": "1", "x-dup": "2"})
        self.assertEqual(answer["status"], 200)
        request = server.wait_requests(len(cases) + 2)[-1]
        self.assertEqual(len(request.values("X-Dup")), 1, request.header_lines)
        self.assertIn(("X-Dup", request.header("X-Dup")), [("X-Dup", "1"), ("X-Dup", "2")])
        self.assertEqual(tunnel.logs(), [])

    def test_header_and_method_that_cannot_go_on_the_wire_give_an_error_reply(self):
        server = self.local_server()
        tunnel = self.tunnel(server.port)
        long = 65534   # one byte more than the HTTP layer keeps in a field name or value
        # A method that is not a token can't make a request; a field the HTTP layer
        # refuses fails the sending (RFC 9110 5.5: no control bytes but tab in a value).
        cases = [dict(headers={"bad name": "1"}),
                 dict(headers={"X-A\r\nX-Injected": "1"}),
                 dict(headers={"": "v"}),
                 dict(headers={"X:Y": "1"}),
                 dict(headers={"x-é": "1"}),
                 dict(headers={"X-A": "1\r\nX-Injected: yes"}),
                 dict(headers={"X-A": "1\nX-Injected: yes"}),
                 dict(headers={"X-A": "1\r"}),
                 dict(headers={"X-A": "a\x00b"}),
                 dict(headers={"User-Agent": "x\r\n\r\nGET /smuggled HTTP/1.1"}),
                 dict(headers={"X-Long": "v" * long}),
                 dict(headers={"X-" + "n" * (long - 2): "1"}),
                 dict(headers={"X-Long": "v" * 200000}),
                 dict(headers={"X-A": "a\x7fb"})]
        cases += [dict(headers={"X-A": f"a{chr(c)}b"}) for c in [*range(0x01, 0x09), *range(0x0B, 0x20)]]
        cases = [(members, "forward error") for members in cases]
        cases += [(dict(method="GET /x"), "build request error"),
                  (dict(method="G\r\nET"), "build request error"),
                  (dict(method="GÉT"), "build request error")]
        for number, (members, kind) in enumerate(cases):
            with self.subTest(members=repr(members)[:100]):
                request_id = f"bad{number}"
                reply = tunnel.exchange(request_id, path="/bad", **members)
                self.assert_error_reply(tunnel, reply, request_id, (kind,))
        # The longest name and value the HTTP layer keeps, a tab and bytes from 0x80 up pass.
        fine = {"X-Long": "v" * (long - 1), "X-" + "n" * (long - 3): "1", "X-Tab": "a\tb", "X-Latin": "é"}
        answer = tunnel.exchange("fine", path="/fine", headers=fine)
        self.assertEqual(answer["status"], 200)
        answer = tunnel.exchange("good", path="/good")
        self.assertEqual(answer["status"], 200)
        self.assertEqual([r.request_line for r in server.wait_requests(2)],
                         ["GET /fine HTTP/1.1", "GET /good HTTP/1.1"])
        self.assertEqual(server.wait_requests(2)[0].header("X-Tab"), "a\tb")
        self.assertEqual(server.accepted, 1)
        tunnel.assert_console("  GET /fine → 200\n  GET /good → 200\n")


class ReplyTest(ForwardTestCase):
    def test_status_fields_and_body_are_passed_on(self):
        answers = {
            "/missing": response(404, b"no such page", [("Content-Type", "text/plain")]),
            "/fail": response(500, b"boom", [("Content-Type", "text/plain")]),
            "/fields": response(201, b"made", [("content-type", "text/plain"), ("x-multi-word", "v"),
                                               ("Set-Cookie", "a=1"), ("set-cookie", "b=2"),
                                               ("X-EMPTY", ""), ("Location", "/elsewhere")]),
            "/chunked": chunked(200, ["hel", "lo ", "world"], [("Content-Type", "text/plain")]),
            "/bare": b"HTTP/1.1 204 No Content\r\n\r\n",
            "/text": response(200, "<b>&amp;</b> ✓ \u2028".encode(), [("Content-Type", "text/html")]),
        }
        server = self.local_server(lambda request: answers[request.path])
        tunnel = self.tunnel(server.port)
        cases = [
            ("/missing", 404, {"Content-Type": "text/plain", "Content-Length": "12"}, "no such page"),
            ("/fail", 500, {"Content-Type": "text/plain", "Content-Length": "4"}, "boom"),
            ("/fields", 201, {"Content-Type": "text/plain", "X-Multi-Word": "v", "Set-Cookie": "a=1",
                              "X-Empty": "", "Location": "/elsewhere", "Content-Length": "4"}, "made"),
            ("/chunked", 200, {"Content-Type": "text/plain"}, "hello world"),
            ("/bare", 204, {}, ""),
            ("/text", 200, {"Content-Type": "text/html", "Content-Length": "20"},
             "<b>&amp;</b> ✓ \u2028"),
        ]
        console = ""
        for number, (path, status, headers, body) in enumerate(cases):
            console += f"  GET {path} → {status}\n"
            with self.subTest(path=path):
                answer = tunnel.exchange(f"a{number}", path=path)
                self.assertEqual((answer["status"], answer["headers"], answer["body"]),
                                 (status, headers, body))
                tunnel.wait_console(f"  GET {path} → {status}\n")
        tunnel.assert_console(console)
        self.assertEqual(tunnel.logs(), [])

    def test_body_that_is_not_utf8_arrives_with_replacements(self):
        data = b"ok \xff\xfe end \xc3( \xe2\x82 \xf0\x9f\x98 \xed\xa0\x80 \xc0\xaf \xe2\x82\xac" \
               b" \xf4\x90\x80\x80 \x80 tail \xe2"
        server = self.local_server(lambda request: response(200, data, [("Content-Type", "x/y")]))
        tunnel = self.tunnel(server.port)
        answer = tunnel.exchange("u1", path="/bin")
        self.assertEqual(answer["body"], replace_invalid_utf8(data))
        self.assertEqual(answer["body"].count("\ufffd"), 19)
        self.assertIn("€", answer["body"])

    def test_nothing_listening_gives_the_error_reply(self):
        port = harness.free_port()
        tunnel = self.tunnel(port)
        tunnel.send("r-refused", path="/status")
        raw = tunnel.connection.read_message(10).payload
        self.assertTrue(raw.startswith(b'{"type":"response","requestId":"r-refused","status":502,'
                                       b'"headers":{"content-type":"application/json"},"body":"{'),
                        raw)
        reply = json.loads(raw)
        error = self.assert_error_reply(tunnel, reply, "r-refused")
        self.assertIn(str(port), error)
        tunnel.assert_console("")
        self.assertEqual(len(tunnel.logs()), 1)

    def test_error_reply_body_is_json_whatever_the_error_text_holds(self):
        # Error texts quote what the client could not use: a Location it can't follow, a
        # header name that is not a token. A tab, a control byte or a byte that is not UTF-8
        # among them must still leave the body valid JSON.
        answers = {"/odd": b"HTTP/1.1 302 Found\r\nLocation: http:a\tb\xffc\r\nContent-Length: 0\r\n\r\n"}
        server = self.local_server(lambda request: answers.get(request.path, response(200, b"ok")))
        tunnel = self.tunnel(server.port)
        reply = tunnel.exchange("j1", path="/odd")
        error = self.assert_error_reply(tunnel, reply, "j1")
        self.assertIn("\ufffd", error)
        self.assertIn("\t", error)

        raw = request_message("j2", path="/x", headers={"x-NAME": "1"}).encode().replace(b"NAME", b"\xff\\u0001")
        tunnel.connection.send_text(raw)
        reply = tunnel.reply()
        self.assertEqual(reply["status"], 502, reply)
        self.assertEqual(reply["headers"], {"content-type": "application/json"})
        self.assertEqual(list(json.loads(reply["body"])), ["error"])
        tunnel.wait_log("[j2] ")
        self.assertEqual(len(server.requests), 1)


class GzipTest(ForwardTestCase):
    TEXT = "gzip me " * 200

    def handler(self, request):
        if request.header("Accept-Encoding") == "gzip" or request.path == "/always":
            return response(200, gzipped(self.TEXT), [("Content-Type", "text/plain"),
                                                      ("Content-Encoding", "gzip"), ("Vary", "Accept-Encoding")])
        return response(200, self.TEXT.encode(), [("Content-Type", "text/plain")])

    def test_gzip_asked_by_the_client_is_decoded(self):
        server = self.local_server(self.handler)
        tunnel = self.tunnel(server.port)
        answer = tunnel.exchange("g1", path="/page")
        self.assertEqual(answer["status"], 200)
        self.assertEqual(answer["body"], self.TEXT)
        self.assertEqual(answer["headers"], {"Content-Type": "text/plain", "Vary": "Accept-Encoding"})
        self.assertEqual(server.requests[0].header("Accept-Encoding"), "gzip")

    def test_gzip_asked_by_the_service_passes_untouched(self):
        server = self.local_server(self.handler)
        tunnel = self.tunnel(server.port)
        compressed = gzipped(self.TEXT)
        answer = tunnel.exchange("g2", path="/page", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(answer["status"], 200)
        self.assertEqual(answer["body"], replace_invalid_utf8(compressed))
        self.assertEqual(answer["headers"], {"Content-Type": "text/plain", "Content-Encoding": "gzip",
                                             "Vary": "Accept-Encoding",
                                             "Content-Length": str(len(compressed))})
        # Asked for something else, a server that sends gzip anyway is not decoded either.
        answer = tunnel.exchange("g3", path="/always", headers={"Accept-Encoding": "identity"})
        self.assertEqual(answer["body"], replace_invalid_utf8(compressed))
        self.assertEqual(answer["headers"]["Content-Encoding"], "gzip")
        self.assertEqual(tunnel.logs(), [])


class BrokenLocalServerTest(ForwardTestCase):
    def test_answers_that_break_off_or_are_not_http_give_the_error_reply(self):
        truncated_gzip = gzipped("hello world " * 100)[:-10]
        answers = {
            "/garbage": [b"this is not http\r\n\r\n", CLOSE],
            "/ssh": [b"SSH-2.0-OpenSSH_9.2\r\n", CLOSE],
            "/reset-in-head": [b"HTTP/1.1 200 OK\r\nContent-Ty", RESET],
            "/close-in-head": [b"HTTP/1.1 200 OK\r\nContent-Ty", CLOSE],
            "/no-answer": [CLOSE],
            "/short-body": [head_only(200, [("Content-Length", "10")]) + b"abc", CLOSE],
            "/reset-in-body": [head_only(200, [("Content-Length", "10")]) + b"abc", RESET],
            "/no-last-chunk": [head_only(200, [("Transfer-Encoding", "chunked")]) + chunk("abc"), CLOSE],
            "/bad-gzip": response(200, b"not gzip at all", [("Content-Encoding", "gzip")]),
            "/cut-gzip": response(200, truncated_gzip, [("Content-Encoding", "gzip")]),
        }
        server = self.local_server(lambda request: answers.get(request.path, response(200, b"fine")))
        tunnel = self.tunnel(server.port)
        for number, path in enumerate(answers):
            with self.subTest(path=path):
                request_id = f"b{number}"
                reply = tunnel.exchange(request_id, path=path)
                self.assert_error_reply(tunnel, reply, request_id)
                # The next request finds the server as usual.
                answer = tunnel.exchange(f"{request_id}-after", path="/fine")
                self.assertEqual((answer["status"], answer["body"]), (200, "fine"))
        tunnel.assert_console("  GET /fine → 200\n" * len(answers))


class ConcurrencyTest(ForwardTestCase):
    def test_replies_leave_in_the_order_the_forwards_finish(self):
        answers = {"/two-seconds": [2.0, response(200, b"slow")],
                   "/half-second": [0.5, response(200, b"fast")]}
        server = self.local_server(lambda request: answers[request.path])
        tunnel = self.tunnel(server.port)
        tunnel.send("slow", path="/two-seconds")
        tunnel.send("fast", path="/half-second")
        first, second = tunnel.reply(), tunnel.reply()
        self.assertEqual([(r["requestId"], r["body"]) for r in (first, second)],
                         [("fast", "fast"), ("slow", "slow")])
        tunnel.wait_console("  GET /two-seconds → 200\n")
        tunnel.assert_console("  GET /half-second → 200\n  GET /two-seconds → 200\n")

    def test_request_during_a_slow_one_is_dispatched_at_once(self):
        release = threading.Event()
        self.addCleanup(release.set)
        answers = {"/held": [release, response(200, b"held")], "/quick": response(200, b"quick")}
        server = self.local_server(lambda request: answers[request.path])
        tunnel = self.tunnel(server.port)
        tunnel.send("held", path="/held")
        server.wait_requests(1)
        answer = tunnel.exchange("quick", path="/quick")
        self.assertEqual(answer["body"], "quick")
        self.assertFalse(release.is_set())
        release.set()
        answer = tunnel.reply()
        self.assertEqual((answer["requestId"], answer["body"]), ("held", "held"))
        self.assertEqual(server.accepted, 2)

    def test_sequential_requests_share_one_connection(self):
        server = self.local_server()
        tunnel = self.tunnel(server.port)
        for number in range(5):
            method = "POST" if number % 2 else "GET"
            answer = tunnel.exchange(f"s{number}", method=method, path=f"/n{number}", body="b" * number)
            self.assertEqual(answer["status"], 200)
        self.assertEqual([r.connection for r in server.wait_requests(5)], [0] * 5)
        self.assertEqual(server.accepted, 1)

    def test_proxy_variables_do_not_divert_local_requests(self):
        proxy = self.local_server(lambda request: response(200, b"from the proxy"))
        server = self.local_server()
        address = f"http://127.0.0.1:{proxy.port}"
        tunnel = self.tunnel(server.port, env={"HTTP_PROXY": address, "http_proxy": address,
                                               "HTTPS_PROXY": address, "ALL_PROXY": address})
        answer = tunnel.exchange("p1", path="/direct")
        self.assertEqual((answer["status"], answer["body"]), (200, "ok"))
        self.assertEqual(server.wait_requests(1)[0].request_line, "GET /direct HTTP/1.1")
        self.assertEqual((proxy.accepted, proxy.requests), (0, []))

    def test_local_server_on_one_address_family_only(self):
        for host in ("::1", "127.0.0.1"):
            with self.subTest(host=host):
                server = self.local_server(host=host)
                tunnel = self.tunnel(server.port)
                answer = tunnel.exchange("f1", path="/family")
                self.assertEqual((answer["status"], answer["body"]), (200, "ok"))
                self.assertEqual(server.requests[0].header("Host"), f"localhost:{server.port}")
                self.assertEqual(tunnel.logs(), [])


if __name__ == "__main__":
    unittest.main()
