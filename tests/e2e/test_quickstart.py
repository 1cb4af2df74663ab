"""The README's quick start, scripts/quickstart.sh: the real relay, the sample local server and
the real client, one request through all of them, then a clean stop, both in its non-interactive
mode and on Ctrl-C in its interactive one. The binaries under test are used as built
(QUICKSTART_SKIP_BUILD=1), on free ports."""
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from e2e.harness import CLIENT_BIN, RELAY_BIN, free_port

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "quickstart.sh"


def quickstart_env(relay_port, local_port, extra_env=None):
    # The callers' port is the relay's own plus one unless INGEST_PORT is set: a free one here.
    extra_env = {"INGEST_PORT": str(free_port()), **(extra_env or {})}
    env = dict(os.environ, QUICKSTART_SKIP_BUILD="1", QUORVANE_BIN=CLIENT_BIN, QUORVANE_RELAY_BIN=RELAY_BIN,
               RELAY_PORT=str(relay_port), LOCAL_PORT=str(local_port), **extra_env)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(name, None)
    return env


def run_quickstart(relay_port, local_port, *args, extra_env=None):
    return subprocess.run(["bash", str(SCRIPT), *args], cwd=ROOT, env=quickstart_env(relay_port, local_port, extra_env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


class Terminal:
    """The quick start run as a user runs it: in a terminal of its own (a pseudo-terminal), so
    that Ctrl-C is the terminal's SIGINT to its foreground process group."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: an interactive start has the default dispositions
            try:
                for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
                    signal.signal(sig, signal.SIG_DFL)
                os.chdir(ROOT)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = b""
        self.status = None

    def _pump(self, seconds):
        """Adds what the terminal shows within `seconds` to the output; False once it is closed."""
        if self.fd is None:
            time.sleep(seconds)
            return False
        if not select.select([self.fd], [], [], seconds)[0]:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # every process on the terminal has closed it
            return False
        self.output += chunk
        return bool(chunk)

    def read_until(self, pattern, timeout):
        """Collects output until `pattern` (a compiled bytes regex) matches; True if it did in time."""
        deadline = time.monotonic() + timeout
        while not pattern.search(self.output) and time.monotonic() < deadline and self._pump(0.1):
            pass
        return bool(pattern.search(self.output))

    def wait(self, timeout):
        """Waits for the exit, collecting the output; returns the status, or None if it runs on."""
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            self._pump(0.1) or time.sleep(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
        while self.fd is not None and select.select([self.fd], [], [], 0)[0] and self._pump(0):
            pass
        return self.status

    def hang_up(self):
        """Closes the terminal, as closing its window does: the session gets SIGHUP."""
        os.close(self.fd)
        self.fd = None

    def close(self):
        if self.status is None:
            os.killpg(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        if self.fd is not None:
            self.hang_up()


def port_is_free(port):
    """True when nothing listens on the port (connections in TIME_WAIT do not count)."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class QuickstartTest(unittest.TestCase):
    def setUp(self):
        # The quick start keeps its logs in a temporary folder; this one goes with the test.
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_check_mode_sends_a_request_through_and_stops_everything(self):
        for args, extra_env in ((["--check"], None), ([], {"QUICKSTART_CHECK": "1"})):
            with self.subTest(args=args, env=extra_env):
                relay_port, ingest_port, local_port = free_port(), free_port(), free_port()
                result = run_quickstart(relay_port, local_port, *args,
                                        extra_env={"TMPDIR": self.scratch, "INGEST_PORT": str(ingest_port),
                                                   **(extra_env or {})})
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f"$ curl http://localhost:{ingest_port}/demo/hello?name=world", result.stdout)
                self.assertIn('"message": "Hello, world!"', result.stdout)
                self.assertIn(f"Inspector: http://localhost:{relay_port}/demo\n", result.stdout)
                self.assertIn("quickstart: OK", result.stdout)
                # Nothing it started is left listening.
                self.assertTrue(port_is_free(relay_port))
                self.assertTrue(port_is_free(ingest_port))
                self.assertTrue(port_is_free(local_port))

    def test_a_busy_relay_port_fails_fast_with_a_hint(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", 0))
            squatter.listen()
            local_port = free_port()
            result = run_quickstart(squatter.getsockname()[1], local_port, "--check",
                                    extra_env={"TMPDIR": self.scratch})
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("set RELAY_PORT and INGEST_PORT to use others", result.stderr)
        self.assertIn("Address already in use", result.stderr)
        self.assertTrue(port_is_free(local_port))

    def test_ctrl_c_or_closing_the_terminal_stops_the_client_first(self):
        # Up, and showing the client's log, which holds the request sent at the start.
        shown = re.compile(rb"Client output .*\r?\n(.*\n)*  GET /hello \xe2\x86\x92 200\r?\n")
        # (what the user does, the quick start's exit status)
        for action, expected_status in (("Ctrl-C", 0), ("closing the terminal", 129)):
            with self.subTest(action=action):
                relay_port, local_port = free_port(), free_port()
                env = quickstart_env(relay_port, local_port, {"TMPDIR": self.scratch})
                terminal = Terminal(["bash", str(SCRIPT)], env)
                try:
                    self.assertTrue(terminal.read_until(shown, 60), terminal.output)
                    if action == "Ctrl-C":
                        os.write(terminal.fd, b"\x03")
                    else:
                        terminal.hang_up()
                    status = terminal.wait(30)
                finally:
                    terminal.close()
                output = terminal.output.decode(errors="replace").replace("\r\n", "\n")
                logs = re.search(r"Logs are in (\S+)\.", output)
                self.assertIsNotNone(logs, output)
                client_log = Path(logs.group(1), "client.log").read_text()

                self.assertEqual(status, expected_status, output)
                # The client's own orderly end, not the relay's close 1001 (going away).
                self.assertTrue(client_log.endswith("  GET /hello \u2192 200\n\nDisconnecting...\n"), client_log)
                if action == "Ctrl-C":
                    self.assertIn("==> Stopping", output)
                    # Shown by the quick start's follower of the client's log.
                    self.assertIn("\nDisconnecting...\n", output)
                self.assertTrue(port_is_free(relay_port))
                self.assertTrue(port_is_free(local_port))


if __name__ == "__main__":
    unittest.main()
