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
import signal
import socket
import struct
import sys
import base64

FRAME_BYTES = 4096
stopping = False


def on_interrupt(_signum, _frame):
    global stopping
    stopping = True


def read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except socket.timeout:
            if stopping and not data:
                raise
            continue
        if not chunk:
            raise EOFError("the service closed the connection")
        data += chunk
    return bytes(data)


def masked_frame(opcode, fin, payload):
    key = os.urandom(4)
    header = bytes([(0x80 if fin else 0) | opcode])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    elif len(payload) <= 0xFFFF:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", len(payload))
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if len(payload) < 256 else mask_long(payload, key)
    return header + key + masked


def mask_long(payload, key):
    repeated = (key * (len(payload) // 4 + 1))[:len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(len(payload), "big")


def send_text(sock, text):
    data = text.encode("utf-8")
    pieces = [data[i:i + FRAME_BYTES] for i in range(0, len(data), FRAME_BYTES)] or [b""]
    frames = b"".join(masked_frame(0x1 if i == 0 else 0x0, i == len(pieces) - 1, piece)
                      for i, piece in enumerate(pieces))
    sock.sendall(frames)


def read_message(sock):
    """The next data message as text, or None when the service closed."""
    payloads = []
    while True:
        first, second = read_exactly(sock, 2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", read_exactly(sock, 2))
        elif length == 127:
            (length,) = struct.unpack("!Q", read_exactly(sock, 8))
        payload = read_exactly(sock, length)
        opcode = first & 0x0F
        if opcode == 0x8:
            return None
        if opcode == 0x9:
            sock.sendall(masked_frame(0xA, True, payload))
            continue
        if opcode == 0xA:
            continue
        payloads.append(payload)
        if first & 0x80:
            return b"".join(payloads).decode("utf-8")


DRIVER_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t",
                  "<": "\\u003c", ">": "\\u003e", "&": "\\u0026"}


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
    host, port = argv[argv.index("--host") + 1].rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /tunnel/{argv[1]} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += read_exactly(sock, 1)
    sock.settimeout(0.2)
    while True:
        try:
            message = read_message(sock)
        except socket.timeout:
            break  # interrupted between two messages
        if message is None:
            return
        send_text(sock, answer(json.loads(message)))
    sock.settimeout(5)
    sock.sendall(masked_frame(0x8, True, struct.pack("!H", 1000)))
    while read_message(sock) is not None:
        pass
    sock.close()


if __name__ == "__main__":
    main(sys.argv)
