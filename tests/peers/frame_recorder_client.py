#!/usr/bin/env python3
"""Stands in for the client under the benchmark driver to see the driver's service side
from the wire: takes the same arguments (ID --host localhost:PORT --port N), upgrades,
reads the first message frame by frame and writes what it saw as JSON to the file named
by QUORVANE_TEST_FRAME_LOG:

    {"frames": [[opcode, fin, masked, length], ...], "message": "<the payloads joined>"}

then leaves without answering or closing, so the driver's run ends in a failure."""
import base64
import json
import os
import socket
import struct
import sys


def read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("the service closed the connection")
        data += chunk
    return bytes(data)


def main(argv):
    host, port = argv[argv.index("--host") + 1].rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /tunnel/{argv[1]} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        answer += read_exactly(sock, 1)
    frames, payloads = [], []
    while True:
        first, second = read_exactly(sock, 2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", read_exactly(sock, 2))
        elif length == 127:
            (length,) = struct.unpack("!Q", read_exactly(sock, 8))
        if second & 0x80:
            read_exactly(sock, 4)
        frames.append([first & 0x0F, bool(first & 0x80), bool(second & 0x80), length])
        payloads.append(read_exactly(sock, length))
        if first & 0x80:
            break
    with open(os.environ["QUORVANE_TEST_FRAME_LOG"], "w", encoding="utf-8") as log:
        json.dump({"frames": frames, "message": b"".join(payloads).decode("utf-8")}, log)
    sock.close()


if __name__ == "__main__":
    main(sys.argv)
