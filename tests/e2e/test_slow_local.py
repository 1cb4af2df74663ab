"""The 30-second limit on an exchange with the local server, through the real binary: a
server that never answers and one that trickles an endless body both end in the error reply
at the limit, while other requests are answered as usual. About 30 seconds of waiting."""
import time
import unittest

from e2e.test_forwarder import ForwardTestCase
from peers.local_http import HANG, chunk, head_only, response

TRICKLE_STEPS = 120   # one byte every half second: a minute, well past the limit


def trickle():
    yield head_only(200, [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")])
    for _ in range(TRICKLE_STEPS):
        yield chunk(b"x")
        yield 0.5


class SlowLocalServerTest(ForwardTestCase):
    def test_exchanges_end_at_the_limit_and_others_go_on(self):
        answers = {"/never": [HANG], "/trickle": [trickle], "/quick": response(200, b"quick")}
        server = self.local_server(lambda request: answers[request.path])
        tunnel = self.tunnel(server.port)

        started = time.monotonic()
        tunnel.send("never", path="/never")
        tunnel.send("trickle", path="/trickle")
        server.wait_requests(2)
        answer = tunnel.exchange("quick-1", path="/quick")
        self.assertEqual((answer["status"], answer["body"]), (200, "quick"))

        replies = {}
        for _ in range(2):
            reply = tunnel.reply(timeout=60)
            replies[reply["requestId"]] = (reply, time.monotonic() - started)
        self.assertEqual(sorted(replies), ["never", "trickle"])
        for request_id, (reply, elapsed) in replies.items():
            with self.subTest(request_id=request_id):
                self.assert_error_reply(tunnel, reply, request_id)
                self.assertGreaterEqual(elapsed, 25, f"error reply after {elapsed:.1f} s")
                self.assertLessEqual(elapsed, 40, f"error reply after {elapsed:.1f} s")

        answer = tunnel.exchange("quick-2", path="/quick")
        self.assertEqual((answer["status"], answer["body"]), (200, "quick"))
        tunnel.assert_console("  GET /quick → 200\n" * 2)


if __name__ == "__main__":
    unittest.main()
