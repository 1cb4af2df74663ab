"""End-to-end tests of what quorvane-relay holds for a burst of hostile connections: live-stream
subscribers that never read or go away, and TLS handshakes that stall, and that it gives the
memory back to the system once they are gone.

Memory is read from /proc/<pid>/status and bounded generously: the bounds catch memory that
follows the number of such connections, or stays behind after them, not small growth.
"""
import http.client
import json
import socket
import ssl
import tempfile
import time
import unittest
from urllib.parse import urlsplit

from peers import certs
from peers.browser import Browser
from e2e.harness import RELAY_BIN, SANITIZED, assert_grown_below, measures_memory, relay_log_messages
from e2e.test_relay import call, stop_relay
from e2e.test_relay_hardening import memory_kib, start_measured_relay, wait_for

MiB = 1024 * 1024

# The first 100 bytes of a ClientHello announcing 512 bytes: the relay begins the
# handshake and waits for the rest.
STALLED_HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(89))


def start_relay_under_test(*args):
    """The relay on two free loopback ports, its memory measured; returns (process, the
    owner's side's address, the ingest side's address)."""
    relay, port = start_measured_relay(*args)
    return relay, f"127.0.0.1:{port}", f"127.0.0.1:{relay.ingest_port}"


def host_port(url):
    parts = urlsplit(url)
    return parts.hostname, parts.port


def target_of(url):
    parts = urlsplit(url)
    return parts.path + (f"?{parts.query}" if parts.query else "")


class RelayUnderTest(unittest.TestCase):
    """Starts the relay and names its URLs: what a caller sends to, and what the owner's
    inspector uses."""

    def start(self, *args, scheme="http"):
        self.relay, self.address, self.ingest_address = start_relay_under_test(*args)
        self.addCleanup(stop_relay, self.relay)
        self.scheme = scheme
        return self.relay

    def caller_url(self, path):
        return f"{self.scheme}://{self.ingest_address}{path}"

    def owner_url(self, path):
        return f"{self.scheme}://{self.address}{path}"

    def assert_memory_goes_back(self, started, bound_kib, timeout=10.0):
        """RSS comes within `bound_kib` of `started` (memory goes back after a short quiet
        spell). A sanitizer build keeps the memory its heap touched: there the figure is
        only printed."""
        wait_for(lambda: memory_kib(self.relay.pid) < started + bound_kib, timeout)
        after = memory_kib(self.relay.pid)
        print(f"  after they left: {(after - started) // 1024} MiB above the start", flush=True)
        if not SANITIZED:
            self.assertLess(after - started, bound_kib)


def subscribe(url, receive_buffer=None, tls=None):
    """A raw live-stream subscriber, over TLS with the client context `tls`; returns (socket,
    the status of the answer)."""
    connection = socket.socket()
    if receive_buffer:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    connection.settimeout(10)
    connection.connect(host_port(url))
    if tls:
        connection = tls.wrap_socket(connection, server_hostname="127.0.0.1")
    connection.sendall(f"GET {target_of(url)} HTTP/1.1\r\nHost: {urlsplit(url).netloc}\r\n\r\n".encode())
    head = b""
    while b"\r\n" not in head:
        data = connection.recv(1)
        if not data:
            break
        head += data
    return connection, int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None


def status_of(url, tls=None):
    """The status of a GET of `url`, over TLS with the client context `tls`."""
    host, port = host_port(url)
    connection = (http.client.HTTPSConnection(host, port, timeout=10, context=tls) if tls
                  else http.client.HTTPConnection(host, port, timeout=10))
    try:
        connection.request("GET", target_of(url))
        answer = connection.getresponse()
        answer.read()
        return answer.status
    finally:
        connection.close()


def read_until(connection, marker):
    received = b""
    while marker not in received:
        data = connection.recv(65536)
        if not data:
            break
        received += data
    return received


class WithTestCa:
    """A throw-away CA and a certificate for 127.0.0.1, for relays that serve https."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.directory.cleanup)
        cls.pki = certs.make_certificates(cls.directory.name, ip_addresses=["127.0.0.1"])

    def tls_options(self):
        return ["--tls-cert", self.pki.cert_file, "--tls-key", self.pki.key_file]

    def client_context(self):
        return ssl.create_default_context(cafile=self.pki.ca_file)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class LiveStreamMemoryTest(WithTestCa, RelayUnderTest):

    def test_departed_subscribers_give_their_slots_back_at_once(self):
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                self.start(*(self.tls_options() if scheme == "https" else []), scheme=scheme)
                tls = self.client_context() if scheme == "https" else None
                events = self.owner_url("/_relay/api/slots/events")
                held = [subscribe(events, tls=tls) for _ in range(32)]
                try:
                    self.assertEqual([status for _, status in held], [200] * 32)
                    extra, status = subscribe(events, tls=tls)
                    extra.close()
                    self.assertEqual(status, 503)
                    # An event written to each while the relay watches for its departure.
                    self.assertEqual(status_of(self.caller_url("/slots/x"), tls), 502)
                    for connection, _ in held:
                        self.assertIn(b"event: exchange", read_until(connection, b"event: exchange"))
                finally:
                    for connection, _ in held:
                        connection.close()
                # Before, a departed subscriber held its slot until a write failed: 15 to 30 s.

                def slot_free():
                    connection, status = subscribe(events, tls=tls)
                    connection.close()
                    return status == 200
                self.assertTrue(wait_for(slot_free, timeout=5), "no slot came free after 32 subscribers left")

    @measures_memory
    def test_subscribers_that_never_read_count_against_the_memory_limit(self):
        self.start("--memory-limit", "16", "--history-total", "2")
        started = memory_kib(self.relay.pid)
        endpoints = [f"quiet{n}" for n in range(8)]
        subscribers = []
        try:
            for endpoint in endpoints:
                for _ in range(32):
                    connection, status = subscribe(self.owner_url(f"/_relay/api/{endpoint}/events"),
                                                   receive_buffer=4096)
                    self.assertEqual(status, 200)
                    subscribers.append(connection)
            # No client: each request is answered 502 and published, its 60 KiB path in the
            # event, to the 32 subscribers of its endpoint, round after round, until the 1 MiB
            # that may wait for each subscriber is exceeded: all 256 reach it together.
            path = "/p" + "x" * (60 * 1024)
            host, port = host_port(self.caller_url("/"))
            with socket.create_connection((host, port), timeout=30) as s:
                for _ in range(12):
                    batch = [f"GET {target_of(self.caller_url(f'/{e}{path}'))} HTTP/1.1\r\nHost: x\r\n\r\n"
                             for e in endpoints] * 5
                    s.sendall("".join(batch).encode())
                    received = b""
                    while received.count(b"HTTP/1.1 502") < len(batch):
                        data = s.recv(65536)
                        if not data:
                            break
                        received += data
                    self.assertEqual(received.count(b"HTTP/1.1 502"), len(batch))
            grown = memory_kib(self.relay.pid, "VmHWM") - started
            print(f"\n  256 silent subscribers: peak growth {grown // 1024} MiB", flush=True)
            # Without the limit they held 256 MiB; now at most 16 MiB, and copies on the way.
            assert_grown_below(self, grown, 64 * 1024, f"peak growth {grown} KiB for a 16 MiB limit")
        finally:
            for connection in subscribers:
                connection.close()
        self.assert_memory_goes_back(started, 16 * 1024)
        self.assertEqual(call(host_port(self.owner_url("/"))[1], "GET", "/")[0], 200)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class LiveStreamPageTest(RelayUnderTest):
    """The endpoint page in headless chromium, when the relay has no room for its stream."""

    def test_the_page_goes_live_once_a_refused_stream_finds_room(self):
        self.start()
        held = [subscribe(self.owner_url("/_relay/api/busy/events"))[0] for _ in range(32)]
        try:
            browser = Browser()
            self.addCleanup(browser.close)
            page = browser.open(self.owner_url("/busy"))
            state = "document.getElementById('live-state').textContent"
            # EventSource gives up on the 503; the page says so and tries again.
            self.assertTrue(page.wait_for(f"{state}.startsWith('not live: trying again')"))
        finally:
            for connection in held:
                connection.close()
        page.wait_for(f"{state} === 'live'", timeout=20)
        # An exchange made now comes live.
        call(host_port(self.caller_url("/"))[1], "GET", "/busy/after-the-wait")
        page.wait_for("document.body.textContent.includes('/after-the-wait')")


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class TlsHandshakeMemoryTest(WithTestCa, RelayUnderTest):

    def start_tls(self, *args):
        return self.start(*self.tls_options(), *args, scheme="https")

    def https_exchange(self, url, request):
        """Sends `request` over TLS and reads to the end; returns (answer, whether the
        relay ended with close_notify)."""
        with socket.create_connection(host_port(url), timeout=10) as raw:
            with self.client_context().wrap_socket(raw, server_hostname="127.0.0.1",
                                                   suppress_ragged_eofs=False) as tls:
                tls.sendall(request)
                answer = b""
                try:
                    while data := tls.recv(65536):
                        answer += data
                except ssl.SSLEOFError:
                    return answer, False
                return answer, True

    @measures_memory
    def test_stalled_handshakes_are_bounded_and_their_memory_goes_back(self):
        self.start_tls("--header-memory", "16", "--header-timeout", "60")
        url = self.caller_url("/")
        started = memory_kib(self.relay.pid)
        stalled = []
        try:
            for _ in range(1500):
                connection = socket.create_connection(host_port(url), timeout=10)
                connection.sendall(STALLED_HELLO)
                stalled.append(connection)
            time.sleep(1)
            refused = 0
            for connection in stalled:
                connection.setblocking(False)
                try:
                    refused += connection.recv(100) == b""
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    refused += 1
            grown = memory_kib(self.relay.pid) - started
            print(f"\n  1500 stalled handshakes: {refused} refused, growth {grown // 1024} MiB", flush=True)
            # 16 MiB of header memory holds about 170 of them; without the bound all 1500
            # took 136 MiB.
            self.assertGreater(refused, 1000)
            assert_grown_below(self, grown, 48 * 1024)
            self.assertTrue(any("too many handshakes in progress" in m for m in relay_log_messages(self.relay.stderr)))
        finally:
            for connection in stalled:
                connection.close()
        self.assert_memory_goes_back(started, 8 * 1024)
        answer, _ = self.https_exchange(self.owner_url("/"),
                                        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])

    def test_answers_end_with_close_notify(self):
        self.start_tls()
        for request in (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                        b"GET / HTTP/1.0\r\n\r\n"):
            with self.subTest(request=request):
                answer, orderly = self.https_exchange(self.owner_url("/"), request)
                self.assertTrue(answer.startswith(b"HTTP/1."), answer[:200])
                self.assertTrue(orderly, "the relay closed without close_notify")

    def test_plain_http_to_the_tls_port_gets_a_plain_400(self):
        self.start_tls()
        with socket.create_connection(host_port(self.caller_url("/")), timeout=10) as plain:
            plain.sendall(b"GET /hooks/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while data := plain.recv(65536):
                answer += data
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400 "), answer)
        self.assertIn(b"https", json.loads(body)["error"].encode())


if __name__ == "__main__":
    unittest.main()
