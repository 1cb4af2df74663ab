#!/usr/bin/env python3
"""Stands in for the client under the benchmark driver to see the driver's service side
from the wire: takes the same arguments (ID --host localhost:PORT --port N), upgrades,
reads the first message frame by frame and writes what it saw as JSON to the file named
by QUORVANE_TEST_FRAME_LOG:

    {"frames": [[opcode, fin, masked, length], ...], "message": "<the payloads joined>"}

then leaves without answering or closing, so the driver's run ends in a failure."""
import json
import os
import sys

from client_stand_in import connect_and_upgrade, read_frame


def main(argv):
    sock = connect_and_upgrade(argv)
    frames, payloads = [], []
    while True:
        opcode, fin, masked, payload = read_frame(sock)
        frames.append([opcode, fin, masked, len(payload)])
        payloads.append(payload)
        if fin:
            break
    with open(os.environ["QUORVANE_TEST_FRAME_LOG"], "w", encoding="utf-8") as log:
        json.dump({"frames": frames, "message": b"".join(payloads).decode("utf-8")}, log)
    sock.close()


if __name__ == "__main__":
    main(sys.argv)
