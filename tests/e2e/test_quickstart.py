"""The README's quick start, scripts/quickstart.sh, in its non-interactive mode: the real relay,
the sample local server and the real client, one request through all of them, then a clean stop.
The binaries under test are used as built (QUICKSTART_SKIP_BUILD=1), on free ports."""
import os
import socket
import subprocess
import unittest
from pathlib import Path

from e2e.harness import CLIENT_BIN, RELAY_BIN, free_port

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "quickstart.sh"


def run_quickstart(relay_port, local_port, *args, extra_env=None):
    env = dict(os.environ, QUICKSTART_SKIP_BUILD="1", QUORVANE_BIN=CLIENT_BIN, QUORVANE_RELAY_BIN=RELAY_BIN,
               RELAY_PORT=str(relay_port), LOCAL_PORT=str(local_port), **(extra_env or {}))
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(name, None)
    return subprocess.run(["bash", str(SCRIPT), *args], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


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

    def test_check_mode_sends_a_request_through_and_stops_everything(self):
        for args, extra_env in ((["--check"], None), ([], {"QUICKSTART_CHECK": "1"})):
            with self.subTest(args=args, env=extra_env):
                relay_port, local_port = free_port(), free_port()
                result = run_quickstart(relay_port, local_port, *args, extra_env=extra_env)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f"$ curl http://localhost:{relay_port}/demo/hello?name=world", result.stdout)
                self.assertIn('"message": "Hello, world!"', result.stdout)
                self.assertIn("quickstart: OK", result.stdout)
                # Nothing it started is left listening.
                self.assertTrue(port_is_free(relay_port))
                self.assertTrue(port_is_free(local_port))

    def test_a_busy_relay_port_fails_fast_with_a_hint(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", 0))
            squatter.listen()
            local_port = free_port()
            result = run_quickstart(squatter.getsockname()[1], local_port, "--check")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("set RELAY_PORT to use another", result.stderr)
        self.assertIn("Address already in use", result.stderr)
        self.assertTrue(port_is_free(local_port))


if __name__ == "__main__":
    unittest.main()
