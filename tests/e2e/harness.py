"""Shared helpers for the end-to-end tests: starting the real binaries and reading their output."""
import os
import signal
import socket
import subprocess
import threading
import time

CLIENT_BIN = os.environ.get("QUORVANE_BIN", "")
RELAY_BIN = os.environ.get("QUORVANE_RELAY_BIN", "")


def _default_signals():
    # A shell that runs us in the background may have left SIGINT ignored; the
    # client must start with the default dispositions to behave as under a terminal.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_DFL)


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Process:
    """A child process whose standard output and error are collected as they arrive."""

    def __init__(self, argv, env=None, cwd=None):
        full_env = dict(os.environ)
        # Tests never inherit a proxy from the machine unless they set one.
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                     "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD"):
            full_env.pop(name, None)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd,
                                     preexec_fn=_default_signals)
        self.pid = self.proc.pid
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for r in self._readers:
            r.start()

    def _pump(self, stream, sink):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self._lock:
                sink.extend(chunk)

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._out)

    @property
    def stderr(self):
        with self._lock:
            return bytes(self._err)

    def wait_for_output(self, needle, timeout=10.0, stream="stdout"):
        """Waits until `needle` (bytes) appears on the stream; returns True if it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = self.stdout if stream == "stdout" else self.stderr
            if needle in data:
                return True
            if self.proc.poll() is not None:
                time.sleep(0.05)
                data = self.stdout if stream == "stdout" else self.stderr
                return needle in data
            time.sleep(0.01)
        return False

    def wait(self, timeout=10.0):
        """Waits for the exit and returns the status; None if it is still running."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for r in self._readers:
            r.join(2)
        return status

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        for r in self._readers:
            r.join(2)


def run_client(args, env=None, timeout=10.0):
    """Runs the client to its end; returns (status, stdout, stderr)."""
    p = Process([CLIENT_BIN] + list(args), env=env)
    status = p.wait(timeout)
    if status is None:
        p.kill()
        raise AssertionError(f"client did not exit within {timeout}s: {p.stdout!r} {p.stderr!r}")
    return status, p.stdout, p.stderr


def start_client(args, env=None):
    return Process([CLIENT_BIN] + list(args), env=env)
