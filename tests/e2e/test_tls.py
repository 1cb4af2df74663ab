"""The secure tunnel address: a TLS peer with a throw-away CA, trusted through SSL_CERT_FILE.
A host of 127.0.0.1 with a port is secure, so the tests dial --host 127.0.0.1:PORT."""
import shutil
import ssl
import tempfile
import unittest

from e2e import harness
from e2e import private_names
from e2e.private_names import with_private_hosts
from e2e.test_tunnel import ENDPOINT
from peers import certs
from peers.ws_peer import CLOSE, PONG, WsPeer


def connecting_line(port):
    return f"Connecting to wss://127.0.0.1:{port}/tunnel/{ENDPOINT}...\n".encode()


def status_display(port):
    return (f"\n  ✓ Tunnel active\n  Forwarding → http://localhost:3000\n"
            f"  Inspect   → https://127.0.0.1:{port}/{ENDPOINT}\n\n").encode()


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        directory = cls.directory.name
        cls.pki = certs.make_certificates(directory, dns_names=["localhost"], ip_addresses=["127.0.0.1"])
        cls.other_name = certs.issue(directory, (cls.pki.ca_file, cls.pki.ca_key_file), "other-name",
                                     dns_names=["example.invalid"])

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def start(self, cert_and_key, env):
        peer = WsPeer(ssl_context=certs.server_context(*cert_and_key))
        self.addCleanup(peer.close)
        client = harness.start_client([ENDPOINT, "--host", f"127.0.0.1:{peer.port}"], env=env)
        self.addCleanup(client.kill)
        return peer, client

    def test_trusted_certificate_for_the_address_connects(self):
        peer, client = self.start((self.pki.cert_file, self.pki.key_file),
                                  {"SSL_CERT_FILE": self.pki.ca_file})
        connection = peer.accept()
        self.assertEqual(connection.header("Host"), f"127.0.0.1:{peer.port}")
        self.assertTrue(client.wait_for_output(status_display(peer.port)),
                        f"{client.stdout!r} {client.stderr!r}")
        connection.send_ping(b"over tls")
        pong = connection.read_frame()
        self.assertEqual((pong.opcode, pong.payload), (PONG, b"over tls"))
        connection.send_close(1000)
        self.assertEqual([(f.opcode, f.payload) for f in connection.frames_until_eof()],
                         [(CLOSE, b"\x03\xe8")])
        status = client.wait(10)
        self.assertEqual(status, 0)
        self.assertEqual(client.stdout, connecting_line(peer.port) + status_display(peer.port))
        self.assertEqual(client.stderr, b"")

    def test_certificate_that_does_not_verify_fails_the_connection(self):
        pki = self.pki
        cases = [
            ("signed by an untrusted CA", (pki.untrusted_cert_file, pki.untrusted_key_file),
             {"SSL_CERT_FILE": pki.ca_file}),
            ("issued for another name", self.other_name, {"SSL_CERT_FILE": pki.ca_file}),
            ("test CA not trusted", (pki.cert_file, pki.key_file),
             {"SSL_CERT_FILE": pki.untrusted_ca_file}),
        ]
        for name, cert_and_key, env in cases:
            with self.subTest(name):
                peer, client = self.start(cert_and_key, env)
                try:
                    peer.accept()
                except (ssl.SSLError, ConnectionError, OSError):
                    pass  # the client gives up inside the TLS handshake
                status = client.wait(10)
                self.assertEqual(status, 1, f"{client.stdout!r} {client.stderr!r}")
                self.assertEqual(client.stdout, connecting_line(peer.port))
                messages = harness.log_messages(client.stderr)
                self.assertEqual(len(messages), 1, messages)
                self.assertRegex(messages[0], r"^Failed to connect: \S")


SERVICE_NAME = "tunnel.qv.test"


@unittest.skipUnless(shutil.which("unshare"), "needs unshare (util-linux)")
class CertificateNameTest(private_names.PrivateNameTest):
    """The service's name is checked against the certificate's subject alternative names
    only (RFC 9525), and a mismatch says which names the certificate is valid for. The
    client runs with a private hosts file that maps the name to 127.0.0.1."""

    SERVICE_NAME = SERVICE_NAME

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.named = (cls.pki.cert_file, cls.pki.key_file)
        cls.common_name_only = cls.issue(SERVICE_NAME)
        cls.other_names = cls.issue("other", dns_names=["other.qv.test", "*.example.test"],
                                    ip_addresses=["127.0.0.2"])

    def test_name_checks(self):
        prefix = f"Failed to connect: tls: handshake with {SERVICE_NAME}: "
        cases = [
            ("name in subjectAltName", self.named, None),
            ("name only in the common name", self.common_name_only,
             prefix + "certificate names no host in its subject alternative names "
                      f"(its common name does not count), not {SERVICE_NAME}"),
            ("other names", self.other_names,
             prefix + f"certificate is valid for other.qv.test, *.example.test, 127.0.0.2, not {SERVICE_NAME}"),
        ]
        for name, cert_and_key, expected in cases:
            with self.subTest(name):
                peer = WsPeer(ssl_context=certs.server_context(*cert_and_key))
                self.addCleanup(peer.close)
                client = harness.Process(with_private_hosts(
                    self.hosts_file, [harness.CLIENT_BIN, ENDPOINT, "--host", f"{SERVICE_NAME}:{peer.port}"]),
                    env={"SSL_CERT_FILE": self.pki.ca_file})
                self.addCleanup(client.kill)
                try:
                    connection = peer.accept()
                except (ssl.SSLError, ConnectionError, OSError):
                    connection = None   # the client gives up inside the TLS handshake
                if expected is None:
                    self.assertIsNotNone(connection)
                    self.assertTrue(client.wait_for_output("✓ Tunnel active".encode()), client.stderr)
                    connection.send_close(1000)
                    self.assertEqual(client.wait(10), 0)
                    self.assertEqual(client.stderr, b"")
                else:
                    self.assertEqual(client.wait(10), 1, client.stderr)
                    self.assertEqual(harness.log_messages(client.stderr), [expected])


if __name__ == "__main__":
    unittest.main()
