"""Who may do what on a relay that strangers reach: the real relay with a key, its real client
and a local server that records every request. A webhook sender knows the ingest URL and may
send to it, nothing else; the owner knows the endpoint id and may do everything; a stranger
knows neither. Also the relay key's file rules, the ingest id's stability, the exposed relay's
id rule and defaults, and the inspector's own origin in headless chromium.
"""
import http.client
import json
import os
import re
import secrets
import shutil
import socket
import tempfile
import unittest

from peers.browser import Browser
from peers.local_http import LocalHttp, response
from e2e.harness import CLIENT_BIN, RELAY_BIN, Process, free_port, relay_listen_args, start_client

OWNER_ID = "owner-" + secrets.token_urlsafe(24)
INGEST_ID = re.compile(r"^[a-z2-7]{26}$")


def write_key(folder, name="relay.key", content=None, mode=0o600):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(os.urandom(32) if content is None else content)
    os.chmod(path, mode)
    return path


def start_relay(*args, listen=None):
    """A relay on `listen` (args, port, ingest port), or on two free ports, chosen again
    should a test beside this one take one of them first."""
    for _ in range(1 if listen else 5):
        listen_args, port, ingest_port = listen or relay_listen_args()
        relay = Process([RELAY_BIN, *listen_args, *args])
        if relay.wait_for_output(b"callers send to", timeout=10, stream="stderr"):
            return relay, port, ingest_port
        relay.kill()
        if b"Address already in use" not in relay.stderr:
            break
    raise AssertionError(f"relay did not start: {relay.stderr!r}")


def stop(process):
    process.signal(15)
    if process.wait(15) is None:
        process.kill()


def call(port, method, target, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def first_event(port, endpoint):
    """The start of an endpoint's live stream: its status and first event's data."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", f"/_relay/api/{endpoint}/events")
        answer = conn.getresponse()
        if answer.status != 200:
            return answer.status, answer.read()
        # The stream opens with the client event.
        data = b""
        while b"\n\n" not in data:
            piece = answer.read1(4096)
            if not piece:
                break
            data += piece
        return 200, data
    finally:
        conn.close()


def upgrade(port, endpoint, host=None):
    """A WebSocket upgrade at /tunnel/<id>: the status and the answer's body (or the open socket's
    first bytes). The socket is closed at once, so a client that got 101 goes away again."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall((f"GET /tunnel/{endpoint} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\n"
                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(4096)
            if not piece:
                break
            data += piece
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        if status != 101:
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(rest) < length:
                rest += sock.recv(4096)
        return status, rest


def local_answer(request):
    if request.path == "/page":
        return response(200, b"<!DOCTYPE html><title>app</title><p>the developer's app</p>",
                        [("Content-Type", "text/html")])
    return response(200, b"ok " + request.path.encode(), [("Content-Type", "text/plain")])


def ingest_id_of(port, endpoint):
    status, body = call(port, "GET", f"/_relay/api/{endpoint}/exchanges")
    assert status == 200, body
    return json.loads(body)["publicUrl"].rsplit("/", 1)[1]


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class ActorsTest(unittest.TestCase):
    """An exposed relay (public URLs set, so a key is required) on loopback."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.local = LocalHttp(local_answer)
        cls.addClassCleanup(cls.local.close)
        listen = relay_listen_args()
        _, port, ingest_port = listen
        cls.relay, cls.port, cls.ingest_port = start_relay(
            "--key-file", write_key(cls.folder), "--public-url", f"http://127.0.0.1:{port}",
            "--ingest-public-url", f"http://127.0.0.1:{ingest_port}", listen=listen)
        cls.addClassCleanup(stop, cls.relay)
        cls.client = start_client([OWNER_ID, "--host", f"localhost:{cls.port}", "--port", str(cls.local.port)])
        cls.addClassCleanup(stop, cls.client)
        if not cls.client.wait_for_output(b"Tunnel active", timeout=10):
            raise AssertionError(f"client did not connect: {cls.client.stdout!r} {cls.client.stderr!r}")
        cls.ingest = ingest_id_of(cls.port, OWNER_ID)
        # One webhook, with its signature, stored as exchange 1.
        status, _ = call(cls.ingest_port, "POST", f"/{cls.ingest}/hook", b"payload-1",
                         {"X-Signature": "sig-1", "Content-Type": "text/plain"})
        assert status == 200, status

    def exchanges(self):
        status, body = call(self.port, "GET", f"/_relay/api/{OWNER_ID}/exchanges")
        self.assertEqual(status, 200, body)
        return json.loads(body)["exchanges"]

    def test_the_ingest_id_reveals_nothing_of_the_endpoint_id(self):
        self.assertRegex(self.ingest, INGEST_ID)
        self.assertNotIn(OWNER_ID.lower()[:8], self.ingest)
        status, body = call(self.port, "GET", f"/_relay/api/{OWNER_ID}/exchanges")
        listing = json.loads(body)
        self.assertEqual(listing["publicUrl"], f"http://127.0.0.1:{self.ingest_port}/{self.ingest}")
        self.assertEqual(listing["clientHost"], f"localhost:{self.port}")
        # The relay's log names the endpoint by its ingest id only.
        self.assertIn(f"{self.ingest} client connected".encode(), self.relay.stderr)
        self.assertNotIn(OWNER_ID.encode(), self.relay.stderr)

    def test_who_may_do_what(self):
        caller, owner = self.ingest, OWNER_ID
        stranger_ingest = "a" * 26
        replay = ("POST", b"{}", {"Content-Type": "application/json"})
        # (actor, action, side, method, target, body and fields, status, a text the answer holds
        #  (or must not hold, with "!"), whether the local server gets a request)
        rows = [
            ("caller", "send", "ingest", "POST", f"/{caller}/hook", None, 200, "ok /hook", True),
            ("caller", "send to the root", "ingest", "GET", f"/{caller}", None, 200, "ok /", True),
            ("caller", "list", "owner", "GET", f"/_relay/api/{caller}/exchanges", None, 200, '"exchanges":[]',
             False),
            ("caller", "read an exchange", "owner", "GET", f"/_relay/api/{caller}/exchanges/1", None, 404,
             "no exchange 1", False),
            ("caller", "download a body", "owner", "GET", f"/_relay/api/{caller}/exchanges/1/request.body", None,
             404, "no exchange 1", False),
            ("caller", "replay", "owner", *replay[:1], f"/_relay/api/{caller}/exchanges/1/replay", replay[1:], 404,
             "no exchange 1", False),
            ("caller", "open the exchange page", "owner", "GET", f"/_relay/exchange/{caller}/1", None, 404,
             "no exchange 1", False),
            ("caller", "send through the owner's side", "owner", "POST", f"/{caller}/hook", None, 404,
             "ingest URL", False),
            ("caller", "list the endpoints", "owner", "GET", "/", None, 200, f"!{owner}", False),
            ("caller", "use the API on the ingest side", "ingest", "GET", f"/_relay/api/{caller}/exchanges", None,
             404, "no endpoint", False),
            ("caller", "connect a client on the ingest side", "ingest", "GET", f"/tunnel/{caller}", None, 404,
             "no endpoint", False),
            ("owner", "list", "owner", "GET", f"/_relay/api/{owner}/exchanges", None, 200, "/hook", False),
            ("owner", "read an exchange", "owner", "GET", f"/_relay/api/{owner}/exchanges/1", None, 200, "sig-1",
             False),
            ("owner", "download a body", "owner", "GET", f"/_relay/api/{owner}/exchanges/1/request.body", None, 200,
             "payload-1", False),
            ("owner", "replay", "owner", *replay[:1], f"/_relay/api/{owner}/exchanges/1/replay", replay[1:], 200,
             '"replayOf":1', True),
            ("owner", "inspect on the ingest side", "ingest", "GET", f"/_relay/api/{owner}/exchanges", None, 404,
             "no endpoint", False),
            ("stranger", "send to a made-up ingest id", "ingest", "POST", f"/{stranger_ingest}/hook", None, 502,
             "no client connected", False),
            ("stranger", "send to the endpoint id", "ingest", "POST", f"/{owner}/hook", None, 502,
             "no client connected", False),
        ]
        for actor, action, side, method, target, extra, status, holds, forwarded in rows:
            with self.subTest(actor=actor, action=action):
                body, headers = extra if extra else (None, None)
                requests_before = len(self.local.requests)
                stored_before = len(self.exchanges())
                got, answer = call(self.port if side == "owner" else self.ingest_port, method, target, body, headers)
                self.assertEqual(got, status, answer[:300])
                if holds.startswith("!"):
                    self.assertNotIn(holds[1:].encode(), answer)
                else:
                    self.assertIn(holds.encode(), answer)
                if forwarded:
                    self.local.wait_requests(requests_before + 1)
                self.assertEqual(len(self.local.requests), requests_before + (1 if forwarded else 0))
                # Only what reached the client is recorded.
                self.assertEqual(len(self.exchanges()), stored_before + (1 if forwarded else 0))

    def test_live_stream_of_an_ingest_id_shows_nothing_of_the_endpoint(self):
        for endpoint, connected in ((self.ingest, b'"connected":false'), (OWNER_ID, b'"connected":true')):
            with self.subTest(endpoint=endpoint):
                status, data = first_event(self.port, endpoint)
                self.assertEqual(status, 200)
                self.assertIn(connected, data)

    def test_clients_a_caller_or_stranger_can_connect_take_nothing_over(self):
        # (who, the id tried, the status, a text of the refusal)
        rows = [
            ("the owner again, while connected", OWNER_ID, 409, b"already has a connected client"),
            ("a stranger with a short id", "demo", 403, b"at least 22 characters"),
            ("a stranger with an id outside the unreserved set", "x" * 30 + "%21", 403, b"at least 22 characters"),
            ("a stranger with a huge id", "x" * 300, 403, b"longer than 256 bytes"),
        ]
        for who, endpoint, status, text in rows:
            with self.subTest(who=who):
                got, body = upgrade(self.port, endpoint)
                self.assertEqual(got, status, body)
                self.assertIn(text, body)
                self.assertEqual(json.loads(body).keys(), {"error"})
        # A caller who connects a client with the ingest id gets an endpoint of its own: the
        # owner's callers still reach the owner's client.
        intruder = start_client([self.ingest, "--host", f"localhost:{self.port}", "--port", str(free_port())])
        try:
            self.assertTrue(intruder.wait_for_output(b"Tunnel active", timeout=10), intruder.stderr)
            status, answer = call(self.ingest_port, "POST", f"/{self.ingest}/still-mine", b"x")
            self.assertEqual((status, answer), (200, b"ok /still-mine"))
            self.assertNotIn(b"still-mine", intruder.stdout)
        finally:
            stop(intruder)
        self.assertIn(b"refused a client from 127.0.0.1:", self.relay.stderr)
        self.assertNotIn(OWNER_ID.encode(), self.relay.stderr)

    def test_replays_and_downloads_are_logged(self):
        call(self.port, "GET", f"/_relay/api/{OWNER_ID}/exchanges/1/response.body")
        status, _ = call(self.port, "POST", f"/_relay/api/{OWNER_ID}/exchanges/1/replay", b"{}",
                         {"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertTrue(self.relay.wait_for_output(
            f"{self.ingest} replayed exchange 1 for 127.0.0.1:".encode(), stream="stderr"), self.relay.stderr)
        self.assertIn(f"{self.ingest} downloaded the response body of exchange 1 for 127.0.0.1:".encode(),
                      self.relay.stderr)

    def test_the_inspector_answers_only_its_own_host_names(self):
        # (Host sent, status): over plain HTTP a name the relay is not configured for is refused,
        # so a page whose name is rebound to the relay can't read it.
        target = f"/_relay/api/{OWNER_ID}/exchanges"
        rows = [
            (f"127.0.0.1:{self.port}", 200),
            (f"localhost:{self.port}", 200),
            (f"LOCALHOST.:{self.port}", 200),
            (f"[::1]:{self.port}", 200),
            (f"rebind.test:{self.port}", 421),
            ("rebind.test", 421),
            (f"127.0.0.1.rebind.test:{self.port}", 421),
        ]
        for host, status in rows:
            with self.subTest(host=host):
                got, body = call(self.port, "GET", target, headers={"Host": host})
                self.assertEqual(got, status, body)
                if status == 421:
                    self.assertIn(b"does not answer for the host name", body)
                    self.assertNotIn(b"payload", body)
        # Callers' requests and clients' tunnels are not bound to a name.
        status, _ = call(self.ingest_port, "POST", f"/{self.ingest}/named", b"x", {"Host": "hooks.example.test"})
        self.assertEqual(status, 200)
        status, _ = upgrade(self.port, OWNER_ID, host="relay.example.test")
        self.assertEqual(status, 409)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class RelayKeyTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_key_file_errors_end_the_relay_naming_the_file(self):
        material = b"KEYMATERIAL-" * 3
        os.mkdir(os.path.join(self.folder, "a-directory"))
        # (what is wrong, the file, the reason printed)
        rows = [
            ("missing", os.path.join(self.folder, "missing.key"), "No such file or directory"),
            ("a directory", os.path.join(self.folder, "a-directory"), "not a regular file"),
            ("short", write_key(self.folder, "short.key", material[:31]), "shorter than 32 bytes"),
            ("long", write_key(self.folder, "long.key", material * 200), "longer than 4096 bytes"),
            ("group-readable", write_key(self.folder, "group.key", material, 0o640), "chmod 600"),
            ("world-readable", write_key(self.folder, "world.key", material, 0o604), "chmod 600"),
        ]
        for what, path, reason in rows:
            with self.subTest(what=what):
                listen_args, _, _ = relay_listen_args()
                relay = Process([RELAY_BIN, *listen_args, "--key-file", path])
                status = relay.wait(10)
                self.assertEqual(status, 2, relay.stderr)
                self.assertTrue(relay.stderr.startswith(f"key file {path}: ".encode()), relay.stderr)
                self.assertIn(reason.encode(), relay.stderr)
                self.assertNotIn(b"KEYMATERIAL", relay.stderr)

    def test_the_ingest_id_is_stable_with_one_key_and_differs_with_another(self):
        first, second = write_key(self.folder, "first.key"), write_key(self.folder, "second.key")
        seen = []
        for key in (first, first, second, None):
            relay, port, _ = start_relay(*(["--key-file", key] if key else []))
            try:
                seen.append(ingest_id_of(port, OWNER_ID))
            finally:
                stop(relay)
            self.assertNotIn(b"KEYMATERIAL", relay.stderr)
        self.assertRegex(seen[0], INGEST_ID)
        self.assertEqual(seen[0], seen[1])
        self.assertNotEqual(seen[0], seen[2])
        # Without a key (loopback only), the ingest id is the endpoint id.
        self.assertEqual(seen[3], OWNER_ID)

    def test_an_exposed_relay_needs_a_key_or_plain_ids_on_purpose(self):
        listen_args, port, _ = relay_listen_args()
        relay = Process([RELAY_BIN, *listen_args, "--public-url", "https://relay.example.test"])
        self.assertEqual(relay.wait(10), 2)
        self.assertIn(b"an exposed relay (a public URL, or a listener off loopback) needs --key-file", relay.stderr)
        # Asked for on purpose: it starts, endpoint ids are ingest ids, and GET / lists nothing.
        relay, port, ingest_port = start_relay("--public-url", "https://relay.example.test", "--plain-ids", "yes")
        try:
            self.assertEqual(upgrade(port, "a" * 22)[0], 101)
            status, page = call(port, "GET", "/")
            self.assertEqual(status, 200)
            self.assertIn(b"Connected endpoints are not listed here", page)
            self.assertEqual(ingest_id_of(port, "a" * 22), "a" * 22)
        finally:
            stop(relay)

    def test_the_index_page_offers_a_new_random_endpoint(self):
        relay, port, _ = start_relay()
        try:
            ids = set()
            for _ in range(3):
                status, page = call(port, "GET", "/")
                self.assertEqual(status, 200)
                found = re.search(rb'<code id="new-id">([A-Za-z0-9_-]{22})</code>', page)
                self.assertIsNotNone(found, page)
                new_id = found.group(1).decode()
                self.assertIn(f"quorvane {new_id} --host localhost:{port} --port 3000".encode(), page)
                ids.add(new_id)
            self.assertEqual(len(ids), 3)
        finally:
            stop(relay)


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class OriginsInBrowserTest(unittest.TestCase):
    """A page the developer's app returns through the ingest URL runs a script against the
    inspector: the browser keeps the two origins apart. The same script on the inspector's
    own page (the control) reads and replays."""

    @classmethod
    def setUpClass(cls):
        cls.local = LocalHttp(local_answer)
        cls.addClassCleanup(cls.local.close)
        cls.relay, cls.port, cls.ingest_port = start_relay()
        cls.addClassCleanup(stop, cls.relay)
        cls.client = start_client([OWNER_ID, "--host", f"localhost:{cls.port}", "--port", str(cls.local.port)])
        cls.addClassCleanup(stop, cls.client)
        if not cls.client.wait_for_output(b"Tunnel active", timeout=10):
            raise AssertionError(f"client did not connect: {cls.client.stderr!r}")
        status, _ = call(cls.ingest_port, "POST", f"/{OWNER_ID}/hook", b"secret-payload")
        assert status == 200
        cls.browser = Browser(extra_flags=["--host-resolver-rules=MAP rebind.test 127.0.0.1",
                                           "--proxy-bypass-list=rebind.test"])
        cls.addClassCleanup(cls.browser.close)

    def attack(self, page):
        """What a script in `page` gets from the inspector: the API's text, a replay, the endpoint list."""
        owner = f"http://127.0.0.1:{self.port}"
        return page.evaluate(f"""(async () => {{
          const attempt = (request) => request.then(r => r.text()).then(t => t, () => "blocked");
          return {{
            read: await attempt(fetch("{owner}/_relay/api/{OWNER_ID}/exchanges/1")),
            replay: await attempt(fetch("{owner}/_relay/api/{OWNER_ID}/exchanges/1/replay",
                {{method: "POST", headers: {{"Content-Type": "application/json"}}, body: "{{}}"}})),
            list: await attempt(fetch("{owner}/")),
          }};
        }})()""")

    def test_a_forwarded_page_cannot_read_or_replay_but_the_inspector_can(self):
        forwarded = self.browser.open(f"http://127.0.0.1:{self.ingest_port}/{OWNER_ID}/page")
        self.assertEqual(forwarded.evaluate("document.title"), "app")
        before = len(self.local.requests)
        got = self.attack(forwarded)
        self.assertEqual(got, {"read": "blocked", "replay": "blocked", "list": "blocked"})
        self.assertEqual(len(self.local.requests), before, "a replay reached the local server")

        inspector = self.browser.open(f"http://127.0.0.1:{self.port}/{OWNER_ID}")
        got = self.attack(inspector)
        self.assertIn("secret-payload", got["read"])
        self.assertIn('"replayOf":1', got["replay"])
        self.assertIn(OWNER_ID, got["list"])

    def test_a_page_under_a_rebound_name_is_refused(self):
        page = self.browser.open(f"http://rebind.test:{self.port}/_relay/api/{OWNER_ID}/exchanges/1")
        text = page.evaluate("document.body.innerText")
        self.assertIn("does not answer for the host name", text)
        self.assertNotIn("secret-payload", text)


if __name__ == "__main__":
    unittest.main()
