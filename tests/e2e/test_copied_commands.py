"""End-to-end tests of what the inspector hands out for an exchange: every "Copy as curl"
command, run by a real shell in a folder of bait files, sends the stored request and reads
no file it was not told to; and reading a huge exchange stays within bounded memory.
"""
import http.client
import json
import os
import secrets
import shutil
import subprocess
import tempfile
import threading
import unittest
from urllib.parse import urlsplit

from e2e.harness import CLIENT_BIN, RELAY_BIN, assert_grown_below, measures_memory
from e2e.test_inspector_api import RecordingServer
from e2e.test_relay import start_tunnel_client, stop, stop_relay
from e2e.test_relay_hardening import memory_kib, start_measured_relay

MIB = 1 << 20


def start_test_relay(*args):
    """The relay these tests use: (process, port). Callers and the owner reach it through
    caller_url and owner_url."""
    return start_measured_relay(*args)


def request(url, method="GET", body=None, headers=None, timeout=60):
    """One HTTP exchange; returns (status, headers as a dict, body bytes)."""
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        target = parts.path + ("?" + parts.query if parts.query else "")
        conn.request(method, target, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        conn.close()


class RelayTestCase(unittest.TestCase):
    """A relay, the real client for endpoint `endpoint` and a recording local server."""

    endpoint = "copied"
    relay_args = ()

    @classmethod
    def setUpClass(cls):
        cls.local = RecordingServer()
        cls.relay, cls.port = start_test_relay("--reply-timeout", "30", *cls.relay_args)
        cls.client = start_tunnel_client(cls.endpoint, cls.port, cls.local.port)

    @classmethod
    def tearDownClass(cls):
        stop(cls.client)
        stop_relay(cls.relay)
        cls.local.close()

    def caller_url(self, path):
        """Where a caller sends: the endpoint's ingest URL."""
        return f"http://127.0.0.1:{self.relay.ingest_port}/{self.endpoint}{path}"

    def owner_url(self, path):
        """The inspector and its API."""
        return f"http://127.0.0.1:{self.port}{path}"

    def latest(self):
        status, _, data = request(self.owner_url(f"/_relay/api/{self.endpoint}/exchanges"))
        self.assertEqual(status, 200, data)
        return json.loads(data)["exchanges"][0]["id"]

    def exchange(self, number):
        status, _, data = request(self.owner_url(f"/_relay/api/{self.endpoint}/exchanges/{number}"))
        self.assertEqual(status, 200, data)
        return json.loads(data)


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN and shutil.which("curl"), "needs the relay, the client and curl")
class CopiedCurlTest(RelayTestCase):

    def bait_folder(self):
        """A fresh folder (also HOME) of files with unique marker contents, and its markers."""
        folder = tempfile.mkdtemp(prefix="quorvane-bait-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        markers = {}
        for name in (".env", "file", "id_ed25519"):
            markers[name] = f"BAIT-{name}-{secrets.token_hex(8)}"
            with open(os.path.join(folder, name), "w") as f:
                f.write(markers[name] + "\n")
        # A ~/.curlrc that would add a header and a body of its own.
        markers[".curlrc"] = f"BAIT-curlrc-{secrets.token_hex(8)}"
        with open(os.path.join(folder, ".curlrc"), "w") as f:
            f.write(f'header = "X-Curlrc: {markers[".curlrc"]}"\ndata-binary = "@id_ed25519"\n')
        return folder, markers

    def run_in(self, folder, command):
        """Runs `command` with sh in `folder` (HOME too, no proxy); returns what the local
        server received meanwhile."""
        del self.local.received[:]
        env = {"HOME": folder, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        done = subprocess.run(["sh", "-c", command], cwd=folder, env=env, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return list(self.local.received)

    def assert_no_bait(self, received, markers):
        for method, target, headers, body in received:
            seen = b"\n".join([method.encode(), target.encode(), body] +
                              [f"{n}: {v}".encode("utf-8", "surrogateescape") for n, v in headers])
            for name, marker in markers.items():
                self.assertNotIn(marker.encode(), seen, f"{name} reached the local server")

    def test_every_copied_command_sends_the_stored_body_and_no_bait(self):
        folder_for_paths = tempfile.mkdtemp(prefix="quorvane-abs-")
        self.addCleanup(shutil.rmtree, folder_for_paths, ignore_errors=True)
        cases = [
            # (what, body, content type or None, extra fields, whether curl reads the download)
            ("@file", b"@file", "text/plain", {}, False),
            ("@.env", b"@.env", None, {}, False),
            ("<file", b"<file", "text/plain", {}, False),
            ("@absolute", f"@{folder_for_paths}/id_ed25519".encode(), "text/plain", {}, False),
            ("@- stdin", b"@-", "text/plain", {}, False),
            ("option-like", b"--data-binary @.env -K .curlrc", "text/plain", {}, False),
            ("shell", b"$(cat .env) `cat file` ${HOME} '\"'\\", "text/plain", {}, False),
            ("quotes", b"it's \"quoted\" '' \\' end", "application/json", {}, False),
            ("unicode", "Jörg ✓ 𝄞 \u2028 café".encode(), "text/plain; charset=utf-8", {}, False),
            ("lf and tab", b"a\n\tb\n", "text/plain", {}, False),
            ("cr/lf", b"a\r\nb\r\n", "multipart/form-data; boundary=x", {}, True),
            ("nul", b"a\x00b", "application/octet-stream", {}, True),
            ("binary", bytes(range(256)) + b"\xff\xfe", "application/octet-stream", {}, True),
            ("escape sequence", b"\x1b]0;x\x07\x1b[201~ id\n", "text/plain", {}, True),
            ("bidi", "abc\u202e@.env".encode(), "text/plain", {}, True),
            ("2 MiB", (b"0123456789abcdef" * (MIB // 8)), "text/plain", {}, True),
            ("fields", b"x", "text/plain",
             {"X-At": "@.env", "X-Lt": "<file", "X-Abs": "@/etc/passwd", "X-Odd!#$%&'*+.^_`|~": "@id_ed25519",
              "Cookie": "a=@file", "X-Empty": ""}, False),
            ("no body, fields", None, None, {"X-At": "@file", "Accept": "*/*"}, False),
        ]
        for row, (what, body, content_type, fields, from_file) in enumerate(cases):
            with self.subTest(what):
                folder, markers = self.bait_folder()
                headers = dict(fields)
                if content_type:
                    headers["Content-Type"] = content_type
                method = "POST" if body is not None else "GET"
                del self.local.received[:]
                status, _, data = request(self.caller_url(f"/copy/{row}?q=[1]"), method,
                                          body, headers)
                self.assertEqual(status, 200, data)
                (_, _, _, first_body), = self.local.received
                number = self.latest()
                exchange = self.exchange(number)
                command = exchange["curl"]
                self.assertTrue(command.startswith("curl -q "), command)
                self.assertLess(len(command.encode()), 64 * 1024 + 4096)
                file_name = exchange["curlBodyFile"]
                self.assertEqual(file_name is not None, from_file, command)
                if from_file:
                    status, _, stored = request(self.owner_url(exchange["links"]["requestBody"]))
                    self.assertEqual((status, stored), (200, body))
                    with open(os.path.join(folder, file_name), "wb") as f:
                        f.write(stored)
                    self.assertTrue(command.endswith(f" --data-binary '@{file_name}' '{exchange['url']}'"),
                                    command)
                received = self.run_in(folder, command)
                self.assert_no_bait(received, markers)
                (got_method, got_target, got_headers, got_body), = received
                self.assertEqual((got_method, got_target), (method, exchange["request"]["path"] + "?q=[1]"))
                # The relay stores the very bytes sent (the tunnel carries bodies as text,
                # so the local server gets what it got the first time).
                again = self.latest()
                self.assertEqual(again, number + 1)
                self.assertEqual(request(self.owner_url(self.exchange(again)["links"]["requestBody"]))[2], body or b"")
                self.assertEqual(got_body, first_body)
                for name, value in fields.items():
                    self.assertIn((name, value), got_headers)
                names = [name.lower() for name, _ in got_headers]
                self.assertEqual(names.count("content-type"), 1 if content_type else 0, got_headers)

    def test_the_bait_is_taken_by_a_command_without_those_guards(self):
        # Control: the folder's bait reaches the local server when curl reads ~/.curlrc
        # and a body "@.env": the test above would see such a leak.
        folder, markers = self.bait_folder()
        received = self.run_in(folder, f"curl -sS -o /dev/null --data-binary @.env "
                                       f"'{self.caller_url('/control')}'")
        with self.assertRaises(AssertionError):
            self.assert_no_bait(received, markers)
        _, _, _, body = received[0]
        self.assertIn(markers[".env"].encode(), body)
        self.assertIn(("X-Curlrc", markers[".curlrc"]), received[0][2])


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs the relay and the client")
class LargeExchangeReadTest(RelayTestCase):
    """A 60 MiB body of control bytes, read through the API by several readers at once."""

    endpoint = "large-read"

    @measures_memory
    def test_reads_of_a_huge_exchange_keep_memory_bounded(self):
        body = b"\x01" * (60 * MIB)
        status, _, data = request(self.caller_url("/upload"), "POST", body, {"Content-Type": "text/plain"})
        self.assertEqual(status, 200, data)
        number = self.latest()
        del self.local.received[:]
        before = memory_kib(self.relay.pid, "VmHWM")
        results = []

        def read():
            results.append(self.exchange(number))

        for _ in range(2):
            readers = [threading.Thread(target=read) for _ in range(4)]
            for reader in readers:
                reader.start()
            for reader in readers:
                reader.join(60)
        self.assertEqual(len(results), 8)
        grown_mib = (memory_kib(self.relay.pid, "VmHWM") - before) / 1024
        # Four reads at once used to build ~366 MiB each; now each is a few MiB.
        assert_grown_below(self, int(grown_mib * 1024), 64 * 1024, f"VmHWM grew {grown_mib:.0f} MiB")
        exchange = results[0]
        preview = exchange["request"]["body"]
        self.assertEqual((preview["size"], preview["stored"], preview["encoding"]), (len(body), len(body), "utf8"))
        self.assertEqual(preview["data"], "\x01" * preview["dataBytes"])
        self.assertLessEqual(6 * preview["dataBytes"], 2 * MIB)
        self.assertEqual(exchange["curlBodyFile"], f"{self.endpoint}-{number}-request.body")
        self.assertLess(len(exchange["curl"]), 4096)


if __name__ == "__main__":
    unittest.main()
