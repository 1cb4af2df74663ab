#!/usr/bin/env python3
"""Stands in for the client under the benchmark driver, for the echo scenarios: takes the
same arguments (ID --host localhost:PORT --port N), upgrades, and answers every request
itself with its own body, in masked frames of 4 KiB. Replies to even requests are
escaped byte for byte as the driver escapes; odd ones write < > & raw. Two replies are
wrong on purpose, both escaped as the driver escapes:

    request 0: the body of another request (its stamp of ten digits differs);
    request 2: one character changed in the middle of the body.

On SIGINT it closes the connection as the client does (close frame, then the answer)."""
import json
import os
import select
import signal
import struct
import sys

from client_stand_in import connect_and_upgrade, read_frame
from ws_peer import CLOSE, CONTINUATION, PING, PONG, TEXT, encode_frame

FRAME_BYTES = 4096
DRIVER_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t",
                  "<": "\\u003c", ">": "\\u003e", "&": "\\u0026"}
stopping = False


def on_interrupt(_signum, _frame):
    global stopping
    stopping = True


def send_text(sock, text):
    data = text.encode("utf-8")
    pieces = [data[i:i + FRAME_BYTES] for i in range(0, len(data), FRAME_BYTES)] or [b""]
    sock.sendall(b"".join(encode_frame(TEXT if i == 0 else CONTINUATION, piece, fin=i == len(pieces) - 1,
                                       mask=os.urandom(4))
                          for i, piece in enumerate(pieces)))


def read_message(sock):
    """The next data message as text, or None when the service closed."""
    payloads = []
    while True:
        opcode, fin, _, payload = read_frame(sock)
        if opcode == CLOSE:
            return None
        if opcode == PING:
            sock.sendall(encode_frame(PONG, payload, mask=os.urandom(4)))
        elif opcode != PONG:
            payloads.append(payload)
            if fin:
                return b"".join(payloads).decode("utf-8")


def driver_escaped(text):
    return "".join(DRIVER_ESCAPES.get(c) or (f"\\u{ord(c):04x}" if ord(c) < 0x20 else c) for c in text)


def answer(request):
    body = request.get("body", "")
    if request["requestId"] == "0":
        body = "9999999999" + body[10:]
    elif request["requestId"] == "2":
        middle = len(body) // 2
        body = body[:middle] + ("x" if body[middle] != "x" else "y") + body[middle + 1:]
    reply = {"type": "response", "requestId": request["requestId"], "status": 200,
             "headers": {"Content-Type": "text/plain"}, "body": body}
    if int(request["requestId"]) % 2:
        return json.dumps(reply, ensure_ascii=False, separators=(",", ":"))
    del reply["body"]
    return json.dumps(reply, separators=(",", ":"))[:-1] + ',"body":"' + driver_escaped(body) + '"}'


def main(argv):
    signal.signal(signal.SIGINT, on_interrupt)
    sock = connect_and_upgrade(argv)
    while True:
        # Interrupted between two messages: the client's close follows.
        if not select.select([sock], [], [], 0.2)[0]:
            if stopping:
                break
            continue
        message = read_message(sock)
        if message is None:
            return
        send_text(sock, answer(json.loads(message)))
    sock.sendall(encode_frame(CLOSE, struct.pack("!H", 1000), mask=os.urandom(4)))
    while read_message(sock) is not None:
        pass
    sock.close()


if __name__ == "__main__":
    main(sys.argv)
