"""SIGINT and SIGTERM: the orderly disconnect of a running tunnel, and the default action of
the signal while the tunnel is still being dialled."""
import signal
import unittest

from e2e import harness
from e2e.test_tunnel import ENDPOINT, TunnelTestCase, connecting_line, status_display
from peers.ws_peer import CLOSE, WsPeer

DISCONNECTING = b"\nDisconnecting...\n"
# The client's wait for the service's answer to its close is bounded; a few seconds is
# expected, this is the most the tests accept.
CLOSE_WAIT_LIMIT = 10.0


class InterruptTest(TunnelTestCase):
    def interrupt(self, sig=signal.SIGINT):
        """Opens a tunnel, sends `sig` once the client handles it, and reads the close the
        client sends; returns (peer, client, connection)."""
        peer, client, connection = self.open_tunnel()
        self.assertTrue(harness.wait_until_caught(client, [signal.SIGINT, signal.SIGTERM]),
                        "the client does not handle SIGINT and SIGTERM after the status display")
        client.signal(sig)
        frame = connection.read_frame()
        self.assertIsNotNone(frame, "connection ended without a close")
        self.assertEqual((frame.opcode, frame.payload, frame.fin, frame.masked),
                         (CLOSE, b"\x03\xe8", True, True))
        self.assertTrue(client.wait_for_output(DISCONNECTING))
        return peer, client, connection

    def assert_quiet_end(self, peer, client, timeout=10.0):
        """The run ends with status 0, the disconnect message last, nothing on stderr."""
        status, stdout, stderr = self.finish(client, timeout=timeout)
        self.assertEqual(status, 0)
        self.assertEqual(stdout, self.expected_stdout(peer))
        self.assertEqual(stderr, b"")

    def expected_stdout(self, peer):
        return connecting_line(peer.port) + status_display(peer.port) + DISCONNECTING

    def test_signal_sends_close_and_exits_after_the_answer(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                peer, client, connection = self.interrupt(sig)
                connection.send_close(1000)
                self.assertEqual(connection.frames_until_eof(), [])
                self.assert_quiet_end(peer, client)

    def test_unanswered_close_ends_within_the_wait_bound(self):
        peer, client, connection = self.interrupt()
        connection.wait_eof(timeout=CLOSE_WAIT_LIMIT)
        self.assert_quiet_end(peer, client, timeout=CLOSE_WAIT_LIMIT)

    def test_second_interrupt_while_waiting_has_no_effect(self):
        peer, client, connection = self.interrupt()
        client.signal(signal.SIGINT)
        client.signal(signal.SIGTERM)
        connection.send_close(1000)
        self.assertEqual(connection.frames_until_eof(), [])
        self.assert_quiet_end(peer, client)

    def test_close_answered_with_another_status_is_a_read_error(self):
        peer, client, connection = self.interrupt()
        connection.send_close(1001)
        self.assertEqual(connection.frames_until_eof(), [])
        status, stdout, stderr = self.finish(client)
        self.assertEqual(status, 0)
        self.assertEqual(stdout, self.expected_stdout(peer))
        self.assertEqual(harness.log_messages(stderr),
                         ["Read error: websocket: close 1001 (going away)"])

    def test_signal_while_dialling_takes_the_default_action(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), WsPeer(listen_only=True) as peer:
                client = harness.start_client([ENDPOINT, "--host", f"localhost:{peer.port}"])
                self.addCleanup(client.kill)
                self.assertTrue(client.wait_for_output(connecting_line(peer.port)))
                client.signal(sig)
                status, stdout, _ = self.finish(client)
                self.assertEqual(status, -sig)
                self.assertEqual(stdout, connecting_line(peer.port))


if __name__ == "__main__":
    unittest.main()
