"""Load, through the real binary: ten thousand requests written to the tunnel in one burst,
pings among them, against a local server that answers at once. Every request is answered
exactly once with its own body, every ping gets its pong, and the client stays up. The
whole exchange is bounded by a hard limit; it usually takes well under a minute."""
import collections
import random
import time
import unittest

from e2e.test_faults import console_lines
from e2e.test_forwarder import request_message
from e2e.test_tunnel import TunnelTestCase, connecting_line, status_display
from peers.fast_http import Answer, FastHttp, raise_descriptor_limit
from peers.reply_stream import ReplyStream
from peers.ws_peer import CLOSE, PING, TEXT, encode_frame

BURST = 10_000
PING_EVERY = 500
HARD_LIMIT = 120.0      # seconds from the burst to the last reply


def expected_body(method, path, marker, request_body):
    body = f"{method} {path}|{marker}|{request_body}"
    # Every 50th reply is long enough to go out as several frames.
    return body.ljust(20_000, "=") if int(path.rsplit("/", 1)[1]) % 50 == 0 else body


def setUpModule():
    raise_descriptor_limit()


class BurstTest(TunnelTestCase):
    def test_ten_thousand_requests_in_one_burst(self):
        def handler(request):
            body = expected_body(request.method, request.path, request.header("x-marker"),
                                 request.body.decode())
            return Answer(200, body.encode(), [("Content-Type", "text/plain")])

        server = FastHttp(handler)
        self.addCleanup(server.close)
        peer, client, connection = self.open_tunnel(server.port)

        expected, frames, pings = {}, [], []
        for number in range(BURST):
            request_id = f"q{number}"
            marker = f"{random.getrandbits(64):016x}"
            path = f"/load/{number}"
            if number % 7 == 0:
                method, request_body = "POST", f"payload {number} " * 3
                message = request_message(request_id, method, path, headers={"X-Marker": marker},
                                          body=request_body)
            else:
                method, request_body = "GET", ""
                message = request_message(request_id, method, path, headers={"X-Marker": marker})
            expected[request_id] = (method, path, expected_body(method, path, marker, request_body))
            frames.append(encode_frame(TEXT, message))
            if number % PING_EVERY == PING_EVERY - 1:
                pings.append(f"ping {number}".encode())
                frames.append(encode_frame(PING, pings[-1]))

        started = time.monotonic()
        connection.sock.settimeout(HARD_LIMIT)
        connection.send_raw(b"".join(frames))
        stream = ReplyStream(connection)
        stream.read_until(lambda s: len(s.replies) == BURST and s.pongs[-1:] == pings[-1:],
                          HARD_LIMIT - (time.monotonic() - started))

        # Pings read before the pong of an earlier one went out share one pong, for the
        # latest (RFC 6455 5.5.3): the pongs are the pings in order, some left out.
        self.assertEqual(stream.pongs, [data for data in pings if data in stream.pongs])
        self.assertEqual(set(stream.replies), set(expected))
        wrong = [(request_id, reply["status"], reply["body"][:120])
                 for request_id, reply in stream.replies.items()
                 if (reply["status"], reply["body"]) != (200, expected[request_id][2])]
        self.assertEqual(wrong[:10], [], f"{len(wrong)} wrong replies")
        self.assertEqual(server.errors, [])

        # Nothing more comes, and the client is still up and answers as before.
        time.sleep(0.5)
        connection.send_ping(b"after")
        stream.read_until(lambda s: s.pongs[-1:] == [b"after"], 10)
        connection.send_text(request_message("last", path="/load/0", headers={"X-Marker": "m"}))
        stream.read_until(lambda s: "last" in s.replies, 10)
        self.assertEqual(stream.replies["last"]["body"], expected_body("GET", "/load/0", "m", ""))

        connection.send_close(1000)
        self.assertEqual([(f.opcode, f.payload) for f in connection.frames_until_eof(timeout=10)],
                         [(CLOSE, b"\x03\xe8")])
        status, stdout, stderr = self.finish(client)
        self.assertEqual(status, 0)
        self.assertEqual(stderr, b"")
        lines = console_lines(stdout, connecting_line(peer.port) + status_display(peer.port, server.port))
        wanted = collections.Counter(f"  {method} {path} → 200\n" for method, path, _ in expected.values())
        wanted["  GET /load/0 → 200\n"] += 1
        self.assertEqual(collections.Counter(lines), wanted)


if __name__ == "__main__":
    unittest.main()
