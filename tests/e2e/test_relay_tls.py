"""quorvane-relay over TLS: --tls-cert and --tls-key make the one port serve https and wss.

The real relay runs with a certificate from a throw-away CA for relay.qv.test, a name only
the test's own processes resolve (to 127.0.0.1): the real client dials it by that name on
its default secure path, trusting the CA through SSL_CERT_FILE, and curl reaches it with
--resolve and --cacert. A local http.server answers the forwarded requests.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from e2e import harness, private_names
from e2e.private_names import with_private_hosts
from e2e.test_relay import LocalServer, log_messages, start_relay, stop_relay

NAME = "relay.qv.test"
ENDPOINT = "tls-demo"
HANDSHAKE_FAILURE = re.compile(r"^tls handshake with 127\.0\.0\.1:\d+ failed: (.+?)"
                               r"( \((\d+) times since the last report\))?$")


def handshake_failures(relay):
    """The relay's log lines about failed handshakes, as (reason, how many they stand for)."""
    found = []
    for message in log_messages(relay.stderr):
        match = HANDSHAKE_FAILURE.match(message)
        if match:
            found.append((match.group(1), int(match.group(3) or 1)))
    return found


def read_until_closed(connection, timeout=15.0):
    """What the relay sends before it closes `connection`; fails if it stays open."""
    connection.settimeout(timeout)
    received = b""
    try:
        while True:
            data = connection.recv(65536)
            if not data:
                return received
            received += data
    except ConnectionResetError:
        return received
    except socket.timeout:
        raise AssertionError(f"the relay kept the connection open; it sent {received!r}")


@unittest.skipUnless(shutil.which("unshare") and shutil.which("curl"), "needs unshare and curl")
class RelayTlsTest(private_names.PrivateNameTest):
    SERVICE_NAME = NAME

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_name = cls.issue("other-name", dns_names=["other.qv.test"])

    # The parts.

    def start_relay(self, cert_and_key=None, *args):
        cert_file, key_file = cert_and_key or (self.pki.cert_file, self.pki.key_file)
        relay, port = start_relay("--tls-cert", cert_file, "--tls-key", key_file, *args)
        self.addCleanup(relay.kill)
        return relay, port

    def start_client(self, port, local_port=3000, env=None, unset_cert_file=False):
        argv = [harness.CLIENT_BIN, ENDPOINT, "--host", f"{NAME}:{port}", "--port", str(local_port)]
        if unset_cert_file:
            argv = ["env", "-u", "SSL_CERT_FILE"] + argv
        client = harness.Process(with_private_hosts(self.hosts_file, argv),
                                 env={"SSL_CERT_FILE": self.pki.ca_file} if env is None else env)
        self.addCleanup(client.kill)
        return client

    def start_tunnel(self, *relay_args):
        """A TLS relay, a local server and the client connected between them."""
        local = LocalServer()
        self.addCleanup(local.close)
        relay, port = self.start_relay(None, *relay_args)
        client = self.start_client(port, local.port)
        self.assertTrue(client.wait_for_output("✓ Tunnel active".encode()), f"{client.stdout!r} {client.stderr!r}")
        return relay, port, client

    def curl(self, port, target, *options, trust=None):
        """One exchange with the relay through curl over https; returns (status, header fields
        with lower-case names, body)."""
        headers_file = os.path.join(self.directory.name, "curl-headers")
        body_file = os.path.join(self.directory.name, "curl-body")
        result = subprocess.run(
            ["curl", "-sS", "--noproxy", "*", "--max-time", "60", "--cacert", trust or self.pki.ca_file,
             "--resolve", f"{NAME}:{port}:127.0.0.1", "-D", headers_file, "-o", body_file, *options,
             f"https://{NAME}:{port}{target}"],
            capture_output=True, timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(headers_file, "rb") as f:
            # The last block: an interim 100 Continue comes first when curl asked for it.
            block = f.read().decode("latin-1").strip("\r\n").split("\r\n\r\n")[-1]
        status_line, *lines = block.split("\r\n")
        fields = {}
        for line in lines:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        with open(body_file, "rb") as f:
            return int(status_line.split()[1]), fields, f.read()

    def write_file(self, name, data):
        path = os.path.join(self.directory.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # Through the tunnel.

    def test_requests_round_trip_through_the_client_on_its_default_secure_path(self):
        relay, port, client = self.start_tunnel()
        ingest = relay.ingest_port
        self.assertIn(f"quorvane-relay listening on https://127.0.0.1:{port} (clients connect at "
                      f"wss://127.0.0.1:{port}/tunnel/<endpoint-id>; the inspector is "
                      f"https://127.0.0.1:{port}/<endpoint-id>)", log_messages(relay.stderr))
        self.assertTrue(client.stdout.startswith(f"Connecting to wss://{NAME}:{port}/tunnel/{ENDPOINT}...\n".encode()))
        self.assertIn(f"Inspect   → https://{NAME}:{port}/{ENDPOINT}\n".encode(), client.stdout)

        text = "grüße über TLS\n"
        body_file = self.write_file("body", text.encode())
        status, fields, answer = self.curl(
            ingest, f"/{ENDPOINT}/hooks/in?x=1&y=%20z", "-X", "PUT", "--data-binary", f"@{body_file}",
            "-H", "Content-Type: text/plain; charset=utf-8", "-H", "X-Signature: sha256=abc  def")
        self.assertEqual(status, 200, answer)
        self.assertEqual((fields["x-local"], fields["content-type"]), ("yes", "application/json"))
        seen = json.loads(answer)
        self.assertEqual((seen["method"], seen["target"], seen["body"]), ("PUT", "/hooks/in?x=1&y=%20z", text))
        self.assertIn(["X-Signature", "sha256=abc  def"], seen["headers"])
        self.assertIn(["Content-Type", "text/plain; charset=utf-8"], seen["headers"])

        # Several MiB both ways, byte for byte: many TLS records in each direction, and
        # curl sends Expect: 100-continue first.
        large = ("0123456789abcdef" * 64 + "\n").encode() * 5000
        large_file = self.write_file("large", large)
        status, fields, answer = self.curl(ingest, f"/{ENDPOINT}/raw", "--data-binary", f"@{large_file}")
        self.assertEqual((status, int(fields["content-length"])), (200, len(large)))
        self.assertTrue(answer == large, f"{len(answer)} bytes came back for {len(large)}")

    def test_inspect_and_index_pages_over_https_show_https_addresses(self):
        relay, port, client = self.start_tunnel()
        ingest = relay.ingest_port
        status, _, _ = self.curl(ingest, f"/{ENDPOINT}/seen-on-the-page")
        self.assertEqual(status, 200)
        status, fields, page = self.curl(port, f"/{ENDPOINT}")
        self.assertEqual((status, fields["content-type"]), (200, "text/html; charset=utf-8"))
        status, _, listing = self.curl(port, f"/_relay/api/{ENDPOINT}/exchanges")
        listing = json.loads(listing)
        self.assertEqual(listing["publicUrl"], f"https://{NAME}:{ingest}/{ENDPOINT}")
        self.assertEqual(listing["exchanges"][0]["path"], "/seen-on-the-page")
        status, _, exchange = self.curl(port, listing["exchanges"][0]["links"]["self"])
        exchange = json.loads(exchange)
        self.assertEqual(exchange["url"], f"https://{NAME}:{ingest}/{ENDPOINT}/seen-on-the-page")
        self.assertIn(f"'https://{NAME}:{ingest}/{ENDPOINT}/seen-on-the-page'", exchange["curl"])
        status, _, page = self.curl(port, "/")
        self.assertEqual(status, 200)
        self.assertIn(f"<code>https://{NAME}:{port}/&lt;endpoint-id&gt;</code>", page.decode())
        self.assertIn(f"(under <code>https://{NAME}:{ingest}</code>)", page.decode())
        self.assertNotIn("http://", page.decode())

    def test_sigterm_closes_the_secure_tunnel_cleanly(self):
        relay, port, client = self.start_tunnel()
        relay.signal(signal.SIGTERM)
        self.assertEqual(client.wait(15), 0, client.stderr)
        self.assertIn("Read error: websocket: close 1001 (going away): the relay is shutting down",
                      log_messages(client.stderr))
        self.assertEqual(relay.wait(15), 0, relay.stderr)
        self.assertNotIn("shutdown: peers did not finish in time; stopping", log_messages(relay.stderr))

    # Callers that don't speak TLS, or not well.

    def test_plain_http_garbage_and_stalled_handshakes_cost_only_their_connection(self):
        relay, port, client = self.start_tunnel("--header-timeout", "2")
        ingest = relay.ingest_port
        # A partial record header, and nothing at all: both are cut off at the header timeout,
        # on either listener.
        stalled = []
        for listener, first_bytes in ((port, b"\x16\x03\x01\x02"), (ingest, b"")):
            connection = socket.create_connection(("127.0.0.1", listener), timeout=10)
            self.addCleanup(connection.close)
            connection.sendall(first_bytes)
            stalled.append(connection)
        # Meanwhile the tunnel serves as usual.
        self.assertEqual(self.curl(ingest, f"/{ENDPOINT}/during-the-stall")[0], 200)

        plain = socket.create_connection(("127.0.0.1", ingest), timeout=10)
        self.addCleanup(plain.close)
        plain.sendall(f"GET /{ENDPOINT}/plain HTTP/1.1\r\nHost: {NAME}:{ingest}\r\n\r\n".encode())
        self.assertTrue(read_until_closed(plain).startswith(b"HTTP/1.1 400 "))

        # A burst of garbage handshakes on both listeners, each closed without an answer,
        # logged at most once a second.
        garbage = []
        for n in range(30):
            connection = socket.create_connection(("127.0.0.1", (port, ingest)[n % 2]), timeout=10)
            self.addCleanup(connection.close)
            connection.sendall(bytes(range(256)) * 4 + b"\x1b[31m\r\n")
            garbage.append(connection)
        for connection in garbage:
            read_until_closed(connection)
        for connection in stalled:
            self.assertEqual(read_until_closed(connection), b"")

        self.assertEqual(self.curl(ingest, f"/{ENDPOINT}/after-them")[0], 200)
        self.assertIsNone(client.proc.poll(), client.stderr)
        failures = handshake_failures(relay)
        self.assertTrue(1 <= len(failures) < 20, failures)
        self.assertLessEqual(sum(count for _, count in failures), 33, failures)
        reasons = {reason for reason, _ in failures}
        self.assertNotIn("\x1b", "".join(reasons))
        stop_relay(relay)

    # Certificates the client refuses.

    def test_client_refuses_a_relay_it_cannot_verify(self):
        pki = self.pki
        prefix = f"Failed to connect: tls: handshake with {NAME}: "
        untrusted = prefix + "unable to get local issuer certificate"
        cases = [
            ("certificate for another name", self.other_name, {"SSL_CERT_FILE": pki.ca_file}, False,
             prefix + f"certificate is valid for other.qv.test, not {NAME}"),
            ("certificate from an untrusted CA", (pki.untrusted_cert_file, pki.untrusted_key_file),
             {"SSL_CERT_FILE": pki.ca_file}, False, untrusted),
            ("another CA in SSL_CERT_FILE", None, {"SSL_CERT_FILE": pki.untrusted_ca_file}, False, untrusted),
            ("no SSL_CERT_FILE", None, {}, True, untrusted),
        ]
        for name, cert_and_key, env, unset, expected in cases:
            with self.subTest(name):
                relay, port = self.start_relay(cert_and_key)
                client = self.start_client(port, env=env, unset_cert_file=unset)
                self.assertEqual(client.wait(15), 1, f"{client.stdout!r} {client.stderr!r}")
                self.assertEqual(client.stdout, f"Connecting to wss://{NAME}:{port}/tunnel/{ENDPOINT}...\n".encode())
                self.assertEqual(harness.log_messages(client.stderr), [expected])
                # The relay notes the refused handshake and goes on.
                deadline = time.monotonic() + 10
                while not handshake_failures(relay) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(handshake_failures(relay)), 1, relay.stderr)
                stop_relay(relay)

    # The command line.

    def test_bad_tls_arguments_are_refused_at_start(self):
        pki = self.pki
        missing = os.path.join(self.directory.name, "missing.pem")
        empty = self.write_file("empty.pem", b"")
        large = self.write_file("large.pem", b"-" * (2 << 20))
        encrypted = os.path.join(self.directory.name, "encrypted.key")
        subprocess.run(["openssl", "pkey", "-in", pki.key_file, "-aes256", "-passout", "pass:secret",
                        "-out", encrypted], check=True, capture_output=True, timeout=30)
        no_certificate = "no certificate in it (want PEM: -----BEGIN CERTIFICATE-----)"
        no_key = "no private key in it (want PEM: -----BEGIN PRIVATE KEY-----)"
        # (what, arguments, the error, whether the hint to --help follows it)
        cases = [
            ("certificate without a key", ["--tls-cert", pki.cert_file], "--tls-cert needs --tls-key", True),
            ("key without a certificate", ["--tls-key", pki.key_file], "--tls-key needs --tls-cert", True),
            ("empty file name", ["--tls-cert=", "--tls-key", pki.key_file],
             'invalid value "" for -tls-cert: want a file name', True),
            ("missing certificate", ["--tls-cert", missing, "--tls-key", pki.key_file],
             f'--tls-cert "{missing}": No such file or directory', False),
            ("missing key", ["--tls-cert", pki.cert_file, "--tls-key", missing],
             f'--tls-key "{missing}": No such file or directory', False),
            ("a directory", ["--tls-cert", self.directory.name, "--tls-key", pki.key_file],
             f'--tls-cert "{self.directory.name}": not a regular file', False),
            ("a device", ["--tls-cert", pki.cert_file, "--tls-key", "/dev/zero"],
             '--tls-key "/dev/zero": not a regular file', False),
            ("a large file", ["--tls-cert", large, "--tls-key", pki.key_file],
             f'--tls-cert "{large}": larger than 1 MiB, not a PEM file', False),
            ("an empty file", ["--tls-cert", empty, "--tls-key", pki.key_file],
             f'--tls-cert "{empty}": {no_certificate}', False),
            ("the key as the certificate", ["--tls-cert", pki.key_file, "--tls-key", pki.key_file],
             f'--tls-cert "{pki.key_file}": {no_certificate}', False),
            ("the certificate as the key", ["--tls-cert", pki.cert_file, "--tls-key", pki.cert_file],
             f'--tls-key "{pki.cert_file}": {no_key}', False),
            ("a key that needs a passphrase", ["--tls-cert", pki.cert_file, "--tls-key", encrypted],
             f'--tls-key "{encrypted}": the key needs a passphrase: give the relay one without', False),
            ("another certificate's key", ["--tls-cert", pki.cert_file, "--tls-key", pki.untrusted_key_file],
             f'--tls-key "{pki.untrusted_key_file}" is not the key of the certificate in '
             f'--tls-cert "{pki.cert_file}"', False),
        ]
        with open(pki.key_file) as f:
            key_lines = [line for line in f.read().splitlines() if line and not line.startswith("-----")]
        for name, args, message, usage in cases:
            with self.subTest(name):
                relay = harness.Process([harness.RELAY_BIN, *harness.relay_listen_args()[0], *args])
                self.addCleanup(relay.kill)
                self.assertEqual(relay.wait(10), 2, relay.stderr)
                self.assertEqual(relay.stdout, b"")
                stderr = relay.stderr.decode()
                if usage:
                    self.assertEqual(stderr, message + "\ntry 'quorvane-relay --help'\n")
                else:
                    self.assertEqual(stderr, message + "\n")
                for line in key_lines:
                    self.assertNotIn(line, stderr)

    def test_one_file_may_hold_both_certificate_and_key(self):
        with open(self.pki.cert_file, "rb") as f:
            both = f.read()
        with open(self.pki.key_file, "rb") as f:
            both += f.read()
        combined = self.write_file("combined.pem", both)
        relay, port = self.start_relay((combined, combined))
        status, _, page = self.curl(port, "/")
        self.assertEqual(status, 200)
        stop_relay(relay)


if __name__ == "__main__":
    unittest.main()
