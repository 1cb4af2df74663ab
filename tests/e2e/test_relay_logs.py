"""The relay's log as an operator's pipeline reads it: the real relay with a key, its real
client and a local server on loopback. After known traffic (a POST with a body, a GET with a
user agent, a request to an endpoint without a client, a view of an exchange and of its page,
a body download, a replay) each line is read member by member, in JSON and in text; behind a
trusted proxy the caller comes from X-Forwarded-For, from anyone else the header is ignored;
control bytes and quotes from callers stay escaped; the endpoint id, its owner's secret, is
in no line.
"""
import datetime
import json
import os
import re
import secrets
import shutil
import socket
import tempfile
import time
import unittest

from e2e.harness import RELAY_BIN, CLIENT_BIN, Process, relay_listen_args, relay_log_messages
from e2e.test_relay import LocalServer, call_in_order, start_relay, start_tunnel_client, stop, stop_relay

ENDPOINT_ID = "logged-" + secrets.token_urlsafe(24)
STAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")
# The relay runs 5 h 45 min ahead of UTC in local time: a stamp in local time would show it.
FAR_ZONE = {"TZ": "QQQ-05:45"}
# The addresses a test connects from: the relay trusts the proxy's, not the stranger's.
PROXY, STRANGER = "127.0.0.2", "127.0.0.3"
TRUSTED = "127.0.0.2,10.0.0.0/8,2001:db8::/32"
HINT = "try 'quorvane-relay --help'\n"


def write_key(folder):
    path = os.path.join(folder, "relay.key")
    with open(path, "wb") as f:
        f.write(os.urandom(32))
    os.chmod(path, 0o600)
    return path


def exchange(port, method, target, body=None, fields=(), source="127.0.0.1"):
    """(status, answer body, the caller's port) of one request from `source`."""
    answer = call_in_order(port, method, target, body, fields, source)
    return answer.status, answer.body, answer.caller_port


def raw_exchange(port, head):
    """Sends `head` (bytes, a whole request without a body) and returns the status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(head)
        data = b""
        while b"\r\n" not in data:
            piece = sock.recv(4096)
            if not piece:
                break
            data += piece
        return data.split(b"\r\n", 1)[0]


def json_lines(relay):
    """Every line the relay wrote, each one JSON object with a UTC "time" and a "message"."""
    err = relay.stderr
    lines = []
    for raw in err.split(b"\n")[:-1]:
        line = json.loads(raw)
        assert STAMP.match(line["time"]), raw
        assert isinstance(line["message"], str), raw
        lines.append(line)
    return lines


def wait_for_line(read, wanted, timeout=10.0):
    """The first line `read()` gives for which `wanted(line)` holds, within `timeout`: the
    relay logs a request as its answer goes out, so the line may follow the answer."""
    deadline = time.monotonic() + timeout
    while True:
        found = [line for line in read() if wanted(line)]
        if found or time.monotonic() > deadline:
            return found[0] if found else None
        time.sleep(0.02)


def seconds_from_now(stamp):
    """How far a UTC stamp is from the test's clock: small for a UTC stamp, some five
    hours for the relay's local time."""
    when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds())


def can_connect_from(address):
    try:
        with socket.socket() as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


class LoggedRelay:
    """A relay with a key and `args`, its client for ENDPOINT_ID and a local echo server."""

    def __init__(self, test, *args):
        folder = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, folder, True)
        self.local = LocalServer()
        test.addCleanup(self.local.close)
        self.relay, self.port = start_relay("--key-file", write_key(folder), *args, env=FAR_ZONE)
        test.addCleanup(stop_relay, self.relay)
        self.ingest_port = self.relay.ingest_port
        self.client = start_tunnel_client(ENDPOINT_ID, self.port, self.local.port)
        test.addCleanup(stop, self.client)
        status, listing, _ = exchange(self.port, "GET", f"/_relay/api/{ENDPOINT_ID}/exchanges")
        test.assertEqual(status, 200, listing)
        self.ingest = json.loads(listing)["publicUrl"].rsplit("/", 1)[1]
        test.assertNotEqual(self.ingest, ENDPOINT_ID)

    def number_of(self, path):
        """The stored exchange whose path is `path`."""
        status, listing, _ = exchange(self.port, "GET", f"/_relay/api/{ENDPOINT_ID}/exchanges")
        found = [e["id"] for e in json.loads(listing)["exchanges"] if e["path"] == path]
        assert found, listing
        return found[0]


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class JsonLogTest(unittest.TestCase):

    def setUp(self):
        self.logged = LoggedRelay(self, "--log-format", "json", "--trusted-proxy", TRUSTED)
        self.relay = self.logged.relay

    def line_where(self, **members):
        line = wait_for_line(lambda: json_lines(self.relay),
                             lambda line: all(line.get(k) == v for k, v in members.items()))
        self.assertIsNotNone(line, f"no line with {members}: {self.relay.stderr[-3000:]!r}")
        return line

    def assert_members(self, line, expected, peer_port):
        """`line` has exactly the members `expected` names (numbers as numbers), besides
        its time, message, duration and peer, which are checked by their shape."""
        self.assertLess(seconds_from_now(line["time"]), 600, line["time"])
        variable = {"time", "message", "durationMs", "peer"} & set(line)
        self.assertEqual({k: v for k, v in line.items() if k not in variable}, expected)
        for name, value in expected.items():
            self.assertIs(type(line[name]), type(value), name)
        self.assertEqual(line["peer"], f"127.0.0.1:{peer_port}")
        if "durationMs" in line:
            self.assertIs(type(line["durationMs"]), int)
            self.assertGreaterEqual(line["durationMs"], 0)

    def test_known_traffic_is_logged_member_by_member(self):
        ingest, port, owner = self.logged.ingest, self.logged.ingest_port, self.logged.port
        body = b'{"event":"push","ref":"main"}'
        status, answer, post_port = exchange(port, "POST", f"/{ingest}/hooks/github?delivery=7", body,
                                             [("Content-Type", "application/json")])
        self.assertEqual(status, 200)
        self.assert_members(self.line_where(event="request", method="POST"), {
            "event": "request", "ingestId": ingest, "method": "POST", "path": "/hooks/github?delivery=7",
            "status": 200, "bytesIn": len(body), "bytesOut": len(answer), "caller": "127.0.0.1",
            "callerClosed": False}, post_port)

        status, answer, get_port = exchange(port, "GET", f"/{ingest}/status", fields=[("User-Agent", "Pinger/2.0 (+ci)"),
                                                                                      ("X-Want-Status", "203")])
        self.assertEqual(status, 203)
        self.assert_members(self.line_where(event="request", path="/status"), {
            "event": "request", "ingestId": ingest, "method": "GET", "path": "/status", "status": 203,
            "bytesIn": 0, "bytesOut": len(answer), "caller": "127.0.0.1", "userAgent": "Pinger/2.0 (+ci)",
            "callerClosed": False}, get_port)

        status, answer, lost_port = exchange(port, "PUT", "/nobody-here/x?y=1", b"abc")
        self.assertEqual(status, 502)
        self.assert_members(self.line_where(event="request", ingestId="nobody-here"), {
            "event": "request", "ingestId": "nobody-here", "method": "PUT", "path": "/x?y=1", "status": 502,
            "bytesIn": 3, "bytesOut": len(answer), "caller": "127.0.0.1", "callerClosed": False,
            "error": "no client connected for endpoint nobody-here"}, lost_port)

        number = self.logged.number_of("/hooks/github")
        base = f"/_relay/api/{ENDPOINT_ID}/exchanges/{number}"
        # (action, method, target, body, status)
        actions = [
            ("view", "GET", base, None, 200),
            ("view", "GET", f"/_relay/api/{ENDPOINT_ID}/exchanges/999999", None, 404),
            ("viewPage", "GET", f"/_relay/exchange/{ENDPOINT_ID}/{number}", None, 200),
            ("downloadRequestBody", "GET", f"{base}/request.body", None, 200),
            ("downloadResponseBody", "GET", f"{base}/response.body", None, 200),
            ("replay", "POST", f"{base}/replay", b"{}", 200),
        ]
        for action, method, target, sent, expected_status in actions:
            with self.subTest(action=action, status=expected_status):
                status, answer, viewer_port = exchange(owner, method, target, sent,
                                                       [("Content-Type", "application/json"),
                                                        ("User-Agent", "Browser/1")])
                self.assertEqual(status, expected_status, answer)
                shown = number if expected_status != 404 else 999999
                line = self.line_where(event="inspector", action=action, status=expected_status)
                self.assert_members(line, {
                    "event": "inspector", "action": action, "ingestId": ingest, "exchange": shown,
                    "status": expected_status, "caller": "127.0.0.1", "userAgent": "Browser/1"}, viewer_port)
        self.assertEqual(self.line_where(action="replay")["message"],
                         f"{ingest} replayed exchange {number} for 127.0.0.1:{viewer_port} → 200")
        self.assertNotIn(ENDPOINT_ID.encode(), self.relay.stderr)
        # Every line parses, the relay's own ones too.
        self.assertTrue(any("listening on" in line["message"] for line in json_lines(self.relay)))

    @unittest.skipUnless(can_connect_from(PROXY) and can_connect_from(STRANGER), "needs 127.0.0.2 and 127.0.0.3")
    def test_the_caller_behind_a_trusted_proxy_comes_from_x_forwarded_for(self):
        # (who, connects from, X-Forwarded-For fields, the caller logged)
        actors = [
            ("trusted proxy, a valid chain", PROXY, ["198.51.100.1, 203.0.113.7, 10.0.0.5"], "203.0.113.7"),
            ("trusted proxy, a chain in two fields", PROXY, ["198.51.100.9", "10.0.0.1"], "198.51.100.9"),
            ("trusted proxy, an IPv6 caller", PROXY, ["2001:db9::7, 2001:db8::1"], "2001:db9::7"),
            ("trusted proxy, a chain of trusted addresses only", PROXY, ["10.0.0.1, 2001:db8::5"], PROXY),
            ("untrusted peer, a forged header", STRANGER, ["203.0.113.66"], STRANGER),
            ("trusted proxy, a malformed header", PROXY, ["203.0.113.7, not-an-address"], PROXY),
            ("trusted proxy, no header", PROXY, [], PROXY),
        ]
        ingest = self.logged.ingest
        for number, (who, source, chain, caller) in enumerate(actors):
            with self.subTest(who=who):
                fields = [("X-Forwarded-For", value) for value in chain]
                status, _, peer_port = exchange(self.logged.ingest_port, "GET", f"/{ingest}/actor/{number}",
                                                fields=fields, source=source)
                self.assertEqual(status, 200)
                line = self.line_where(path=f"/actor/{number}")
                peer = f"{source}:{peer_port}"
                self.assertEqual((line["caller"], line["peer"]), (caller, peer))
                shown = f"from {caller} via {peer}" if caller != source else f"from {peer}"
                self.assertTrue(line["message"].endswith(shown), line["message"])
        # The owner's actions name the viewer the same way.
        number = self.logged.number_of("/actor/0")
        status, _, viewer_port = exchange(self.logged.port, "GET", f"/_relay/api/{ENDPOINT_ID}/exchanges/{number}",
                                          fields=[("X-Forwarded-For", "192.0.2.44, 10.9.9.9")], source=PROXY)
        self.assertEqual(status, 200)
        line = self.line_where(action="view", exchange=number)
        self.assertEqual((line["caller"], line["peer"]), ("192.0.2.44", f"{PROXY}:{viewer_port}"))
        self.assertNotIn(ENDPOINT_ID.encode(), self.relay.stderr)


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class TextLogTest(unittest.TestCase):

    def test_lines_are_stamped_in_utc_and_say_what_happened(self):
        logged = LoggedRelay(self)
        relay, ingest = logged.relay, logged.ingest
        body = b"payload"
        status, answer, post_port = exchange(logged.ingest_port, "POST", f"/{ingest}/hook?n=1", body,
                                             [("User-Agent", "Sender/1.0")])
        self.assertEqual(status, 200)
        number = logged.number_of("/hook")
        status, _, viewer_port = exchange(logged.port, "GET", f"/_relay/api/{ENDPOINT_ID}/exchanges/{number}")
        self.assertEqual(status, 200)
        wanted = [
            rf"{ingest} POST /hook\?n=1 → 200 \(\d+ ms, {len(body)} bytes in, {len(answer)} out\) "
            rf'from 127\.0\.0\.1:{post_port} "Sender/1\.0"',
            rf"{ingest} viewed exchange {number} for 127\.0\.0\.1:{viewer_port} → 200",
        ]
        for pattern in wanted:
            with self.subTest(line=pattern):
                found = wait_for_line(lambda: relay_log_messages(relay.stderr),
                                      lambda message: re.fullmatch(pattern, message))
                self.assertIsNotNone(found, relay.stderr[-3000:])
        stamp = relay.stderr.split(b" ", 1)[0].decode()
        self.assertLess(seconds_from_now(stamp), 600, stamp)
        self.assertNotIn(ENDPOINT_ID.encode(), relay.stderr)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class EscapingTest(unittest.TestCase):
    """A path and a user agent with quotes, backslashes, a tab and a C1 control (CSI, which
    a terminal acts on): to an endpoint without a client, which is logged all the same."""

    PATH = b'/q"uote/\xc2\x9b/end'
    AGENT = b'agent "quoted" \\ tab\tcsi \xc2\x9b31m'

    def logged_line(self, log_format):
        relay, _ = start_relay("--log-format", log_format)
        self.addCleanup(stop_relay, relay)
        status = raw_exchange(relay.ingest_port, b"GET /nowhere" + self.PATH + b" HTTP/1.1\r\nHost: h\r\n"
                              b"User-Agent: " + self.AGENT + b"\r\nConnection: close\r\n\r\n")
        self.assertEqual(status, b"HTTP/1.1 502 Bad Gateway")
        deadline = time.monotonic() + 10
        while b"nowhere" not in relay.stderr and time.monotonic() < deadline:
            time.sleep(0.02)
        lines = [line for line in relay.stderr.split(b"\n") if b"nowhere" in line]
        self.assertEqual(len(lines), 1, relay.stderr)
        # No raw control byte reaches the log but the line feed after each line.
        for raw in (b"\xc2\x9b", b"\t"):
            self.assertNotIn(raw, relay.stderr)
        return lines[0]

    def test_quotes_and_control_bytes_stay_escaped_in_both_formats(self):
        text = self.logged_line("text").decode()
        # Paths carry no spaces, so the path stays one word; the user agent is quoted.
        self.assertIn(' nowhere GET /q"uote/\\xc2\\x9b/end → 502 ', text)
        self.assertTrue(text.endswith(' "agent \\"quoted\\" \\\\ tab\\tcsi \\u009b31m"'), text)

        raw = self.logged_line("json")
        self.assertIn(b'"path":"/q\\"uote/\\u009b/end"', raw)
        self.assertIn(b'"userAgent":"agent \\"quoted\\" \\\\ tab\\tcsi \\u009b31m"', raw)
        line = json.loads(raw)
        self.assertEqual(line["path"], self.PATH.decode())
        self.assertEqual(line["userAgent"], self.AGENT.decode())


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class BadFlagTest(unittest.TestCase):

    def test_a_bad_log_flag_prints_its_line_and_the_hint_and_ends_with_status_2(self):
        listen, _, _ = relay_listen_args()
        rows = [
            (["--log-format", "yaml"], 'invalid value "yaml" for -log-format: want text or json'),
            (["--log-format=JSON"], 'invalid value "JSON" for -log-format: want text or json'),
            (["--trusted-proxy", "10.0.0.0/33"],
             'invalid value "10.0.0.0/33" for -trusted-proxy: "10.0.0.0/33" is not an IP address or CIDR range; '
             "want IP addresses or CIDR ranges separated by commas, e.g. 127.0.0.1,10.0.0.0/8,::1"),
            (["--trusted-proxy", "127.0.0.1,proxy.example.test"],
             'invalid value "127.0.0.1,proxy.example.test" for -trusted-proxy: "proxy.example.test" is not an IP '
             "address or CIDR range; want IP addresses or CIDR ranges separated by commas, e.g. "
             "127.0.0.1,10.0.0.0/8,::1"),
        ]
        for args, line in rows:
            with self.subTest(args=args):
                relay = Process([RELAY_BIN, *listen, *args])
                status = relay.wait(10)
                if status is None:
                    relay.kill()
                self.assertEqual(status, 2, relay.stderr)
                self.assertEqual(relay.stderr.decode(), line + "\n" + HINT)


if __name__ == "__main__":
    unittest.main()
