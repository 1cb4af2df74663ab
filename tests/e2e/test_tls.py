"""The secure tunnel address: a TLS peer with a throw-away CA, trusted through SSL_CERT_FILE.
A host of 127.0.0.1 with a port is secure, so the tests dial --host 127.0.0.1:PORT."""
import ssl
import tempfile
import unittest

from e2e import harness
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


if __name__ == "__main__":
    unittest.main()
