"""Reads what the client sends on a tunnel connection of the WebSocket peer while many
replies are under way: joins fragments, decodes every reply, and keeps the pongs and the
close apart. It fails (AssertionError) on anything a correct client never sends: an
unmasked frame, a reply that is not whole JSON, a data frame or a close inside a message,
or a second reply for one request.

    stream = ReplyStream(connection)
    stream.read_until(lambda s: len(s.replies) == 100, timeout=30)
    stream.replies["r7"]["body"]
"""
import json
import time

from peers.ws_peer import CLOSE, CONTINUATION, PONG, TEXT

REPLY_MEMBERS = ["type", "requestId", "status", "headers", "body"]


class ReplyStream:
    def __init__(self, connection):
        self.connection = connection
        self.replies = {}       # requestId -> decoded reply, in arrival order
        self.arrived = {}       # requestId -> time.monotonic() when its reply was whole
        self.pongs = []         # payloads of the pongs, in arrival order
        self.close = None       # the client's close frame, once read
        self.ended = False      # the client ended the connection
        self._parts = None      # payloads of the message being joined

    def read_until(self, done, timeout):
        """Reads frames until `done(self)` holds; fails when the connection ends or the time
        runs out first."""
        deadline = time.monotonic() + timeout
        while not done(self):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"timed out: {self.summary()}")
            try:
                frame = self.connection.read_frame(remaining)
            except TimeoutError:
                raise AssertionError(f"timed out: {self.summary()}") from None
            if frame is None:
                self.ended = True
                if self._parts is not None:
                    raise AssertionError("connection ended inside a reply")
                raise AssertionError(f"connection ended: {self.summary()}")
            self._take(frame)

    def summary(self):
        return (f"{len(self.replies)} replies, {len(self.pongs)} pongs, "
                f"close {self.close.payload if self.close else None!r}")

    def _take(self, frame):
        if not frame.masked:
            raise AssertionError(f"unmasked frame from the client: {frame!r}")
        if frame.opcode == PONG:
            self.pongs.append(frame.payload)
            return
        if frame.opcode == CLOSE:
            if self._parts is not None:
                raise AssertionError("the close broke into a reply")
            if self.close is not None:
                raise AssertionError("a second close")
            self.close = frame
            return
        if self.close is not None:
            raise AssertionError(f"a frame after the close: {frame.opcode} {frame.payload[:80]!r}")
        if frame.opcode == TEXT:
            if self._parts is not None:
                raise AssertionError("a new reply inside a reply")
            self._parts = []
        elif frame.opcode != CONTINUATION or self._parts is None:
            raise AssertionError(f"unexpected frame: {frame.opcode} {frame.payload[:80]!r}")
        self._parts.append(frame.payload)
        if frame.fin:
            payload = b"".join(self._parts)
            self._parts = None
            self._reply(payload)

    def _reply(self, payload):
        if not payload.endswith(b"}\n"):
            raise AssertionError(f"reply does not end with a line feed after the object: {payload[-80:]!r}")
        try:
            members = json.loads(payload, object_pairs_hook=lambda pairs: pairs)
        except ValueError as error:
            raise AssertionError(f"reply is not JSON ({error}): {payload[:200]!r}") from None
        if [name for name, _ in members] != REPLY_MEMBERS:
            raise AssertionError(f"reply members: {payload[:200]!r}")
        reply = json.loads(payload)
        if reply["type"] != "response":
            raise AssertionError(f"reply type: {payload[:200]!r}")
        request_id = reply["requestId"]
        if request_id in self.replies:
            raise AssertionError(f"a second reply for {request_id!r}: {payload[:200]!r}")
        self.replies[request_id] = reply
        self.arrived[request_id] = time.monotonic()
