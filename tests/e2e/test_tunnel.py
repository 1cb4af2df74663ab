"""The tunnel connection of the real binary against the scriptable WebSocket peer: connecting,
the upgrade request, sorting of the service's messages, the service's close in all its forms,
pings, and the framing of the client's replies."""
import base64
import http.server
import json
import os
import re
import socket
import struct
import time
import unittest

from e2e import harness
from peers.threaded_http import ThreadedHttpServer
from peers.ws_peer import (CLOSE, CONTINUATION, PING, PONG, TEXT, WsPeer, accept_key,
                           encode_frame, refusal)

ENDPOINT = "Rb4vNw8sYq2J"
BIG_BODY = ("0123456789abcdefghijklmnopqrstuvwxyz" * 3000)[:100 * 1024]


def project_version():
    cmake = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
    with open(cmake) as f:
        return re.search(r"project\(quorvane VERSION ([0-9.]+)", f.read()).group(1)


def connecting_line(port):
    return f"Connecting to ws://localhost:{port}/tunnel/{ENDPOINT}...\n".encode()


def status_display(peer_port, local_port=3000):
    return (f"\n  ✓ Tunnel active\n  Forwarding → http://localhost:{local_port}\n"
            f"  Inspect   → http://localhost:{peer_port}/{ENDPOINT}\n\n").encode()


def request_message(request_id, path="/", **members):
    message = {"type": "request", "requestId": request_id, "method": "GET", "path": path,
               "queryParams": {}, "headers": {}}
    message.update(members)
    return json.dumps(message)


class LocalServer(ThreadedHttpServer):
    """The user's web server: /big answers with BIG_BODY, every other path with "ok";
    a POST is answered with its own body."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            body = (BIG_BODY if self.path == "/big" else "ok").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    def __init__(self):
        super().__init__(self.Handler)


class TunnelTestCase(unittest.TestCase):
    def open_tunnel(self, local_port=3000, extra_args=()):
        """Starts a peer and the client against it; returns (peer, client, connection)
        once the upgrade is done and the status display is out."""
        peer = WsPeer()
        self.addCleanup(peer.close)
        client = harness.start_client([ENDPOINT, "--host", f"localhost:{peer.port}",
                                       "--port", str(local_port), *extra_args])
        self.addCleanup(client.kill)
        connection = peer.accept()
        self.assertTrue(client.wait_for_output(status_display(peer.port, local_port)),
                        f"no status display: {client.stdout!r} {client.stderr!r}")
        return peer, client, connection

    def finish(self, client, timeout=10.0):
        status = client.wait(timeout)
        self.assertIsNotNone(status, f"client still running: {client.stdout!r} {client.stderr!r}")
        return status, client.stdout, client.stderr

    def sync(self, connection, data=b"sync"):
        """A ping round trip: every frame the client sent before its pong comes first."""
        connection.send_ping(data)
        frames = []
        while True:
            frame = connection.read_frame()
            self.assertIsNotNone(frame, f"connection ended before the pong: {frames!r}")
            if frame.opcode == PONG and frame.payload == data:
                return frames
            frames.append(frame)

    def assert_quiet_end(self, client, connection, peer_port, local_port=3000):
        """The peer closes normally; the client answers the close and exits 0 silently."""
        connection.send_close(1000)
        frames = connection.frames_until_eof()
        self.assertEqual([(f.opcode, f.payload) for f in frames], [(CLOSE, b"\x03\xe8")])
        status, stdout, stderr = self.finish(client)
        self.assertEqual(status, 0)
        self.assertEqual(stdout, connecting_line(peer_port) + status_display(peer_port, local_port))
        self.assertEqual(stderr, b"")


class PeerSelfCheck(unittest.TestCase):
    """The peer's own framing, checked with a few raw bytes so that the tests below fail
    for the client's faults only."""

    def test_handshake_and_frames(self):
        with WsPeer() as peer, socket.create_connection(("127.0.0.1", peer.port), 5) as sock:
            key = base64.b64encode(b"0123456789abcdef").decode()
            sock.sendall(f"GET /tunnel/x HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Key: {key}\r\n\r\n"
                         .encode())
            connection = peer.accept()
            self.assertEqual(connection.request_line, "GET /tunnel/x HTTP/1.1")
            self.assertEqual(connection.headers, [("Host", "a"), ("Sec-WebSocket-Key", key)])
            answer = sock.recv(4096).decode()
            self.assertIn(f"Sec-WebSocket-Accept: {accept_key(key)}\r\n", answer)
            # The example of RFC 6455, section 1.3.
            self.assertEqual(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")

            payload = b"x" * 70000
            sock.sendall(encode_frame(TEXT, payload[:300], fin=False, mask=b"\x01\x02\x03\x04")
                         + encode_frame(PING, b"p", mask=b"\x05\x06\x07\x08")
                         + encode_frame(CONTINUATION, payload[300:], mask=b"\x09\x0a\x0b\x0c"))
            message = connection.read_message()
            self.assertEqual((message.opcode, message.payload), (TEXT, payload))
            self.assertEqual([(f.opcode, f.fin, f.header_length) for f in message.frames],
                             [(TEXT, False, 8), (PING, True, 6), (CONTINUATION, True, 14)])
            self.assertEqual(encode_frame(CLOSE, struct.pack("!H", 1000)), b"\x88\x02\x03\xe8")
            sock.close()
            self.assertEqual(connection.frames_until_eof(), [])


class ConnectTest(TunnelTestCase):
    def test_status_display_names_the_local_port(self):
        for extra_args, local_port in [((), 3000), (("--port", "4000"), 4000)]:
            with self.subTest(local_port=local_port):
                peer = WsPeer()
                self.addCleanup(peer.close)
                client = harness.start_client([ENDPOINT, "--host", f"localhost:{peer.port}",
                                               *extra_args])
                self.addCleanup(client.kill)
                connection = peer.accept()
                self.assertTrue(client.wait_for_output(status_display(peer.port, local_port)))
                self.assert_quiet_end(client, connection, peer.port, local_port)

    def test_upgrade_request_carries_only_the_required_fields(self):
        keys = []
        for _ in range(2):
            peer, client, connection = self.open_tunnel()
            self.assertEqual(connection.request_line, f"GET /tunnel/{ENDPOINT} HTTP/1.1")
            names = [name.lower() for name, _ in connection.headers]
            self.assertCountEqual(names, ["host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version", "user-agent"])
            self.assertEqual(connection.header("Host"), f"localhost:{peer.port}")
            self.assertEqual(connection.header("Upgrade").lower(), "websocket")
            self.assertEqual(connection.header("Connection").lower(), "upgrade")
            self.assertEqual(connection.header("Sec-WebSocket-Version"), "13")
            self.assertEqual(connection.header("User-Agent"), f"quorvane/{project_version()}")
            key = connection.header("Sec-WebSocket-Key")
            self.assertEqual(len(base64.b64decode(key, validate=True)), 16)
            keys.append(key)
            self.assert_quiet_end(client, connection, peer.port)
        self.assertNotEqual(keys[0], keys[1], "the handshake key must be random")

    def test_refused_upgrade_fails_the_connection(self):
        wrong_accept = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                        f"{accept_key('not the key')}\r\n\r\n").encode()
        cases = [
            ("403", refusal(403, "Forbidden")),
            ("404", refusal(404, "Not Found", body=b"no such endpoint")),
            ("409", refusal(409, "Conflict", [("Content-Type", "application/json")], b'{"error":"busy"}')),
            ("200 without upgrade", refusal(200, "OK", body=b"hello")),
            ("101 with a wrong accept key", wrong_accept),
        ]
        for name, answer in cases:
            with self.subTest(name), WsPeer(upgrade=answer) as peer:
                client = harness.start_client([ENDPOINT, "--host", f"localhost:{peer.port}"])
                self.addCleanup(client.kill)
                peer.accept()
                status, stdout, stderr = self.finish(client)
                self.assertEqual(status, 1)
                self.assertEqual(stdout, connecting_line(peer.port))
                self.assertEqual(harness.log_messages(stderr),
                                 ["Failed to connect: websocket: bad handshake"])

    def test_nothing_listening_fails_the_connection(self):
        port = harness.free_port()
        status, stdout, stderr = harness.run_client([ENDPOINT, "--host", f"localhost:{port}"])
        self.assertEqual(status, 1)
        self.assertEqual(stdout, connecting_line(port))
        messages = harness.log_messages(stderr)
        self.assertEqual(len(messages), 1, messages)
        self.assertRegex(messages[0], r"^Failed to connect: \S")


class MessageSortingTest(TunnelTestCase):
    def test_message_that_is_not_a_json_object_ends_the_run(self):
        for payload in [b"hello", b"[1,2]", b"42", b"", b'{"type":"request"', b'"text"']:
            with self.subTest(payload=payload):
                peer, client, connection = self.open_tunnel()
                connection.send_text(payload)
                # The run ends by closing the network connection, without a close message.
                self.assertEqual(connection.frames_until_eof(), [])
                status, stdout, stderr = self.finish(client)
                self.assertEqual(status, 0)
                self.assertEqual(stdout, connecting_line(peer.port) + status_display(peer.port))
                messages = harness.log_messages(stderr)
                self.assertEqual(len(messages), 1, messages)
                self.assertRegex(messages[0], r"^Read error: \S")

    def test_messages_without_a_known_type_are_ignored(self):
        full_request = {"requestId": "r1", "method": "GET", "path": "/", "queryParams": {},
                        "headers": {}}
        ignored = [
            '{"type":"ping"}',
            '{"type":"pong"}',
            '{"type":"response","requestId":"r0","status":200,"headers":{},"body":""}',
            "{}",
            "null",
            '{"type":null}',
            '{"type":7}',
            '{"type":["request"]}',
            json.dumps({"type": "Request", **full_request}),
            json.dumps({"Type": "request", **full_request}),
            '{"type":"request","type":"ping"}',
            '{"type":"ping"} {"type":"request"}',
        ]
        peer, client, connection = self.open_tunnel()
        for payload in ignored:
            connection.send_text(payload)
        connection.send_binary('{"type":"ping"}')
        self.assertEqual(self.sync(connection), [])
        self.assert_quiet_end(client, connection, peer.port)

    def test_unusable_request_is_logged_and_not_answered(self):
        peer, client, connection = self.open_tunnel()
        connection.send_text(request_message("r1", headers={"Accept": ["text/plain"]}))
        connection.send_text(request_message("r2", method=5))
        self.assertEqual(self.sync(connection), [])
        connection.send_close(1000)
        self.assertEqual([(f.opcode, f.payload) for f in connection.frames_until_eof()],
                         [(CLOSE, b"\x03\xe8")])
        status, stdout, stderr = self.finish(client)
        self.assertEqual(status, 0)
        self.assertEqual(stdout, connecting_line(peer.port) + status_display(peer.port))
        messages = harness.log_messages(stderr)
        self.assertEqual(len(messages), 2, messages)
        for message in messages:
            self.assertRegex(message, r"^Failed to parse request: \S")


def close_frame(code, reason=b""):
    return struct.pack("!H", code) + reason


class ServiceCloseTest(TunnelTestCase):
    def test_service_close(self):
        # (what the peer sends, what the client must answer, the read error it logs or None)
        accepted = [
            (close_frame(1000), close_frame(1000), None),
            (close_frame(1000, b"done"), close_frame(1000), None),
            (close_frame(1001), close_frame(1001), "websocket: close 1001 (going away)"),
            (close_frame(1001, b"bye"), close_frame(1001), "websocket: close 1001 (going away): bye"),
            (close_frame(1002), close_frame(1002), "websocket: close 1002 (protocol error)"),
            (close_frame(1003), close_frame(1003), "websocket: close 1003 (unsupported data)"),
            (close_frame(1007), close_frame(1007), "websocket: close 1007 (invalid payload data)"),
            (close_frame(1008), close_frame(1008), "websocket: close 1008 (policy violation)"),
            (close_frame(1009), close_frame(1009), "websocket: close 1009 (message too big)"),
            (close_frame(1010), close_frame(1010), "websocket: close 1010 (mandatory extension missing)"),
            (close_frame(1011), close_frame(1011), "websocket: close 1011 (internal server error)"),
            (close_frame(1012), close_frame(1012), "websocket: close 1012"),
            (close_frame(1013), close_frame(1013), "websocket: close 1013"),
            (close_frame(3000), close_frame(3000), "websocket: close 3000"),
            (close_frame(4999, "é".encode()), close_frame(4999), "websocket: close 4999: é"),
            (b"", b"", "websocket: close 1005 (no status)"),
        ]
        refused = [(close_frame(code), close_frame(1002, f"bad close code {code}".encode()),
                    f"websocket: bad close code {code}")
                   for code in (0, 999, 1004, 1005, 1006, 1014, 1015, 2999, 5000, 65535)]
        broken_reason = [(close_frame(1001, b"\xff"),
                          close_frame(1002, b"invalid utf8 payload in close frame"),
                          "websocket: invalid utf8 payload in close frame")]
        for sent, answer, error in accepted + refused + broken_reason:
            with self.subTest(sent=sent):
                peer, client, connection = self.open_tunnel()
                connection.send_close(payload=sent)
                frames = connection.frames_until_eof()
                self.assertEqual([(f.opcode, f.payload) for f in frames], [(CLOSE, answer)])
                self.assertTrue(frames[0].masked)
                status, stdout, stderr = self.finish(client)
                self.assertEqual(status, 0)
                self.assertEqual(stdout, connecting_line(peer.port) + status_display(peer.port))
                expected = [] if error is None else [f"Read error: {error}"]
                self.assertEqual(harness.log_messages(stderr), expected)

    def test_close_with_one_byte_payload_is_a_read_error(self):
        peer, client, connection = self.open_tunnel()
        connection.send_close(payload=b"\x03")
        frames = connection.frames_until_eof()
        self.assertEqual([f.opcode for f in frames], [CLOSE])
        status, _, stderr = self.finish(client)
        self.assertEqual(status, 0)
        messages = harness.log_messages(stderr)
        self.assertEqual(len(messages), 1, messages)
        self.assertRegex(messages[0], r"^Read error: websocket: \S")

    def test_connection_ending_without_close(self):
        eof = "Read error: websocket: close 1006 (abnormal closure): unexpected EOF"
        cases = [
            ("at a frame boundary", b"", False, eof),
            ("inside a frame", encode_frame(TEXT, b'{"type":"ping"}')[:5], False, eof),
            ("by a reset", b"", True, None),
        ]
        for name, last_bytes, reset, expected in cases:
            with self.subTest(name):
                peer, client, connection = self.open_tunnel()
                if last_bytes:
                    connection.send_raw(last_bytes)
                connection.drop(reset=reset)
                status, stdout, stderr = self.finish(client)
                self.assertEqual(status, 0)
                self.assertEqual(stdout, connecting_line(peer.port) + status_display(peer.port))
                messages = harness.log_messages(stderr)
                if expected is None:
                    self.assertEqual(len(messages), 1, messages)
                    self.assertRegex(messages[0], r"^Read error: \S")
                else:
                    self.assertEqual(messages, [expected])


class PingAndFramingTest(TunnelTestCase):
    @classmethod
    def setUpClass(cls):
        cls.local = LocalServer()

    @classmethod
    def tearDownClass(cls):
        cls.local.close()

    def read_reply(self, connection):
        """The next data message, with the pongs met before and inside it."""
        message = connection.read_message(timeout=10)
        self.assertIsNotNone(message, "connection ended before the reply")
        return message, json.loads(message.payload)

    def test_pings_are_answered_with_the_same_data(self):
        peer, client, connection = self.open_tunnel(self.local.port)
        pings = [b"abc", b"", bytes(range(125))]
        # One at a time: pings that arrive together may share the pong of the latest.
        pongs = []
        for data in pings:
            connection.send_ping(data)
            pongs.append(connection.read_frame())
        self.assertEqual([(f.opcode, f.payload) for f in pongs], [(PONG, data) for data in pings])
        self.assertTrue(all(f.masked and f.fin and f.rsv == 0 for f in pongs))
        self.assert_quiet_end(client, connection, peer.port, self.local.port)

    def test_fragmented_request_with_pings_between_fragments(self):
        peer, client, connection = self.open_tunnel(self.local.port)
        payload = request_message("r1", path="/small")
        connection.send_text(payload, fragments=[1, 20, 7], between=encode_frame(PING, b"between"))
        message, reply = self.read_reply(connection)
        # Pings that arrive together may be answered by one pong for the latest (RFC 6455 5.5.3).
        pongs = [f for f in message.frames if f.opcode == PONG]
        self.assertIn([f.payload for f in pongs], [[b"between"] * n for n in (1, 2, 3)])
        self.assertEqual(message.opcode, TEXT)
        self.assertEqual((reply["type"], reply["requestId"], reply["status"], reply["body"]),
                         ("response", "r1", 200, "ok"))
        self.assertTrue(client.wait_for_output(b"  GET /small \xe2\x86\x92 200\n"))
        connection.send_close(1000)
        connection.wait_eof()
        self.assertEqual(self.finish(client)[0], 0)

    def test_request_in_4k_frames_whole_or_trickled(self):
        """A service writing 4 KiB frames, with pings between them: many frames reach
        the client in one read, or every frame edge falls inside a read of odd size."""
        peer, client, connection = self.open_tunnel(self.local.port)
        body = ('<p class="x">line "%d" & more</p>\n' * 9000) % tuple(range(9000))
        for request_id, piece in (("whole", None), ("trickled", 997)):
            payload = request_message(request_id, path="/echo", method="POST", body=body).encode()
            sizes = [4096] * (len(payload) // 4096)
            wire = bytearray()
            for index, size in enumerate(sizes):
                wire += encode_frame(TEXT if index == 0 else CONTINUATION,
                                     payload[index * 4096:(index + 1) * 4096], fin=False)
                wire += encode_frame(PING, str(index).encode())
            wire += encode_frame(CONTINUATION if sizes else TEXT, payload[len(sizes) * 4096:], fin=True)
            if piece is None:
                connection.send_raw(bytes(wire))
            else:
                for at in range(0, len(wire), piece):
                    connection.send_raw(bytes(wire[at:at + piece]))
                    time.sleep(0.001)
            message, reply = self.read_reply(connection)
            # Pings that arrive together may share one pong, for the latest of them;
            # the latest ping is always answered, and no answer comes twice or out of order.
            answered = [int(f.payload) for f in message.frames if f.opcode == PONG]
            self.assertTrue(answered, request_id)
            self.assertEqual(answered, sorted(set(answered)), request_id)
            self.assertEqual(answered[-1], len(sizes) - 1, request_id)
            self.assertEqual((reply["requestId"], reply["status"]), (request_id, 200))
            self.assertEqual(reply["body"], body, request_id)
        connection.send_close(1000)
        connection.wait_eof()
        self.assertEqual(self.finish(client)[0], 0)

    def test_binary_request_is_handled_like_text(self):
        peer, client, connection = self.open_tunnel(self.local.port)
        connection.send_binary(request_message("bin-1"))
        message, reply = self.read_reply(connection)
        self.assertEqual(message.opcode, TEXT)
        self.assertEqual((reply["requestId"], reply["status"], reply["body"]), ("bin-1", 200, "ok"))
        connection.send_close(1000)
        connection.wait_eof()
        self.assertEqual(self.finish(client)[0], 0)

    def test_long_reply_is_sent_in_frames_of_at_most_4096_bytes(self):
        peer, client, connection = self.open_tunnel(self.local.port)
        connection.send_text(request_message("r1", path="/big"))
        message, reply = self.read_reply(connection)
        self.assertEqual(list(reply), ["type", "requestId", "status", "headers", "body"])
        self.assertEqual((reply["requestId"], reply["status"]), ("r1", 200))
        self.assertEqual(reply["body"], BIG_BODY)
        self.assertTrue(message.payload.endswith(b"}\n"))
        frames = message.frames
        self.assertGreaterEqual(len(frames), len(message.payload) // 4096)
        self.assertEqual([f.opcode for f in frames], [TEXT] + [CONTINUATION] * (len(frames) - 1))
        self.assertEqual([f.fin for f in frames], [False] * (len(frames) - 1) + [True])
        for frame in frames:
            self.assertTrue(frame.masked)
            self.assertEqual(frame.rsv, 0)
            self.assertLessEqual(len(frame.payload), 4096)
        self.assertGreater(len({f.mask_key for f in frames}), 1, "every frame needs a fresh mask key")
        self.assertNotIn(b"\0\0\0\0", {f.mask_key for f in frames})
        connection.send_close(1000)
        connection.wait_eof()
        self.assertEqual(self.finish(client)[0], 0)


if __name__ == "__main__":
    unittest.main()
