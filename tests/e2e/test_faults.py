"""Faults, through the real binary: a tunnel service that breaks off inside a frame or a
message or announces a payload it never sends; local servers that reset, answer garbage,
stall or trickle; and an interrupt while a thousand requests are in flight. The client
stays up where it should, ends cleanly where it should, answers each request at most once,
and sends every reply it can, whole. About 40 seconds, most of it the 30-second limit."""
import collections
import json
import random
import signal
import socket
import time
import unittest

from e2e import harness
from e2e.test_forwarder import ForwardTestCase, request_message
from e2e.test_tunnel import TunnelTestCase, connecting_line, status_display
from peers.fast_http import Answer, FastHttp, raise_descriptor_limit
from peers.local_http import CLOSE, HANG, RESET, head_only, response
from peers.reply_stream import ReplyStream
from peers.ws_peer import CLOSE as CLOSE_FRAME, CONTINUATION, PING, PONG, TEXT, encode_frame

ABNORMAL_END = "Read error: websocket: close 1006 (abnormal closure): unexpected EOF"
DISCONNECTING = b"\nDisconnecting...\n"
MIB = 1024 * 1024


def setUpModule():
    raise_descriptor_limit()


def memory(pid):
    """VmRSS, VmHWM and VmSize of the process, in bytes."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM", "VmSize"):
                values[name] = int(rest.split()[0]) * 1024
    return values


def text_header(length):
    """The header of a whole unmasked text frame with a 64-bit payload length."""
    return bytes([0x80 | TEXT, 127]) + length.to_bytes(8, "big")


def console_lines(stdout, prefix):
    """The per-request console lines printed after `prefix`, with the disconnect message
    (if any) taken out; fails unless the output starts with `prefix`."""
    if not stdout.startswith(prefix):
        raise AssertionError(f"unexpected console start: {stdout[:300]!r}")
    rest = stdout[len(prefix):].replace(DISCONNECTING, b"", 1)
    if rest and not rest.endswith(b"\n"):
        raise AssertionError(f"console does not end with a line feed: {rest[-100:]!r}")
    return rest.decode("utf-8").splitlines(keepends=True)


class TunnelBreakTest(TunnelTestCase):
    def end_from_peer(self, connection):
        """Closes the peer's sending side (FIN, no close frame) and returns what the client
        sends until it closes the connection in turn."""
        connection.sock.shutdown(socket.SHUT_WR)
        return connection.frames_until_eof(timeout=10)

    def assert_abnormal_end(self, client, peer_port):
        status, stdout, stderr = self.finish(client)
        self.assertEqual(status, 0)
        self.assertEqual(stdout, connecting_line(peer_port) + status_display(peer_port))
        self.assertEqual(harness.log_messages(stderr), [ABNORMAL_END])

    def test_connection_ends_inside_a_frame_or_a_message(self):
        body = "abcdefgh" * 10000
        message = request_message("r1", body=body).encode()
        long_frame = encode_frame(TEXT, message)
        first = encode_frame(TEXT, message[:5000], fin=False)
        second = encode_frame(CONTINUATION, message[5000:30000], fin=False)
        # (what the peer sends before it ends the connection, the pongs it expects first)
        cases = {
            "inside the 64-bit length": (long_frame[:6], []),
            "inside the payload of a 16-bit length frame":
                (encode_frame(TEXT, message[:1000])[:4 + 300], []),
            "inside the payload of a 64-bit length frame": (long_frame[:10 + 40000], []),
            "after the first fragment": (first, []),
            "after a fragment and a ping": (first + encode_frame(PING, b"mid"), [b"mid"]),
            "inside the second fragment": (first + second[:2000], []),
        }
        for name, (sent, pongs) in cases.items():
            with self.subTest(name):
                peer, client, connection = self.open_tunnel()
                connection.send_raw(sent)
                frames = self.end_from_peer(connection)
                self.assertEqual([(f.opcode, f.payload) for f in frames],
                                 [(PONG, data) for data in pongs])
                self.assert_abnormal_end(client, peer.port)

    def test_announced_payload_that_never_comes_is_not_allocated(self):
        for length in (1 << 30, 1 << 62):
            with self.subTest(length=length):
                peer, client, connection = self.open_tunnel()
                before = memory(client.pid)
                connection.send_raw(text_header(length) + b"x" * 65536)
                highest = before["VmRSS"]
                deadline = time.monotonic() + 2.0
                while time.monotonic() < deadline:
                    self.assertIsNone(client.proc.poll(), f"client ended: {client.stderr!r}")
                    highest = max(highest, memory(client.pid)["VmRSS"])
                    time.sleep(0.05)
                after = memory(client.pid)
                # Measured against the running client: a sanitizer build starts near 70 MiB.
                self.assertLess(highest - before["VmRSS"], 64 * MIB, (before, highest))
                self.assertLess(after["VmHWM"] - before["VmHWM"], 64 * MIB, (before, after))
                # Still waiting for the payload: nothing sent, the run goes on.
                with self.assertRaises(TimeoutError):
                    connection.read_frame(timeout=0.3)
                self.assertEqual(self.end_from_peer(connection), [])
                self.assert_abnormal_end(client, peer.port)

    def test_payload_length_with_the_top_bit_set_is_a_protocol_error(self):
        peer, client, connection = self.open_tunnel()
        connection.send_raw(bytes([0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 5]) + b"hello")
        frames = connection.frames_until_eof(timeout=10)
        self.assertEqual([f.opcode for f in frames], [CLOSE_FRAME], frames)
        self.assertEqual(frames[0].close_code, 1002)
        reason = frames[0].close_reason.decode()
        self.assertTrue(reason)
        status, stdout, stderr = self.finish(client)
        self.assertEqual(status, 0)
        self.assertEqual(stdout, connecting_line(peer.port) + status_display(peer.port))
        self.assertEqual(harness.log_messages(stderr), [f"Read error: websocket: {reason}"])


def trickle(first, each, count=90, pause=1.0):
    """An answer that sends `first`, then `each` once every `pause` seconds."""
    def steps():
        yield first
        for _ in range(count):
            yield pause
            yield each
    return steps


def mixed_handler(answers):
    """Answers /KIND/... as `answers[KIND]` says, and /good/... at once with a body that
    names the path."""
    def handler(request):
        kind = request.path.split("/")[1]
        if kind == "good":
            return response(200, f"good {request.path}".encode())
        return answers[kind]
    return handler


class BrokenLocalServerTest(ForwardTestCase):
    """Faulty exchanges among good ones, all in flight together. For each kind of faulty
    answer, `expected` names the reply: "error" for the error reply, otherwise a body that
    the reply's body must be the start of (a body cut short is passed on with the part
    read, with the local status)."""

    def assert_no_more_replies(self, tunnel, stream):
        time.sleep(0.5)
        tunnel.connection.send_ping(b"done")
        stream.read_until(lambda s: b"done" in s.pongs, 10)

    def end_run(self, tunnel):
        """The service closes normally: the client answers and exits 0 (and, in a sanitizer
        build, passes its leak check)."""
        tunnel.connection.send_close(1000)
        frames = tunnel.connection.frames_until_eof(timeout=10)
        self.assertEqual([(f.opcode, f.payload) for f in frames], [(CLOSE_FRAME, b"\x03\xe8")])
        status = tunnel.client.wait(10)
        self.assertEqual(status, 0, tunnel.client.stderr[-2000:])

    def check_replies(self, tunnel, stream, kinds, expected):
        console = collections.Counter()
        errors = {}
        for request_id, kind in kinds.items():
            reply = stream.replies[request_id]
            # Error replies are logged; every other reply has its console line.
            if reply["status"] == 502:
                self.assertEqual(reply["headers"], {"content-type": "application/json"})
                errors[request_id] = json.loads(reply["body"])["error"]
            else:
                path = f"/good/{request_id}" if kind == "good" else f"/{kind}/{request_id.split('-')[-1]}"
                console[f"  GET {path} → {reply['status']}\n"] += 1
        for kind in dict.fromkeys(kinds.values()):
            with self.subTest(kind=kind):
                wrong = []
                for request_id in (i for i, k in kinds.items() if k == kind):
                    reply = stream.replies[request_id]
                    status, body = reply["status"], reply["body"]
                    if kind == "good":
                        right = (status, body) == (200, f"good /good/{request_id}")
                    elif expected[kind] == "error":
                        right = status == 502
                    else:
                        right = status == 200 and expected[kind].startswith(body)
                    if not right:
                        wrong.append((request_id, status, body))
                want = ("the error reply" if expected.get(kind) == "error" else
                        "200 and a prefix of " + repr(expected.get(kind, "its own body")[:20]))
                self.assertEqual(wrong, [], f"wanted {want}")
        logged = {}
        for message in tunnel.logs():
            request_id, _, rest = message.partition("] forward error: ")
            self.assertTrue(request_id.startswith("[") and rest, message)
            self.assertNotIn(request_id[1:], logged, f"logged twice: {message}")
            logged[request_id[1:]] = rest
        self.assertEqual(logged, errors)
        self.assertEqual(collections.Counter(console_lines(tunnel.client.stdout, tunnel.display)),
                         console)

    def test_broken_answers_get_one_reply_each_and_others_are_answered(self):
        cut_body = b"the part sent"
        answers = {
            "reset-in-head": [b"HTTP/1.1 200 OK\r\nContent-Ty", RESET],
            "garbage": [b"this is not http\r\n\r\n", CLOSE],
            "garbage-kept-open": [b"\x16\x03\x01\x02\x00 not http\r\n\r\n", HANG],
            "closed-unanswered": [CLOSE],
            "reset-in-body": [head_only(200, [("Content-Length", "100")]) + cut_body, RESET],
            "closed-in-body": [head_only(200, [("Content-Length", "100")]) + cut_body, CLOSE],
        }
        # A body that breaks off is a failed exchange, answered with the error reply:
        # passing the part read on as the server's answer would report a failure as success.
        expected = {kind: "error" for kind in answers}
        server = self.local_server(mixed_handler(answers))
        tunnel = self.tunnel(server.port)
        # Three rounds of every kind, three good requests after each, in one write.
        messages, kinds = [], {}
        for round_number in range(3):
            for kind in answers:
                request_id = f"{kind}-{round_number}"
                kinds[request_id] = kind
                messages.append(request_message(request_id, path=f"/{kind}/{round_number}"))
                for index in range(3):
                    good_id = f"good-{kind}-{round_number}-{index}"
                    kinds[good_id] = "good"
                    messages.append(request_message(good_id, path=f"/good/{good_id}"))
        tunnel.connection.send_raw(b"".join(encode_frame(TEXT, m) for m in messages))

        stream = ReplyStream(tunnel.connection)
        stream.read_until(lambda s: len(s.replies) == len(kinds), 20)
        self.assertEqual(set(stream.replies), set(kinds))
        self.assert_no_more_replies(tunnel, stream)
        # The client is still up and answers as before.
        tunnel.send("after", path="/good/after")
        stream.read_until(lambda s: "after" in s.replies, 10)
        kinds["after"] = "good"
        self.end_run(tunnel)
        self.check_replies(tunnel, stream, kinds, expected)

    def test_exchanges_that_reach_the_limit_end_in_one_reply(self):
        # Each of these ends at the 30-second limit with the error reply, the body read
        # so far included: an answer cut off by the limit is not the server's answer.
        answers = {
            "never": [HANG],
            "trickle-head": [trickle(b"HTTP/1.1 200 OK\r\nX-Slow: ", b"a")],
            "trickle-body": [trickle(head_only(200, [("Content-Length", "1000")]), b"b")],
        }
        expected = {kind: "error" for kind in answers}
        server = self.local_server(mixed_handler(answers))
        tunnel = self.tunnel(server.port)
        kinds = {f"{kind}-0": kind for kind in answers}
        started = time.monotonic()
        for request_id, kind in kinds.items():
            tunnel.send(request_id, path=f"/{kind}/0")
        server.wait_requests(len(kinds))

        # Good requests keep coming while the slow ones wait, and are answered at once.
        stream = ReplyStream(tunnel.connection)
        for number in range(12):
            request_id = f"good-{number}"
            kinds[request_id] = "good"
            tunnel.send(request_id, path=f"/good/{request_id}")
            stream.read_until(lambda s: request_id in s.replies, 10)
            self.assertEqual(len(stream.replies), number + 1,
                             f"a slow exchange ended early: {list(stream.replies)}")
            time.sleep(1.5)
        stream.read_until(lambda s: len(s.replies) == len(kinds), 60 - (time.monotonic() - started))
        for kind in answers:
            elapsed = stream.arrived[f"{kind}-0"] - started
            with self.subTest(kind=kind):
                self.assertGreaterEqual(elapsed, 25, f"ended after {elapsed:.1f} s")
                self.assertLessEqual(elapsed, 50, f"ended after {elapsed:.1f} s")
        self.assert_no_more_replies(tunnel, stream)
        self.end_run(tunnel)
        self.check_replies(tunnel, stream, kinds, expected)


class InterruptUnderLoadTest(TunnelTestCase):
    IN_FLIGHT = 1000

    def test_interrupt_with_a_thousand_requests_in_flight(self):
        markers = {}

        def handler(request):
            request_id = request.path.rsplit("/", 1)[1]
            body = f"{request.path}|{request.header('x-marker')}"
            if int(request_id[1:]) % 2:
                body = body.ljust(6000, "=")    # a reply of two frames
            return Answer(200, body.encode(), delay=1.0)

        server = FastHttp(handler)
        self.addCleanup(server.close)
        peer, client, connection = self.open_tunnel(server.port)
        self.assertTrue(harness.wait_until_caught(client, [signal.SIGINT, signal.SIGTERM]))
        messages = []
        for number in range(self.IN_FLIGHT):
            request_id = f"r{number}"
            markers[request_id] = f"{random.getrandbits(64):016x}"
            messages.append(request_message(request_id, path=f"/slow/{request_id}",
                                            headers={"X-Marker": markers[request_id]}))
        connection.send_raw(b"".join(encode_frame(TEXT, m) for m in messages))

        stream = ReplyStream(connection)
        stream.read_until(lambda s: len(s.replies) >= 1, 30)
        client.signal(signal.SIGINT)
        stream.read_until(lambda s: s.close is not None, 30)
        self.assertEqual(stream.close.payload, b"\x03\xe8")
        connection.send_close(1000)
        after_close = connection.frames_until_eof(timeout=10)
        self.assertEqual([(f.opcode, f.payload[:80]) for f in after_close], [],
                         "frames after the close")
        status, stdout, stderr = self.finish(client)
        self.assertEqual(status, 0)
        self.assertEqual(server.errors, [])

        replied = stream.replies
        self.assertGreater(len(replied), 0)
        for request_id, reply in replied.items():
            expected = f"/slow/{request_id}|{markers[request_id]}"
            if int(request_id[1:]) % 2:
                expected = expected.ljust(6000, "=")
            self.assertEqual((reply["status"], reply["body"]), (200, expected), request_id)

        prefix = connecting_line(peer.port) + status_display(peer.port, server.port)
        self.assertEqual(stdout.count(DISCONNECTING), 1, stdout[-300:])
        self.assertEqual(collections.Counter(console_lines(stdout, prefix)),
                         collections.Counter(f"  GET /slow/{request_id} → 200\n"
                                             for request_id in replied))
        # Forwards that finished after the close could not send their replies.
        unsent = set()
        for message in harness.log_messages(stderr):
            request_id, _, rest = message.partition("] write response error: ")
            self.assertTrue(request_id.startswith("[") and rest, message)
            self.assertNotIn(request_id[1:], unsent, f"logged twice: {message}")
            unsent.add(request_id[1:])
        self.assertEqual(unsent & set(replied), set())


if __name__ == "__main__":
    unittest.main()
