"""What the stand-ins for the client under the benchmark driver share: they take the
client's arguments (ID --host localhost:PORT --port N), connect and upgrade, then read
the service's frames themselves."""
import base64
import os
import socket
import struct

from ws_peer import unmask


def read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("the service closed the connection")
        data += chunk
    return bytes(data)


def connect_and_upgrade(argv):
    """A socket to the service named in `argv`, upgraded at /tunnel/<ID>."""
    host, port = argv[argv.index("--host") + 1].rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /tunnel/{argv[1]} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        answer += read_exactly(sock, 1)
    return sock


def read_frame(sock):
    """The next frame from the service: (opcode, fin, masked, payload)."""
    first, second = read_exactly(sock, 2)
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", read_exactly(sock, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", read_exactly(sock, 8))
    key = read_exactly(sock, 4) if second & 0x80 else None
    payload = read_exactly(sock, length)
    return first & 0x0F, bool(first & 0x80), key is not None, unmask(payload, key) if key else payload
