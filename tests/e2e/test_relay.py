"""End-to-end tests of quorvane-relay, the development tunnel service.

The real relay runs with the real client and a local http.server on loopback, and the tests
call it over HTTP. Where a test must see or shape the tunnel messages themselves (their JSON,
a second client, a client that vanishes or misbehaves), a small WebSocket client of the
test's own stands in for quorvane.
"""
import base64
import collections
import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from peers.threaded_http import ThreadedHttpServer
from e2e.harness import CLIENT_BIN, RELAY_BIN, Process, relay_listen_args, start_client

TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA
# Either program's lines: the client stamps them in local time, the relay in UTC.
LOG_LINE = re.compile(rb"^(?:\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}|\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) (.*)$", re.M)


def log_messages(stderr):
    """The messages of the log lines in `stderr`, the client's or the relay's."""
    return [m.decode("utf-8", "replace") for m in LOG_LINE.findall(stderr)]


# --- the parts each test starts --------------------------------------------------------

def start_relay(*args, listen_host="127.0.0.1", env=None, launcher=()):
    """A relay on two free ports. Returns (relay, port): `port` is the owner's side
    (inspector, API, tunnels); callers send to `relay.ingest_port`."""
    for _ in range(5):
        listen, port, ingest_port = relay_listen_args(listen_host)
        relay = Process([*launcher, RELAY_BIN, *listen, *args], env=env)
        relay.ingest_port = ingest_port
        if relay.wait_for_output(b"listening on", timeout=10, stream="stderr"):
            return relay, port
        relay.kill()
        # Tests run side by side: another one may take a free port between its choice
        # and the relay's bind.
        if b"Address already in use" not in relay.stderr:
            break
    raise AssertionError(f"relay did not start: {relay.stderr!r}")


def stop(process):
    process.signal(signal.SIGTERM)
    if process.wait(15) is None:
        process.kill()


def stop_relay(relay):
    """Stops the relay and checks that it ended cleanly (status 0: no crash, no sanitizer report)."""
    stop(relay)
    if relay.proc.returncode != 0:
        raise AssertionError(f"relay exited with {relay.proc.returncode}: {relay.stderr[-3000:]!r}")


class EchoHandler(BaseHTTPRequestHandler):
    """The local server: answers with what it received, as JSON; /slow?seconds=N waits
    first, /raw answers the request body as it is, and X-Want-Status picks the status."""
    protocol_version = "HTTP/1.1"

    def _answer(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        if url.path == "/slow":
            time.sleep(float(parse_qs(url.query)["seconds"][0]))
        if self.answers_raw(url.path):
            data, kind = body, "application/octet-stream"
        else:
            data, kind = self.document(body), "application/json"
        self.send_response(int(self.headers.get("X-Want-Status") or 200))
        self.send_header("Content-Type", kind)
        self.send_header("X-Local", "yes")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _answer

    def record(self, body):
        pass

    def answers_raw(self, path):
        return path == "/raw"

    def document(self, body):
        return json.dumps({"method": self.command, "target": self.path,
                           "headers": [[k, v] for k, v in self.headers.items()],
                           "body": body.decode("utf-8", "replace")}).encode()

    def log_message(self, *args):
        pass


class LocalServer(ThreadedHttpServer):
    def __init__(self):
        super().__init__(EchoHandler)


def start_tunnel_client(endpoint_id, relay_port, local_port):
    client = start_client([endpoint_id, "--host", f"localhost:{relay_port}", "--port", str(local_port)])
    if not client.wait_for_output("Tunnel active".encode(), timeout=10):
        client.kill()
        raise AssertionError(f"client did not connect: {client.stdout!r} {client.stderr!r}")
    return client


def call(port, method, target, body=None, headers=None, timeout=30, host="127.0.0.1"):
    """One HTTP exchange with the relay; returns (status, headers as a dict, body bytes)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        conn.close()


OrderedAnswer = collections.namedtuple("OrderedAnswer", "status fields body caller_port")


def call_in_order(port, method, target, body=None, fields=(), source="127.0.0.1", timeout=30):
    """One HTTP exchange from `source` with `fields` as (name, value) pairs sent in order,
    a name may repeat. Returns the status, the answer's field list (repeats kept), its
    body and the caller's port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for name, value in fields:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        caller_port = conn.sock.getsockname()[1]
        answer = conn.getresponse()
        return OrderedAnswer(answer.status, answer.getheaders(), answer.read(), caller_port)
    finally:
        conn.close()


# --- a stand-in tunnel client ----------------------------------------------------------

class TunnelPeer:
    """A minimal WebSocket client at /tunnel/<id>: the upgrade, masked frames out, whole
    messages in (pings answered, fragments joined)."""

    def __init__(self, port, endpoint_id, timeout=10.0, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /tunnel/{endpoint_id} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.pending = bytearray()
        head = self._read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        self.status = int(head[0].split(" ")[1])
        self.headers = {name.lower(): value.strip()
                        for name, value in (line.split(":", 1) for line in head[1:] if line)}
        self.body = b""
        if self.status == 101:
            expected = base64.b64encode(hashlib.sha1(
                key.encode() + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest()).decode()
            assert self.headers["sec-websocket-accept"] == expected
        else:
            self.body = self._read_exact(int(self.headers.get("content-length", "0")))

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("relay closed the connection")
        self.pending += chunk

    def _read_until(self, marker):
        while marker not in self.pending:
            self._fill()
        end = self.pending.index(marker) + len(marker)
        data = bytes(self.pending[:end])
        del self.pending[:end]
        return data

    def _read_exact(self, count):
        while len(self.pending) < count:
            self._fill()
        data = bytes(self.pending[:count])
        del self.pending[:count]
        return data

    def send_frame(self, opcode, payload):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 1 << 16:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        key = (mask * (length // 4 + 1))[:length]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(length, "big")
        self.sock.sendall(header + mask + masked)

    def send_json(self, message):
        self.send_frame(TEXT, json.dumps(message))

    def receive(self):
        """The next data message as (opcode, payload), or (CLOSE, payload)."""
        message, opcode = bytearray(), None
        while True:
            first, second = self._read_exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read_exact(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read_exact(8))[0]
            assert not second & 0x80, "the relay must not mask its frames"
            payload = self._read_exact(length)
            frame_opcode = first & 0x0F
            if frame_opcode == PING:
                self.send_frame(PONG, payload)
                continue
            if frame_opcode == CLOSE:
                return CLOSE, payload
            if frame_opcode != 0:
                opcode = frame_opcode
            message += payload
            if first & 0x80:
                return opcode, bytes(message)

    def receive_json(self, skip_pings=True):
        while True:
            opcode, payload = self.receive()
            if opcode == CLOSE:
                raise AssertionError(f"relay closed the tunnel: {payload!r}")
            message = json.loads(payload)
            if not (skip_pings and message.get("type") == "ping"):
                return message

    def answer(self, request, status=200, headers=None, body=""):
        self.send_json({"type": "response", "requestId": request["requestId"], "status": status,
                        "headers": headers or {}, "body": body})

    def close(self):
        self.sock.close()


class Background:
    """An HTTP call running in a thread, for callers that wait on the tunnel."""

    def __init__(self, *args, **kwargs):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=args, kwargs=kwargs, daemon=True)
        self.thread.start()

    def _run(self, *args, **kwargs):
        try:
            self.result = call(*args, **kwargs)
        except Exception as e:  # reported by get()
            self.error = e

    def get(self, timeout=15):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("the HTTP call did not finish")
        if self.error:
            raise self.error
        return self.result


# --- tests -------------------------------------------------------------------------------

@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class RelayWithClientTest(unittest.TestCase):
    """The relay, the real client and a local server, shared by the tests of this class."""

    @classmethod
    def setUpClass(cls):
        cls.local = LocalServer()
        cls.relay, cls.port = start_relay()
        cls.ingest = cls.relay.ingest_port
        cls.client = start_tunnel_client("demo", cls.port, cls.local.port)

    @classmethod
    def tearDownClass(cls):
        stop(cls.client)
        stop_relay(cls.relay)
        cls.local.close()

    def test_round_trip_keeps_method_path_query_headers_and_body(self):
        status, headers, body = call(self.ingest, "PUT", "/demo/items/42?color=red&size=9&color=blue",
                                     body=b'{"name":"lamp"}',
                                     headers={"X-Custom": "one", "Content-Type": "application/json",
                                              "X-Want-Status": "201"})
        self.assertEqual(status, 201)
        self.assertEqual(headers["X-Local"], "yes")
        self.assertEqual(headers["Content-Type"], "application/json")
        seen = json.loads(body)
        self.assertEqual(seen["method"], "PUT")
        # One value per name (the first); the client puts them in no fixed order.
        self.assertIn(seen["target"], ("/items/42?color=red&size=9", "/items/42?size=9&color=red"))
        self.assertIn(["X-Custom", "one"], seen["headers"])
        self.assertEqual(seen["body"], '{"name":"lamp"}')
        # The relay logs a request once its answer is on the way, so the line may
        # come a moment after the caller has the answer.
        self.relay.wait_for_output("demo PUT /items/42".encode(), timeout=5, stream="stderr")
        self.assertRegex("\n".join(log_messages(self.relay.stderr)),
                         r"(?m)^demo PUT /items/42\?color=red&size=9&color=blue → 201 \(\d+ ms, 15 bytes in, "
                         rf"{len(body)} out\) from 127\.0\.0\.1:\d+$")

    def test_post_to_the_bare_endpoint_goes_to_the_root_path(self):
        status, _, body = call(self.ingest, "POST", "/demo", body=b"hook")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["target"], "/")

    def test_head_answers_the_length_without_a_body(self):
        status, headers, body = call(self.ingest, "HEAD", "/demo/page")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertGreater(int(headers["Content-Length"]), 0)

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.ingest, timeout=15)
        try:
            for n in range(3):
                conn.request("GET", f"/demo/again?n={n}")
                answer = conn.getresponse()
                self.assertEqual(answer.status, 200)
                self.assertEqual(json.loads(answer.read())["target"], f"/again?n={n}")
        finally:
            conn.close()

    def test_inspector_lists_requests_newest_first_with_names_as_sent(self):
        call(self.ingest, "GET", "/demo/first")
        call(self.ingest, "DELETE", "/demo/%3Cscript%3E?q=%3Cb%3E")
        status, headers, page = call(self.port, "GET", "/demo")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        listing = json.loads(call(self.port, "GET", "/_relay/api/demo/exchanges")[2])
        self.assertTrue(listing["connected"])
        paths = [(e["method"], e["path"], e["query"], e["status"]) for e in listing["exchanges"]]
        self.assertLess(paths.index(("DELETE", "/%3Cscript%3E", "q=%3Cb%3E", 200)),
                        paths.index(("GET", "/first", "", 200)))

    def test_inspector_keeps_caller_supplied_names_as_data(self):
        call(self.ingest, "GET", "/x%22%3E/<b>")  # raw < > in the target, as a careless caller sends
        listing = json.loads(call(self.port, "GET", "/_relay/api/x%2522%253E/exchanges")[2])
        self.assertEqual(listing["endpoint"], "x%22%3E")
        self.assertEqual(listing["exchanges"][0]["path"], "/<b>")
        # Nothing from the caller is part of the page's markup.
        page = call(self.port, "GET", "/x%22%3E")[2].decode()
        self.assertNotIn("<b>", page)

    def test_two_hundred_parallel_requests_are_each_answered_once_and_correctly(self):
        def one(n):
            body = f"payload {n} " * (n % 7 + 1)
            status, _, answer = call(self.ingest, "POST", f"/demo/parallel?n={n}", body=body.encode())
            return n, status, json.loads(answer), body

        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(one, range(200), timeout=120))
        self.assertEqual(len(results), 200)
        for n, status, seen, body in results:
            self.assertEqual(status, 200)
            self.assertEqual(seen["target"], f"/parallel?n={n}")
            self.assertEqual(seen["body"], body)
        # Log lines follow the answers, so the last few may come a moment later.
        deadline = time.monotonic() + 5
        while True:
            lines = [m for m in log_messages(self.relay.stderr) if "/parallel?n=" in m]
            if len(lines) >= 200 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(lines), 200)

    def test_a_100_mib_body_passes_both_ways(self):
        body = (b"0123456789abcdef" * 64 + b"\n") * (100 * 1024 * 1024 // 1025 + 1)
        status, _, answer = call(self.ingest, "POST", "/demo/raw", body=body, timeout=120)
        self.assertEqual(status, 200)
        self.assertEqual(len(answer), len(body))
        self.assertEqual(hashlib.sha256(answer).digest(), hashlib.sha256(body).digest())


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class RelayTunnelMessagesTest(unittest.TestCase):
    """What the relay puts into the tunnel and how it treats what comes back."""

    def setUp(self):
        self.relay, self.port = start_relay("--reply-timeout", "5", "--ping-interval", "0.3")
        self.ingest = self.relay.ingest_port
        self.addCleanup(stop_relay, self.relay)

    def peer(self, endpoint_id="hooks"):
        peer = TunnelPeer(self.port, endpoint_id)
        self.addCleanup(peer.close)
        self.assertEqual(peer.status, 101)
        return peer

    def test_request_message_carries_the_request_as_written(self):
        peer = self.peer()
        cases = [
            # (method, target, headers, body) -> expected parts of the message
            (("POST", "/hooks/a/b%20c?x=1&y=a+b%26c&x=2&flag&e=%E2%9C%93", {"X-Trace": "t1"}, b"hello"),
             {"method": "POST", "path": "/a/b%20c",
              "queryParams": {"x": "1", "y": "a+b%26c", "flag": "", "e": "%E2%9C%93"},
              "body": "hello"}),
            (("DELETE", "/hooks", {}, None), {"method": "DELETE", "path": "/", "queryParams": {}}),
            (("GET", "/hooks/?only=", {}, None), {"method": "GET", "path": "/", "queryParams": {"only": ""}}),
        ]
        for (method, target, headers, body), expected in cases:
            with self.subTest(target=target):
                caller = Background(self.ingest, method, target, body=body, headers=headers)
                message = peer.receive_json()
                peer.answer(message, 200, {"X-Answer": "ok"}, "done")
                self.assertEqual(caller.get()[2], b"done")
                self.assertEqual(message["type"], "request")
                self.assertRegex(message["requestId"], r"^\S+$")
                for key, value in expected.items():
                    self.assertEqual(message[key], value)
                if body is None:
                    self.assertNotIn("body", message)
                for name, value in headers.items():
                    self.assertEqual(message["headers"][name], value)
                self.assertIn("Host", message["headers"])

    def test_header_fields_keep_the_first_value_and_the_callers_spelling(self):
        peer = self.peer()
        with socket.create_connection(("127.0.0.1", self.ingest), timeout=10) as raw:
            raw.sendall(b"GET /hooks/h HTTP/1.1\r\nHost: x\r\nx-MiXed: first\r\nX-MIXED: second\r\n"
                        b"Connection: close\r\n\r\n")
            message = peer.receive_json()
            peer.answer(message, 204)
            self.assertTrue(raw.recv(4096).startswith(b"HTTP/1.1 204 "))
        self.assertEqual(message["headers"]["x-MiXed"], "first")
        self.assertNotIn("X-MIXED", message["headers"])

    def test_request_identifiers_are_unique(self):
        peer = self.peer()
        callers = [Background(self.ingest, "GET", f"/hooks/n{n}") for n in range(20)]
        messages = [peer.receive_json() for _ in callers]
        for message in messages:
            peer.answer(message, 200, {}, message["path"])
        self.assertEqual(len({m["requestId"] for m in messages}), 20)
        for n, caller in enumerate(callers):
            self.assertEqual(caller.get()[2], f"/n{n}".encode())

    def test_response_status_headers_and_body_reach_the_caller(self):
        peer = self.peer()
        caller = Background(self.ingest, "GET", "/hooks/r")
        message = peer.receive_json()
        peer.answer(message, 418, {"X-One": "1", "Content-Type": "text/plain", "Content-Length": "999",
                                   "Transfer-Encoding": "chunked", "Bad\r\nName": "x"}, "short and stout ✓")
        status, headers, body = caller.get()
        self.assertEqual(status, 418)
        self.assertEqual(headers["X-One"], "1")
        self.assertEqual(headers["Content-Type"], "text/plain")
        self.assertEqual(body, "short and stout ✓".encode())
        self.assertEqual(headers["Content-Length"], str(len(body)))
        self.assertNotIn("Transfer-Encoding", headers)

    def test_no_client_gives_502_with_a_json_error(self):
        status, headers, body = call(self.ingest, "POST", "/nobody/x", body=b"1")
        self.assertEqual(status, 502)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(json.loads(body), {"error": "no client connected for endpoint nobody"})

    def test_second_client_for_an_endpoint_is_refused_with_409(self):
        first = self.peer("taken")
        second = TunnelPeer(self.port, "taken")
        second.close()
        self.assertEqual(second.status, 409)
        self.assertIn("taken already has a connected client", json.loads(second.body)["error"])
        # The first client keeps the endpoint, and another endpoint is free.
        caller = Background(self.ingest, "GET", "/taken/still")
        first.answer(first.receive_json(), 200, {}, "first")
        self.assertEqual(caller.get()[2], b"first")
        self.peer("other")

    def test_endpoint_is_free_again_after_its_client_leaves(self):
        self.peer("cycle").close()
        deadline = time.monotonic() + 10
        while True:
            again = TunnelPeer(self.port, "cycle")
            again.close()
            if again.status == 101 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(again.status, 101)

    def test_client_that_vanishes_mid_request_gives_its_callers_502_at_once(self):
        peer = self.peer("gone")
        callers = [Background(self.ingest, "GET", f"/gone/{n}") for n in range(3)]
        for _ in callers:
            peer.receive_json()
        peer.sock.shutdown(socket.SHUT_RDWR)
        peer.close()
        for caller in callers:
            status, _, body = caller.get()
            self.assertEqual(status, 502)
            # Not the 504 of the reply timeout: the callers learn of the disconnect.
            self.assertIn("disconnected", json.loads(body)["error"])

    def test_pings_are_sent_at_the_interval(self):
        peer = self.peer()
        self.assertEqual(peer.receive_json(skip_pings=False), {"type": "ping"})
        self.assertEqual(peer.receive_json(skip_pings=False), {"type": "ping"})

    def test_bad_messages_are_logged_and_the_tunnel_goes_on(self):
        peer = self.peer("messy")
        caller = Background(self.ingest, "GET", "/messy/a")
        message = peer.receive_json()
        for bad in ("not json", "[1,2]", '{"type":"response","requestId":"nope","status":200,"headers":{},"body":""}',
                    '{"type":"hello"}', '{"no":"type"}'):
            peer.send_frame(TEXT, bad)
        peer.answer(message, 200, {}, "fine")
        self.assertEqual(caller.get()[2], b"fine")
        # A response naming a waiting request but malformed answers that caller with 502 at once.
        caller = Background(self.ingest, "GET", "/messy/b")
        message = peer.receive_json()
        peer.send_json({"type": "response", "requestId": message["requestId"], "status": "200"})
        status, _, body = caller.get()
        self.assertEqual(status, 502)
        self.assertIn("status", json.loads(body)["error"])
        log = "\n".join(log_messages(self.relay.stderr))
        self.assertIn("messy ignored a message from the client", log)
        self.assertIn('unknown request "nope"', log)

    def test_late_response_after_504_is_ignored(self):
        relay, port = start_relay("--reply-timeout", "0.5")
        self.addCleanup(stop_relay, relay)
        peer = TunnelPeer(port, "late")
        self.addCleanup(peer.close)
        status, _, body = call(relay.ingest_port, "GET", "/late/x")
        self.assertEqual(status, 504)
        self.assertIn("no response", json.loads(body)["error"])
        message = peer.receive_json()
        peer.answer(message, 200, {}, "too late")
        caller = Background(relay.ingest_port, "GET", "/late/y")
        peer.answer(peer.receive_json(), 200, {}, "in time")
        self.assertEqual(caller.get()[2], b"in time")

    def test_malformed_http_gets_400_and_the_relay_goes_on(self):
        for port in (self.port, self.ingest):
            for raw in (b"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: zz\r\n\r\n",
                        b"GET /a b HTTP/1.1\r\n\r\n",
                        b"\x00\x01\x02 / HTTP/1.1\r\n\r\n"):
                with self.subTest(port=port, raw=raw), socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(raw)
                    answer = b""
                    while chunk := s.recv(4096):
                        answer += chunk
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
        self.assertEqual(call(self.port, "GET", "/")[0], 200)
        self.assertEqual(call(self.ingest, "GET", "/nobody")[0], 502)

    def test_tunnel_path_without_upgrade_and_bad_targets(self):
        owner, ingest = self.port, self.ingest
        to_ingest = ("this address serves the inspector and the clients; callers send to the endpoint's "
                     f"ingest URL, http://127.0.0.1:{ingest}/hooks/...")
        cases = [
            # (listener, method, target, status, the error when it is not left out)
            (owner, "GET", "/tunnel/abc", 426, None),
            (owner, "POST", "/", 404, None),
            (owner, "GET", "//x", 404, None),
            (owner, "GET", "/tunnel", 404, None),
            (owner, "GET", "/_relay", 404, None),
            (owner, "POST", "/hooks/x", 404, to_ingest),
            (owner, "POST", "/hooks", 404, to_ingest),
            (ingest, "GET", "/", 404, None),
            (ingest, "GET", "/tunnel/abc", 404, None),
            (ingest, "GET", "/_relay/api/hooks/exchanges", 404, None),
        ]
        for port, method, target, status, error in cases:
            with self.subTest(port="owner" if port == owner else "ingest", method=method, target=target):
                got, _, body = call(port, method, target)
                self.assertEqual(got, status, body)
                if error:
                    self.assertEqual(json.loads(body), {"error": error})


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class RelayLimitsTest(unittest.TestCase):

    def test_slow_local_server_gives_504_after_the_reply_timeout(self):
        local = LocalServer()
        self.addCleanup(local.close)
        relay, port = start_relay("--reply-timeout", "1")
        self.addCleanup(stop_relay, relay)
        client = start_tunnel_client("slow", port, local.port)
        self.addCleanup(stop, client)
        status, headers, body = call(relay.ingest_port, "GET", "/slow/slow?seconds=3")
        self.assertEqual(status, 504)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(json.loads(body), {"error": "no response from the client for endpoint slow within 1 s"})
        # The answer that arrives later is dropped, and the tunnel still works.
        self.assertTrue(relay.wait_for_output(b"ignored a response for unknown request", timeout=10, stream="stderr"))
        self.assertEqual(call(relay.ingest_port, "GET", "/slow/quick")[0], 200)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class RelayIpv6Test(unittest.TestCase):

    def test_listens_on_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no ::1 here")
        relay, port = start_relay(listen_host="::1")
        self.addCleanup(stop_relay, relay)
        peer = TunnelPeer(port, "six", host="::1")
        self.addCleanup(peer.close)
        self.assertEqual(peer.status, 101)
        caller = Background(relay.ingest_port, "GET", "/six/v6?x=1", host="::1")
        message = peer.receive_json()
        self.assertEqual((message["path"], message["queryParams"]), ("/v6", {"x": "1"}))
        peer.answer(message, 200, {}, "over six")
        self.assertEqual(caller.get()[2], b"over six")


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class RelayShutdownTest(unittest.TestCase):

    def test_sigterm_closes_clients_with_1001_answers_waiting_callers_503_and_exits_0(self):
        local = LocalServer()
        self.addCleanup(local.close)
        relay, port = start_relay()
        client = start_tunnel_client("bye", port, local.port)
        self.addCleanup(client.kill)
        self.addCleanup(relay.kill)
        waiting_peer = TunnelPeer(port, "waiting")
        self.addCleanup(waiting_peer.close)
        caller = Background(relay.ingest_port, "GET", "/waiting/forever")
        waiting_peer.receive_json()

        relay.signal(signal.SIGTERM)
        status, _, body = caller.get()
        self.assertEqual(status, 503)
        self.assertIn("shutting down", json.loads(body)["error"])
        opcode, payload = waiting_peer.receive()
        self.assertEqual((opcode, payload), (CLOSE, struct.pack("!H", 1001) + b"the relay is shutting down"))
        waiting_peer.send_frame(CLOSE, payload[:2])

        self.assertEqual(client.wait(10), 0)
        # The client's log says why in its own terms.
        self.assertIn("Read error: websocket: close 1001 (going away): the relay is shutting down",
                      log_messages(client.stderr))
        self.assertEqual(relay.wait(15), 0)
        self.assertIn("shutting down (SIGTERM)", log_messages(relay.stderr))


if __name__ == "__main__":
    unittest.main()
