"""Shared helpers for the end-to-end tests: starting the real binaries and reading their output."""
import os
import pwd
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

CLIENT_BIN = os.environ.get("QUORVANE_BIN", "")
RELAY_BIN = os.environ.get("QUORVANE_RELAY_BIN", "")
# Set for a sanitizer build, whose allocator keeps the memory a heap once touched.
SANITIZED = bool(os.environ.get("QUORVANE_SANITIZED"))
# ThreadSanitizer's shadow memory grows with every byte the program touches, and its
# slowness turns large transfers into timeouts: memory is measured in the other builds.
THREAD_SANITIZED = bool(os.environ.get("QUORVANE_THREAD_SANITIZED"))
measures_memory = unittest.skipIf(THREAD_SANITIZED, "memory is measured in the builds without ThreadSanitizer")


class Unprivileged:
    """Runs commands as `nobody` when the tests run as root (as a service's own user or a
    daemon would run), and gives that user the files it needs; as the test's own user
    otherwise."""

    def __init__(self):
        self.account = pwd.getpwnam("nobody") if os.geteuid() == 0 else None

    def argv(self, argv):
        if not self.account:
            return argv
        return ["setpriv", f"--reuid={self.account.pw_uid}", f"--regid={self.account.pw_gid}", "--clear-groups",
                "--inh-caps=-all", "--", *argv]

    def give(self, path):
        if self.account:
            os.chown(path, self.account.pw_uid, self.account.pw_gid)

    def uid(self):
        return self.account.pw_uid if self.account else os.geteuid()


def assert_grown_below(test, grown_kib, bound_kib, message=None):
    """Memory growth within a bound. A sanitizer's allocator adds per-thread caches and a
    quarantine to what the program holds, more with every event loop: there the figure is
    only printed, and the optimised build checks it."""
    if SANITIZED:
        print(f"  grown {grown_kib // 1024} MiB (bound {bound_kib // 1024} MiB: not checked under a sanitizer)",
              flush=True)
        return
    test.assertLess(grown_kib, bound_kib, message)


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


def relay_listen_args(host="127.0.0.1"):
    """Arguments and ports for a relay on two free ports: its owner's side (inspector,
    API, tunnels) and its ingest side (callers' requests). Returns (args, port, ingest_port)."""
    port = free_port(host)
    ingest_port = free_port(host)
    while ingest_port == port:
        ingest_port = free_port(host)
    shown_host = f"[{host}]" if ":" in host else host
    return ["--listen", f"{shown_host}:{port}", "--ingest-listen", f"{shown_host}:{ingest_port}"], port, ingest_port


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
        self._finish_readers()
        return status

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self._finish_readers()

    def _finish_readers(self):
        for r in self._readers:
            r.join(2)
        # Pipes whose reader has seen their end are closed here rather than left to the
        # garbage collector (which warns about them).
        for r, stream in zip(self._readers, (self.proc.stdout, self.proc.stderr)):
            if not r.is_alive():
                stream.close()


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


# The client's stamp, in local time; the relay's, in UTC (RFC 3339 with milliseconds).
LOG_PREFIX = re.compile(rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
RELAY_LOG_PREFIX = re.compile(rb"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z ")


def _stamped_messages(stderr, prefix, example):
    if not stderr:
        return []
    if not stderr.endswith(b"\n"):
        raise AssertionError(f"log output does not end with a line feed: {stderr!r}")
    messages = []
    for line in stderr[:-1].split(b"\n"):
        if not prefix.match(line):
            raise AssertionError(f"not a log line: {line!r}")
        messages.append(line[len(example):].decode("utf-8", "replace"))
    return messages


def log_messages(stderr):
    """The messages of the client's log lines on standard error, without their timestamps.
    Fails when a line lacks the "YYYY/MM/DD HH:MM:SS " prefix or the final line feed."""
    return _stamped_messages(stderr, LOG_PREFIX, "2006/01/02 15:04:05 ")


def relay_log_messages(stderr):
    """The messages of the relay's text log lines, without their UTC stamps. Fails when a
    line lacks the "YYYY-MM-DDThh:mm:ss.mmmZ " prefix or the final line feed."""
    return _stamped_messages(stderr, RELAY_LOG_PREFIX, "2027-01-01T07:34:04.123Z ")


def caught_signals(pid):
    """The signals the process has handlers for, from /proc/<pid>/status."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                mask = int(line.split()[1], 16)
                return {number for number in range(1, 65) if mask & (1 << (number - 1))}
    return set()


def wait_until_caught(process, signals, timeout=10.0):
    """Waits until the process handles all of `signals` itself; returns True if it does."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.proc.poll() is None:
        try:
            if set(signals) <= caught_signals(process.pid):
                return True
        except OSError:
            return False
        time.sleep(0.01)
    return False
