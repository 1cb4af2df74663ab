"""End-to-end tests of quorvane-relay at the edges of its protocols: tunnel clients that
break the WebSocket protocol, values from outside that reach the log, odd upgrades,
callers that expect 100 Continue or hang up, and replays the relay cannot send.

The relay is real; a test's own WebSocket client stands in for quorvane where a test
shapes the frames, and callers are raw sockets or http.client on loopback.
"""
import concurrent.futures
import json
import os
import socket
import struct
import time
import unittest
from urllib.parse import urlsplit

from e2e.harness import RELAY_BIN, relay_log_messages
from e2e.test_relay import CLOSE, PING, TEXT, TunnelPeer, call, start_relay, stop_relay

KiB = 1024
MiB = 1024 * KiB


def start_edge_relay(test, *args):
    """The relay under test, stopped (and checked for a clean exit) when the test ends."""
    relay, port = start_relay(*args)
    test.addCleanup(stop_relay, relay)
    return relay, port


def frame(first_byte, payload, mask=True):
    """One client frame: `first_byte` holds FIN, the reserved bits and the opcode."""
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", first_byte, (0x80 if mask else 0) | length)
    elif length < 1 << 16:
        header = struct.pack("!BBH", first_byte, (0x80 if mask else 0) | 126, length)
    else:
        header = struct.pack("!BBQ", first_byte, (0x80 if mask else 0) | 127, length)
    if not mask:
        return header + payload
    key = os.urandom(4)
    return header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_to_end(sock, limit=15.0):
    """What the relay still sends until it ends the connection (None if it never does)."""
    sock.settimeout(limit)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return data


class EdgeTest(unittest.TestCase):
    """One relay per test. Callers' URLs and the inspector's are built apart, as callers
    and the inspector may be served on different listeners."""

    def start(self, *args):
        self.relay, self.port = start_edge_relay(self, *args)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)
        self.addCleanup(self.pool.shutdown, wait=False, cancel_futures=True)

    def caller_url(self, path):
        return f"http://127.0.0.1:{self.relay.ingest_port}{path}"

    def owner_url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def fetch(self, url, method="GET", body=None, headers=None, timeout=30):
        """(status, headers, body) of one exchange with the relay at `url`."""
        parts = urlsplit(url)
        target = parts.path + (f"?{parts.query}" if parts.query else "")
        return call(parts.port, method, target, body=body, headers=headers, timeout=timeout, host=parts.hostname)

    def later(self, url, **kwargs):
        return self.pool.submit(self.fetch, url, **kwargs)

    def tunnel_peer(self, endpoint_id):
        peer = TunnelPeer(urlsplit(self.owner_url("/")).port, endpoint_id)
        self.addCleanup(peer.close)
        return peer

    def raw(self, url):
        """A socket to the listener of `url`."""
        parts = urlsplit(url)
        sock = socket.create_connection((parts.hostname, parts.port), timeout=10)
        self.addCleanup(sock.close)
        return sock


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class ProtocolErrorTest(EdgeTest):
    """A client that breaks the WebSocket protocol once and keeps its connection open."""

    def test_a_protocol_error_ends_the_session(self):
        # A long reply timeout: a caller still waiting when its client's session is over
        # would get 504 only after it, not 502 at once.
        self.start("--reply-timeout", "120")
        cases = [
            # (what, bytes the client sends, the status of the relay's close)
            ("reserved bits", frame(0x80 | 0x40 | TEXT, b"{}"), 1002),
            ("unknown opcode", frame(0x80 | 0x3, b""), 1002),
            ("unmasked frame", frame(0x80 | TEXT, b"{}", mask=False), 1002),
            ("ping of 126 bytes", frame(0x80 | PING, b"p" * 126), 1002),
            ("continuation without a start", frame(0x80, b"x"), 1002),
            ("a close, then the connection held", frame(0x80 | CLOSE, struct.pack("!H", 1000)), 1000),
        ]
        held = []  # the log line of each session's end
        for n, (what, data, close_status) in enumerate(cases):
            with self.subTest(what):
                endpoint_id = f"broken{n}"
                peer = self.tunnel_peer(endpoint_id)
                waiting = self.later(self.caller_url(f"/{endpoint_id}/wait"))
                self.assertEqual(peer.receive_json()["path"], "/wait")
                peer.sock.sendall(data)
                status, _, body = waiting.result(timeout=15)
                self.assertEqual(status, 502)
                self.assertIn("disconnected", json.loads(body)["error"])
                # The endpoint is free at once; the relay sends its close, and ends the
                # connection within its bound although the client never does.
                self.assertEqual(self.tunnel_peer(endpoint_id).status, 101)
                rest = read_to_end(peer.sock)
                self.assertIsNotNone(rest, "the relay kept its side open")
                rest = bytes(peer.pending) + rest
                self.assertTrue(rest.startswith(bytes([0x80 | CLOSE, 2]) + struct.pack("!H", close_status)), rest)
                held.append(f"{endpoint_id} client 127.0.0.1:{peer.sock.getsockname()[1]} disconnected: ".encode())
        for ended in held:
            self.assertTrue(self.relay.wait_for_output(ended, timeout=15, stream="stderr"), self.relay.stderr)
            line = self.relay.stderr[self.relay.stderr.index(ended):].split(b"\n")[0]
            self.assertIn(b"kept its connection open for 5 s after the close", line)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class LoggedValuesTest(EdgeTest):

    def test_values_from_outside_are_cut_in_the_log(self):
        self.start("--reply-timeout", "10")
        peer = self.tunnel_peer("talker")
        big = "t" * MiB
        waiting = self.later(self.caller_url("/talker/a"))
        request = peer.receive_json()
        for message in ({"type": big},
                        {"type": "response", "requestId": big, "status": 200, "headers": {}, "body": ""},
                        {"type": "response", "requestId": request["requestId"], "status": 200,
                         "headers": {big: 1}}):
            peer.send_json(message)
        status, _, body = waiting.result(timeout=15)
        self.assertEqual(status, 502)
        self.assertLess(len(body), 8 * KiB)
        long_id = "i" * 60000
        self.assertEqual(self.fetch(self.caller_url(f"/{long_id}/b"))[0], 502)
        peer.close()
        stop_relay(self.relay)
        lines = relay_log_messages(self.relay.stderr)
        self.assertLess(max(map(len, lines)), 8 * KiB, [line[:200] for line in lines if len(line) >= 8 * KiB])
        cut = "t" * 2048 + "…"
        for shown in ('unexpected message type "' + cut + '"', 'unknown request "' + cut + '"',
                      'header "' + cut + '" is a number', "i" * 2048 + "… GET /b → 502"):
            self.assertTrue([line for line in lines if shown in line], shown[-60:])


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class UpgradeKeyTest(EdgeTest):

    def upgrade(self, endpoint_id, key_lines):
        sock = self.raw(self.owner_url("/"))
        sock.sendall((f"GET /tunnel/{endpoint_id} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      f"{key_lines}\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head and (chunk := sock.recv(4096)):
            head += chunk
        return int(head.split(b" ", 2)[1]), head

    def test_only_a_base64_nonce_of_16_bytes_is_a_key(self):
        self.start()
        good = "dGhlIHNhbXBsZSBub25jZQ=="
        cases = [
            # (what, the Sec-WebSocket-Key lines)
            ("empty", "Sec-WebSocket-Key: \r\n"),
            ("short", "Sec-WebSocket-Key: abc=\r\n"),
            ("not base64", "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n"),
            ("12 bytes", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAA\r\n"),
            ("two keys", f"Sec-WebSocket-Key: {good}\r\nSec-WebSocket-Key: {good}\r\n"),
        ]
        for what, key_lines in cases:
            with self.subTest(what):
                status, head = self.upgrade("keyed", key_lines)
                self.assertEqual(status, 400, head)
                self.assertIn(b"Sec-WebSocket-Key must be one base64 value of 16 bytes", head)
        # None of them took the endpoint; a good key does.
        self.assertEqual(self.upgrade("keyed", f"Sec-WebSocket-Key: {good}\r\n")[0], 101)


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class ReplayBoundsTest(EdgeTest):

    def test_a_replay_larger_than_a_request_head_gets_400(self):
        self.start("--reply-timeout", "10")
        peer = self.tunnel_peer("replayed")
        first = self.later(self.caller_url("/replayed/a"))
        peer.answer(peer.receive_json(), 200, {}, "ok")
        self.assertEqual(first.result(timeout=15)[0], 200)
        replay = self.owner_url("/_relay/api/replayed/exchanges/1/replay")
        cases = [
            # (what, changes, the reason)
            ("a field of 70,000 bytes", {"headers": [["X-Big", "v" * 70000]]},
             "bad replay: the header fields take more than 65536 bytes"),
            ("fields of 70,000 bytes", {"headers": [[f"X-{n}", "v" * 7000] for n in range(10)]},
             "bad replay: the header fields take more than 65536 bytes"),
            ("a path of 70,000 bytes", {"path": "/" + "p" * 70000}, "bad replay: the path takes more than 65536 bytes"),
        ]
        for what, changes, reason in cases:
            with self.subTest(what):
                status, headers, body = self.fetch(replay, "POST", json.dumps(changes),
                                                   {"Content-Type": "application/json"})
                self.assertEqual(status, 400)
                self.assertTrue(json.loads(body)["error"].startswith(reason), body[:200])
        # Nothing was sent; the client gets the next request as its next message.
        second = self.later(self.caller_url("/replayed/b"))
        message = peer.receive_json()
        self.assertEqual(message["path"], "/b")
        peer.answer(message, 200, {}, "ok")
        self.assertEqual(second.result(timeout=15)[0], 200)
        peer.close()


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class ExpectContinueTest(EdgeTest):

    def head(self, path, length):
        host = urlsplit(self.caller_url("/")).netloc
        return (f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {length}\r\n"
                "Expect: 100-continue\r\n\r\n").encode()

    def test_without_a_client_the_answer_comes_before_the_body(self):
        self.start()
        sock = self.raw(self.caller_url("/"))
        # The body is never sent: the caller waits for "100 Continue" as curl does.
        sock.sendall(self.head("/nobody/hook", 10 * MiB))
        answer = read_to_end(sock)
        self.assertIsNotNone(answer, "the relay waited for the body")
        self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer[:200])
        self.assertNotIn(b"100 Continue", answer)
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertIn(b"connection: close", head.lower())
        self.assertEqual(json.loads(body), {"error": "no client connected for endpoint nobody"})

    def test_with_a_client_the_body_follows_100_continue(self):
        self.start()
        peer = self.tunnel_peer("listening")
        sock = self.raw(self.caller_url("/"))
        sock.sendall(self.head("/listening/hook", 5))
        interim = b""
        while not interim.endswith(b"\r\n\r\n"):
            interim += sock.recv(1)
        self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
        sock.sendall(b"hello")
        message = peer.receive_json()
        self.assertEqual((message["path"], message["body"]), ("/hook", "hello"))
        peer.answer(message, 200, {}, "thanks")
        answer = b""
        while not answer.endswith(b"thanks"):
            answer += sock.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        peer.close()


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class CallerLeavesTest(EdgeTest):

    def test_an_exchange_whose_caller_left_says_so(self):
        self.start("--reply-timeout", "10")
        peer = self.tunnel_peer("leaving")
        host = urlsplit(self.caller_url("/")).netloc
        note = "the caller closed its connection before the answer"
        cases = [
            # (what, what the caller does while its request is with the client, the exchange's error)
            ("waits", lambda sock: None, None),
            ("closes", lambda sock: sock.close(), note),
            ("closes its sending side", lambda sock: sock.shutdown(socket.SHUT_WR), note),
        ]
        for number, (what, leave, error) in enumerate(cases, start=1):
            with self.subTest(what):
                sock = self.raw(self.caller_url("/"))
                sock.sendall(f"GET /leaving/{number} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                message = peer.receive_json()
                leave(sock)
                peer.answer(message, 200, {}, "late")
                if error is None:
                    self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200 "))
                # The caller's event loop stores the exchange once the answer has reached it;
                # a caller that left gives no sign of when that is.
                url = self.owner_url(f"/_relay/api/leaving/exchanges/{number}")
                for _ in range(100):
                    status, _, body = self.fetch(url)
                    if status != 404:
                        break
                    time.sleep(0.05)
                self.assertEqual(status, 200)
                exchange = json.loads(body)
                self.assertEqual((exchange["path"], exchange["status"], exchange["error"]), (f"/{number}", 200, error))
                self.assertEqual(exchange["response"]["status"], 200)
        peer.close()


if __name__ == "__main__":
    unittest.main()
