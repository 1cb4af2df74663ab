"""End-to-end tests of the relay's inspector API: every exchange in full (JSON, raw bodies),
the routes under /_relay that never shadow a forwarded path, the history's bounds, the live
event stream, replay through the real client to a real local server, copy as curl run by a
real shell, and the public URLs of both sides.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from peers.threaded_http import ThreadedHttpServer
from e2e.harness import CLIENT_BIN, RELAY_BIN, Process, relay_listen_args
from e2e.test_relay import EchoHandler, TunnelPeer, call, start_relay, start_tunnel_client, stop, stop_relay
from e2e.test_relay_hardening import memory_kib, start_measured_relay

JSON_TYPE = {"Content-Type": "application/json"}


class RecordingHandler(EchoHandler):
    """The local server: keeps every request it gets (method, target, header list, body)
    and answers with a small JSON document, or with the request body itself at /raw."""

    def record(self, body):
        self.server.received.append((self.command, self.path, list(self.headers.items()), body))

    def answers_raw(self, path):
        return path.startswith("/raw")

    def document(self, body):
        return json.dumps({"seen": self.path}).encode()


class RecordingServer(ThreadedHttpServer):
    def __init__(self):
        super().__init__(RecordingHandler)
        self.server.received = []

    @property
    def received(self):
        return self.server.received


def api(port, path, method="GET", body=None, headers=None):
    status, answer_headers, data = call(port, method, "/_relay/api" + path, body=body, headers=headers)
    return status, answer_headers, data


def api_json(port, path, method="GET", body=None, headers=None):
    status, answer_headers, data = api(port, path, method, body, headers)
    return status, json.loads(data)


def last_number(port, endpoint):
    status, listing = api_json(port, f"/{endpoint}/exchanges")
    return listing["exchanges"][0]["id"] if listing["exchanges"] else 0


def replay(port, endpoint, number, changes=None, headers=None):
    body = b"" if changes is None else json.dumps(changes).encode()
    return api(port, f"/{endpoint}/exchanges/{number}/replay", "POST", body, {**JSON_TYPE, **(headers or {})})


class EventReader:
    """A raw Server-Sent Events subscriber: the answer's head, then one event at a time."""

    def __init__(self, port, endpoint, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(f"GET /_relay/api/{endpoint}/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.pending = b""
        head = self._until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        self.status = int(head[0].split(" ")[1])
        self.headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in head[1:] if line)}

    def _until(self, marker):
        while marker not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("event stream closed")
            self.pending += chunk
        at = self.pending.index(marker) + len(marker)
        data, self.pending = self.pending[:at], self.pending[at:]
        return data

    def next(self, skip_comments=True):
        """(event name, data as JSON), or ("", comment) for a comment block."""
        while True:
            block = self._until(b"\n\n").decode()
            lines = block.strip("\n").split("\n")
            if lines[0].startswith(":"):
                if skip_comments:
                    continue
                return "", lines[0]
            fields = dict(line.split(": ", 1) for line in lines)
            return fields["event"], json.loads(fields["data"])

    def close(self):
        self.sock.close()


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class InspectorApiTest(unittest.TestCase):
    """The relay, the real client and a recording local server, shared by the tests."""

    @classmethod
    def setUpClass(cls):
        cls.local = RecordingServer()
        cls.relay, cls.port = start_relay("--reply-timeout", "10")
        cls.ingest_port = cls.relay.ingest_port
        cls.client = start_tunnel_client("demo", cls.port, cls.local.port)

    @classmethod
    def tearDownClass(cls):
        stop(cls.client)
        stop_relay(cls.relay)
        cls.local.close()

    def send(self, method, target, body=None, headers=None):
        status, answer_headers, data = call(self.ingest_port, method, "/demo" + target, body=body, headers=headers)
        return last_number(self.port, "demo")

    def test_one_exchange_in_full_for_each_kind_of_body(self):
        form = b"name=J%C3%BCrgen+M&tags=a%26b"
        binary = bytes(range(256)) * 4
        latin1 = "caf\xe9 cr\xe8me".encode("latin-1")
        cases = [
            # (method, target, headers, body, expected body JSON members)
            ("POST", "/hook?a=1&b=%20", {"Content-Type": "application/json", "X-Signature": "sha256=abc"},
             b'{"event":"signup","n":1}',
             {"encoding": "utf8", "data": '{"event":"signup","n":1}', "contentType": "application/json"}),
            ("PUT", "/form", {"Content-Type": "application/x-www-form-urlencoded"}, form,
             {"encoding": "utf8", "data": form.decode(), "contentType": "application/x-www-form-urlencoded"}),
            ("POST", "/raw", {"Content-Type": "application/octet-stream"}, binary,
             {"encoding": "base64", "data": base64.b64encode(binary).decode(), "contentType": "application/octet-stream"}),
            ("PATCH", "/latin", {}, latin1,
             {"encoding": "base64", "data": base64.b64encode(latin1).decode(), "contentType": None}),
            ("GET", "/plain", {}, None, {"encoding": "utf8", "data": "", "contentType": None}),
        ]
        for method, target, headers, body, expected in cases:
            with self.subTest(method=method, target=target):
                number = self.send(method, target, body, headers)
                status, exchange = api_json(self.port, f"/demo/exchanges/{number}")
                self.assertEqual(status, 200)
                path, _, query = target.partition("?")
                self.assertEqual((exchange["id"], exchange["method"], exchange["path"], exchange["query"]),
                                 (number, method, path, query))
                self.assertEqual((exchange["status"], exchange["error"], exchange["replayOf"]), (200, None, None))
                self.assertRegex(exchange["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                self.assertGreaterEqual(exchange["durationMs"], 0)
                self.assertEqual(exchange["url"], f"http://127.0.0.1:{self.ingest_port}/demo{target}")
                request = exchange["request"]
                self.assertEqual((request["method"], request["path"], request["query"]), (method, path, query))
                for name, value in headers.items():
                    self.assertIn([name, value], request["headers"])
                self.assertNotIn("Accept-Encoding", [name for name, _ in request["headers"]])
                size = len(body or b"")
                self.assertEqual(request["body"], {"size": size, "stored": size, "dataBytes": size, **expected})
                response = exchange["response"]
                self.assertEqual(response["status"], 200)
                self.assertIn(["X-Local", "yes"], response["headers"])
                links = exchange["links"]
                self.assertEqual(links, {"self": f"/_relay/api/demo/exchanges/{number}",
                                         "page": f"/_relay/exchange/demo/{number}",
                                         "replay": f"/_relay/api/demo/exchanges/{number}/replay",
                                         "requestBody": f"/_relay/api/demo/exchanges/{number}/request.body",
                                         "responseBody": f"/_relay/api/demo/exchanges/{number}/response.body"})

                status, raw_headers, raw = api(self.port, f"/demo/exchanges/{number}/request.body")
                self.assertEqual((status, raw), (200, body or b""))
                self.assertEqual(raw_headers["Content-Type"], "application/octet-stream")
                self.assertEqual(raw_headers["Content-Disposition"], f'attachment; filename="demo-{number}-request.body"')
                self.assertEqual(raw_headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(raw_headers["Content-Security-Policy"], "sandbox")
                status, raw_headers, raw = api(self.port, f"/demo/exchanges/{number}/response.body")
                self.assertEqual(status, 200)
                # Binary bodies travel as base64 between relay and client: every byte arrives.
                expected_raw = body if target == "/raw" else None
                self.assertEqual(raw, expected_raw or json.dumps({"seen": target}).encode())
                self.assertEqual(response["body"]["size"], len(raw))
                self.assertEqual(raw_headers["Content-Disposition"], f'attachment; filename="demo-{number}-response.body"')

    def test_list_is_newest_first_with_summaries(self):
        first = self.send("GET", "/list-a")
        second = self.send("DELETE", "/list-b?x=1", headers={"X-Want-Status": "404"})
        status, headers, data = api(self.port, "/demo/exchanges")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        listing = json.loads(data)
        self.assertEqual((listing["endpoint"], listing["connected"]), ("demo", True))
        self.assertEqual(listing["publicUrl"], f"http://127.0.0.1:{self.ingest_port}/demo")
        self.assertEqual(listing["clientHost"], f"localhost:{self.port}")
        numbers = [e["id"] for e in listing["exchanges"]]
        self.assertEqual(numbers, sorted(numbers, reverse=True))
        summary = listing["exchanges"][numbers.index(second)]
        self.assertEqual({k: summary[k] for k in ("method", "path", "query", "status", "error", "replayOf")},
                         {"method": "DELETE", "path": "/list-b", "query": "x=1", "status": 404, "error": None,
                          "replayOf": None})
        self.assertEqual(set(summary), {"id", "time", "durationMs", "method", "path", "query", "status", "error",
                                        "replayOf", "links"})
        self.assertIn(first, numbers)

    def test_pages_and_assets_carry_the_security_fields(self):
        number = self.send("GET", "/paged")
        for target in ("/demo", f"/_relay/exchange/demo/{number}"):
            with self.subTest(target=target):
                status, headers, page = call(self.port, "GET", target)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith("text/html"))
                self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
                self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
                self.assertEqual((headers["X-Content-Type-Options"], headers["Referrer-Policy"],
                                  headers["Cache-Control"]), ("nosniff", "no-referrer", "no-store"))
        for name, kind in (("inspector.js", "text/javascript"), ("inspector.css", "text/css")):
            with self.subTest(asset=name):
                status, headers, _ = call(self.port, "GET", f"/_relay/static/{name}")
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith(kind))

    def test_unknown_routes_exchanges_and_methods(self):
        cases = [
            # (method, target, status, JSON error expected)
            ("GET", "/_relay/api/demo/exchanges/999999", 404, True),
            ("GET", "/_relay/api/demo/exchanges/999999/request.body", 404, True),
            ("GET", "/_relay/api/demo/exchanges/999999/response.body", 404, True),
            ("GET", "/_relay/api/demo/exchanges/0", 404, True),
            ("GET", "/_relay/api/demo/exchanges/x", 404, True),
            ("GET", "/_relay/api/demo/exchanges/1/other", 404, True),
            ("GET", "/_relay/api/demo/bogus", 404, True),
            ("GET", "/_relay/api/demo%zz/exchanges", 404, True),
            ("GET", "/_relay", 404, True),
            ("GET", "/_relay/", 404, True),
            ("POST", "/_relay/api/demo/exchanges", 405, True),
            ("GET", "/_relay/api/demo/exchanges/1/replay", 405, True),
            ("GET", "/_relay/exchange/demo/999999", 404, False),
            ("GET", "/_relay/static/nothing.js", 404, False),
        ]
        for method, target, status, is_json in cases:
            with self.subTest(method=method, target=target):
                got, headers, body = call(self.port, method, target)
                self.assertEqual(got, status, body)
                if is_json:
                    self.assertEqual(headers["Content-Type"], "application/json")
                    self.assertIn("error", json.loads(body))
                else:
                    self.assertTrue(headers["Content-Type"].startswith("text/html"))
                    self.assertIn("Content-Security-Policy", headers)

    def test_an_endpoint_without_exchanges_lists_none(self):
        status, listing = api_json(self.port, "/nothing-here/exchanges")
        self.assertEqual(status, 200)
        self.assertEqual((listing["connected"], listing["exchanges"]), (False, []))

    def test_reserved_ids_are_refused_to_clients(self):
        for endpoint in ("_relay", "tunnel"):
            with self.subTest(endpoint=endpoint):
                peer = TunnelPeer(self.port, endpoint)
                peer.close()
                self.assertEqual(peer.status, 409)
                self.assertIn(f"endpoint id {endpoint} is reserved", json.loads(peer.body)["error"])

    def test_paths_under_an_endpoint_that_look_like_routes_are_forwarded(self):
        targets = ["/_relay/api/demo/exchanges", "/_relay", "/_relay/static/inspector.js",
                   "/tunnel/demo", "/_relay/api/demo/exchanges/1/replay", "/_relay/api/demo/events"]
        for method in ("GET", "POST", "DELETE"):
            for target in targets:
                with self.subTest(method=method, target=target):
                    del self.local.received[:]
                    status, headers, body = call(self.ingest_port, method, "/demo" + target, body=b"x")
                    self.assertEqual((status, headers.get("X-Local")), (200, "yes"))
                    self.assertEqual([(m, t) for m, t, _, _ in self.local.received], [(method, target)])

    def test_replay_sends_the_stored_request_again_without_the_replay_callers_fields(self):
        headers = {"Content-Type": "application/json", "X-Signature": "t=1,v1=abc", "Cookie": "session=caller",
                   "User-Agent": "webhook-sender/2"}
        del self.local.received[:]
        number = self.send("POST", "/hook/replayed?id=7&x=%20", b'{"paid":true}', headers)
        status, headers_back, data = replay(self.port, "demo", number, {},
                                            {"Cookie": "relay=secret", "Origin": f"http://127.0.0.1:{self.port}",
                                             "X-Replay-Caller": "1"})
        self.assertEqual(status, 200, data)
        exchange = json.loads(data)
        self.assertEqual((exchange["replayOf"], exchange["status"], exchange["error"]), (number, 200, None))
        self.assertEqual(exchange["id"], last_number(self.port, "demo"))
        original, again = self.local.received
        self.assertEqual(again, original)
        sent_names = [name for name, _ in again[2]]
        self.assertNotIn("Origin", sent_names)
        self.assertNotIn("X-Replay-Caller", sent_names)
        self.assertIn(("Cookie", "session=caller"), again[2])
        # The replay is in the list, linked to the exchange it replays.
        listing = api_json(self.port, "/demo/exchanges")[1]
        self.assertEqual(listing["exchanges"][0]["replayOf"], number)

    def test_replay_with_changes(self):
        number = self.send("POST", "/change-me?a=1", b"before", {"X-Old": "1", "Content-Type": "text/plain"})
        cases = [
            ({"method": "PUT", "path": "/changed?y=2", "headers": [["X-New", "yes"], ["Content-Type", "text/x"]],
              "body": "after ✓"},
             ("PUT", "/changed?y=2", "after ✓".encode(), {"X-New": "yes"}, {"X-Old"})),
            ({"bodyBase64": base64.b64encode(b"\x00\x01binary").decode()},
             ("POST", "/change-me?a=1", b"\x00\x01binary", {"X-Old": "1"}, set())),
            ({"path": "/only-path"}, ("POST", "/only-path", b"before", {"X-Old": "1"}, set())),
            ({"headers": []}, ("POST", "/change-me?a=1", b"before", {}, {"X-Old", "Content-Type"})),
        ]
        for changes, (method, target, body, present, absent) in cases:
            with self.subTest(changes=changes):
                del self.local.received[:]
                status, _, data = replay(self.port, "demo", number, changes)
                self.assertEqual(status, 200, data)
                exchange = json.loads(data)
                self.assertEqual(exchange["replayOf"], number)
                (got_method, got_target, got_headers, got_body), = self.local.received
                # Bodies travel as text through the tunnel: what is not UTF-8 becomes U+FFFD.
                self.assertEqual((got_method, got_target), (method, target))
                self.assertEqual(got_body, body.decode("utf-8", "replace").encode())
                names = dict(got_headers)
                for name, value in present.items():
                    self.assertEqual(names.get(name), value)
                for name in absent:
                    self.assertNotIn(name, names)
                stored = api(self.port, f"/demo/exchanges/{exchange['id']}/request.body")[2]
                self.assertEqual(stored, body)
                # The exchange's fields describe the body that was sent, not the first one.
                lengths = [v for n, v in exchange["request"]["headers"] if n.lower() == "content-length"]
                self.assertIn(lengths, ([], [str(len(body))]))

    def test_replay_refuses_bad_input_foreign_origins_and_other_content_types(self):
        number = self.send("POST", "/guarded", b"x")
        del self.local.received[:]
        before = last_number(self.port, "demo")
        bad_bodies = [b"not json", b"[1]", b'"x"', b'{"method":"GET POST"}', b'{"method":1}',
                      b'{"path":"no-slash"}', b'{"path":"/a b"}', b'{"headers":{"A":"b"}}', b'{"headers":[["A"]]}',
                      b'{"headers":[["A b","c"]]}', b'{"headers":[["A","b\\r\\nX: y"]]}', b'{"bodyBase64":"%%"}',
                      b'{"body":"a","bodyBase64":"YQ=="}', b'{"unknown":1}']
        for body in bad_bodies:
            with self.subTest(body=body):
                status, _, data = api(self.port, f"/demo/exchanges/{number}/replay", "POST", body, JSON_TYPE)
                self.assertEqual(status, 400, data)
                self.assertIn("bad replay", json.loads(data)["error"])
        refusals = [
            ({"Content-Type": "application/json", "Origin": "http://evil.example"}, 403),
            ({"Content-Type": "application/json", "Origin": "null"}, 403),
            ({"Content-Type": "text/plain"}, 415),
            ({"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ({}, 415),
        ]
        for headers, status in refusals:
            with self.subTest(headers=headers):
                got, _, data = api(self.port, f"/demo/exchanges/{number}/replay", "POST", b"{}", headers)
                self.assertEqual(got, status, data)
                self.assertIn("error", json.loads(data))
        status, _, data = api(self.port, "/demo/exchanges/999999/replay", "POST", b"{}", JSON_TYPE)
        self.assertEqual(status, 404)
        self.assertEqual(self.local.received, [])
        self.assertEqual(last_number(self.port, "demo"), before)

    def test_curl_field_sends_the_same_request_through_a_real_shell(self):
        if not shutil.which("curl"):
            self.skipTest("no curl")
        tricky = "it's \"quoted\" $(touch pwned) `touch pwned2` $HOME\nsecond line\t\\ ✓"
        cases = [
            ("POST", "/curl/a?q='x'&r=$(id)", {"Content-Type": "text/plain", "X-Quote": "a'b\"c"}, tricky.encode()),
            ("GET", "/curl/plain", {"X-Empty": ""}, None),
            ("PUT", "/curl/bin", {"Content-Type": "application/octet-stream"}, b"\x00\xff\xfe binary\n"),
            ("DELETE", "/curl/[x]", {}, None),
        ]
        for method, target, headers, body in cases:
            with self.subTest(method=method, target=target), tempfile.TemporaryDirectory() as folder:
                number = self.send(method, target, body, headers)
                exchange = api_json(self.port, f"/demo/exchanges/{number}")[1]
                command = exchange["curl"]
                if "@" + f"demo-{number}-request.body" in command:
                    with open(os.path.join(folder, f"demo-{number}-request.body"), "wb") as f:
                        f.write(api(self.port, f"/demo/exchanges/{number}/request.body")[2])
                del self.local.received[:]
                done = subprocess.run(["sh", "-c", command + " -sS -o /dev/null --noproxy '*'"], cwd=folder,
                                      capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder, "pwned")))
                self.assertFalse(os.path.exists(os.path.join(folder, "pwned2")))
                (got_method, got_target, got_headers, got_body), = self.local.received
                self.assertEqual((got_method, got_target, got_body.decode("utf-8", "replace")),
                                 (method, target, (body or b"").decode("utf-8", "replace")))
                for name, value in headers.items():
                    self.assertIn((name, value), got_headers)
                again = api_json(self.port, f"/demo/exchanges/{last_number(self.port, 'demo')}")[1]
                self.assertEqual(again["request"]["body"]["size"], len(body or b""))


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class InspectorWithoutClientTest(unittest.TestCase):
    """Replay without a client, the history's bounds and the event stream; no client needed."""

    def relay(self, *args):
        """A relay of the test's own: (relay, its owner's port, its ingest port)."""
        relay, port = start_relay(*args)
        self.addCleanup(stop_relay, relay)
        return relay, port, relay.ingest_port

    def test_replay_without_a_client_answers_503_and_records_nothing(self):
        _, port, ingest_port = self.relay()
        peer = TunnelPeer(port, "gone")
        caller = threading.Thread(target=call, args=(ingest_port, "POST", "/gone/hook", b"payload"))
        caller.start()
        peer.answer(peer.receive_json(), 200, {}, "ok")
        caller.join(10)
        peer.close()
        deadline = time.monotonic() + 10
        while api_json(port, "/gone/exchanges")[1]["connected"] and time.monotonic() < deadline:
            time.sleep(0.05)
        status, _, data = replay(port, "gone", 1)
        self.assertEqual(status, 503)
        self.assertEqual(json.loads(data), {"error": "no client is connected for endpoint gone; nothing was sent"})
        self.assertEqual([e["id"] for e in api_json(port, "/gone/exchanges")[1]["exchanges"]], [1])

    def test_relay_made_answers_carry_their_reason(self):
        _, port, ingest_port = self.relay()
        call(ingest_port, "GET", "/nobody/x")
        exchange = api_json(port, "/nobody/exchanges/1")[1]
        self.assertEqual((exchange["status"], exchange["error"], exchange["response"]),
                         (502, "no client connected for endpoint nobody", None))

    def test_a_body_over_the_endpoint_bound_is_kept_cut(self):
        _, port, ingest_port = self.relay("--history-per-endpoint", "64")
        peer = TunnelPeer(port, "big")
        self.addCleanup(peer.close)
        body = os.urandom(200 * 1024).hex().encode()[:200 * 1024]
        caller = threading.Thread(target=call, args=(ingest_port, "POST", "/big/upload", body))
        caller.start()
        message = peer.receive_json()
        self.assertEqual(len(message["body"]), len(body))
        peer.answer(message, 200, {}, "small answer")
        caller.join(10)
        exchange = api_json(port, "/big/exchanges/1")[1]
        request_body = exchange["request"]["body"]
        self.assertEqual(request_body["size"], len(body))
        self.assertLess(request_body["stored"], 64 * 1024)
        self.assertEqual(exchange["response"]["body"]["data"], "small answer")
        stored = api(port, "/big/exchanges/1/request.body")[2]
        self.assertEqual(stored, body[:request_body["stored"]])
        self.assertIn("--data-binary '@big-1-request.body'", exchange["curl"])
        # An exact replay of a cut body is refused; one with the body given goes.
        status, _, data = replay(port, "big", 1)
        self.assertEqual(status, 409, data)
        self.assertIn("incomplete", json.loads(data)["error"])
        replayer = threading.Thread(target=replay, args=(port, "big", 1, {"body": "short"}))
        replayer.start()
        message = peer.receive_json()
        self.assertEqual(message["body"], "short")
        peer.answer(message, 200, {}, "")
        replayer.join(10)

    def test_many_exchanges_drop_the_oldest_and_numbers_are_not_reused(self):
        _, port, ingest_port = self.relay()
        for n in range(130):
            call(ingest_port, "GET", f"/many/n{n}")
        numbers = [e["id"] for e in api_json(port, "/many/exchanges")[1]["exchanges"]]
        self.assertEqual(numbers, list(range(130, 30, -1)))
        self.assertEqual(api(port, "/many/exchanges/30")[0], 404)
        self.assertEqual(api_json(port, "/many/exchanges/31")[1]["path"], "/n30")
        call(ingest_port, "GET", "/many/last")
        self.assertEqual(last_number(port, "many"), 131)

    def test_the_total_bound_drops_the_oldest_exchanges_of_all_endpoints(self):
        _, port, ingest_port = self.relay("--history-total", "0.25")
        filler = "/" + "f" * 50000
        for n in range(6):
            call(ingest_port, "GET", f"/{'ab'[n % 2]}{filler}?n={n}")
        kept = {endpoint: [e["query"] for e in api_json(port, f"/{endpoint}/exchanges")[1]["exchanges"]]
                for endpoint in "ab"}
        everything = sorted(kept["a"] + kept["b"])
        self.assertLess(len(everything), 6)
        self.assertEqual(everything, [f"n={n}" for n in range(6 - len(everything), 6)])

    def test_event_stream_announces_exchanges_and_clients(self):
        _, port, ingest_port = self.relay()
        events = EventReader(port, "live")
        self.addCleanup(events.close)
        self.assertEqual(events.status, 200)
        self.assertEqual(events.headers["content-type"], "text/event-stream")
        self.assertEqual((events.headers["cache-control"], events.headers["x-accel-buffering"]),
                         ("no-cache, no-store", "no"))
        self.assertEqual(events.next(), ("client", {"connected": False}))
        call(ingest_port, "PUT", "/live/first?x=1")
        name, summary = events.next()
        self.assertEqual(name, "exchange")
        self.assertEqual({k: summary[k] for k in ("id", "method", "path", "query", "status")},
                         {"id": 1, "method": "PUT", "path": "/first", "query": "x=1", "status": 502})
        self.assertEqual(summary["links"]["self"], "/_relay/api/live/exchanges/1")
        peer = TunnelPeer(port, "live")
        self.assertEqual(events.next(), ("client", {"connected": True}))
        peer.close()
        self.assertEqual(events.next(), ("client", {"connected": False}))
        # Other endpoints' news does not reach this stream.
        call(ingest_port, "GET", "/elsewhere/x")
        call(ingest_port, "GET", "/live/second")
        self.assertEqual(events.next()[1]["path"], "/second")

    def test_event_streams_end_cleanly_when_the_relay_shuts_down(self):
        relay, port = start_relay()
        self.addCleanup(relay.kill)
        events = EventReader(port, "closing")
        self.addCleanup(events.close)
        self.assertEqual(events.next()[0], "client")
        relay.signal(signal.SIGTERM)
        events.sock.settimeout(10)
        self.assertEqual(events.sock.recv(4096), b"")
        self.assertEqual(relay.wait(15), 0)

    def test_event_subscribers_are_bounded_per_endpoint(self):
        _, port, ingest_port = self.relay()
        readers = [EventReader(port, "crowd") for _ in range(32)]
        for reader in readers:
            self.addCleanup(reader.close)
        status, _, body = api(port, "/crowd/events")
        self.assertEqual(status, 503)
        self.assertIn("error", json.loads(body))
        readers[0].close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            call(ingest_port, "GET", "/crowd/ping")  # the closed one is found out when written to
            try:
                again = EventReader(port, "crowd", timeout=2)
            except (ConnectionError, OSError):
                time.sleep(0.1)
                continue
            if again.status == 200:
                again.close()
                break
        else:
            self.fail("a subscriber's place was not freed")

    def test_a_subscriber_that_does_not_read_is_dropped_and_memory_stays_bounded(self):
        relay, port = start_measured_relay()
        self.addCleanup(stop_relay, relay)
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", port))
        self.addCleanup(stalled.close)
        stalled.sendall(f"GET /_relay/api/slow/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        time.sleep(0.2)
        started = memory_kib(relay.pid, "VmRSS")
        path = "/" + "p" * 40000
        # 2,000 events of 40 KiB: 80 MiB if queued for the stalled subscriber.
        with socket.create_connection(("127.0.0.1", relay.ingest_port), timeout=30) as s:
            for batch in range(20):
                for n in range(100):
                    s.sendall(f"GET /slow{path}?n={n} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                received = b""
                while received.count(b"HTTP/1.1 502") < 100:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk)
                    received += chunk
        grown = memory_kib(relay.pid, "VmRSS") - started
        self.assertLess(grown, 48 * 1024, f"grew by {grown} KiB")
        # The stalled subscriber was dropped: after what was in flight, its stream ends.
        stalled.settimeout(10)
        total = 0
        while chunk := stalled.recv(1 << 20):
            total += len(chunk)
        self.assertLess(total, 8 << 20)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class PublicUrlTest(unittest.TestCase):
    # An exposed relay serves only ids this long.
    LONG_ID = "pub-0123456789abcdefghij"

    def test_every_absolute_url_uses_the_public_url(self):
        endpoint = self.LONG_ID
        relay, port = start_relay("--public-url", "HTTPS://Tunnel.Example.test:8443/",
                                  "--ingest-public-url", "HTTPS://Hooks.Example.test:9443/", "--plain-ids", "yes")
        self.addCleanup(stop_relay, relay)
        self.assertIn(b"public at https://tunnel.example.test:8443", relay.stderr)
        self.assertIn(b"callers reach the ingest side at https://hooks.example.test:9443", relay.stderr)
        call(relay.ingest_port, "POST", f"/{endpoint}/hook?a=1", b"x")
        listing = api_json(port, f"/{endpoint}/exchanges")[1]
        self.assertEqual(listing["publicUrl"], f"https://hooks.example.test:9443/{endpoint}")
        self.assertEqual(listing["clientHost"], "tunnel.example.test:8443")
        exchange = api_json(port, f"/{endpoint}/exchanges/1")[1]
        self.assertEqual(exchange["url"], f"https://hooks.example.test:9443/{endpoint}/hook?a=1")
        self.assertTrue(exchange["curl"].endswith(f" 'https://hooks.example.test:9443/{endpoint}/hook?a=1'"))
        index = call(port, "GET", "/")[2].decode()
        self.assertIn("https://tunnel.example.test:8443/&lt;endpoint-id&gt;", index)
        self.assertIn("https://hooks.example.test:9443", index)
        self.assertIn("--host tunnel.example.test:8443", index)
        # A browser on the public origin may replay (there is no client: 503, past the origin check).
        status, _, _ = replay(port, endpoint, 1, headers={"Origin": "https://tunnel.example.test:8443"})
        self.assertEqual(status, 503)

    def test_bad_public_urls_are_refused_with_status_2(self):
        cases = ["tunnel.example.test", "ftp://host", "https://", "https://user@host", "https://host/path",
                 "https://host?x=1", "https://host:0", "https://host:99999", "https://host:", "https://ho st",
                 "https://[::1"]
        for value in cases:
            with self.subTest(value=value):
                relay = Process([RELAY_BIN, *relay_listen_args()[0], "--public-url", value])
                self.assertEqual(relay.wait(10), 2)
                self.assertIn(f'invalid public URL "{value}"', relay.stderr.decode())
                self.assertTrue(relay.stderr.endswith(b"\ntry 'quorvane-relay --help'\n"), relay.stderr)
                self.assertNotIn(b"Usage:", relay.stderr)


if __name__ == "__main__":
    unittest.main()
