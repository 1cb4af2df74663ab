"""The relay's systemd unit and its settings file, as `cmake --install` puts them under a
prefix, checked where systemd need not be running: systemd-analyze verifies the unit and
rates its sandbox, and the unit's two commands are carried out as systemd would carry them
out (an unprivileged user of their own, a state directory of their own, the settings file's
options) to show that a first start makes the relay key and serves, that a second one keeps
the key, and that the relay makes no system call the unit's filter refuses. The installed
package, and a real start under systemd where it runs, are test_install's."""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

from e2e.harness import CLIENT_BIN, RELAY_BIN, SANITIZED, Process, Unprivileged, free_port, relay_log_messages
from e2e.test_relay import LocalServer

BUILD_DIR = Path(CLIENT_BIN).resolve().parents[1] if CLIENT_BIN else None
UNIT = "lib/systemd/system/quorvane-relay.service"
SETTINGS = "etc/default/quorvane-relay"
STATE_DIRECTORY = "/var/lib/quorvane-relay"
EXPOSURE = re.compile(r"Overall exposure level for quorvane-relay\.service: (\d+\.\d+) (\w+)")


def run(argv, timeout=120, **kwargs):
    return subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)


def unit_settings(text):
    """The unit's settings as {name: [values in order]}, continuation lines joined."""
    settings = {}
    for line in text.replace("\\\n", " ").splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            name, _, value = line.partition("=")
            settings.setdefault(name, []).append(value)
    return settings


def environment_file(text):
    """The variables of an EnvironmentFile= in the simple form the shipped one uses: one
    NAME="value" a line, comments and blank lines aside."""
    variables = {}
    for line in text.replace("\\\n", " ").splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            name, _, value = line.partition("=")
            variables[name.strip()] = " ".join(shlex.split(value))
    return variables


def filter_sets():
    """systemd's named system call sets, each expanded to the calls it holds."""
    listing = run(["systemd-analyze", "syscall-filter"]).stdout.decode()
    sets, current = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = sets.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())

    def expand(name, seen=()):
        calls = set()
        for entry in sets.get(name, []):
            calls |= expand(entry, seen + (name,)) if entry.startswith("@") and entry not in seen else {entry}
        return calls

    return expand


def allowed_calls(filters):
    """The calls a unit's SystemCallFilter= lines let through: the first allows, each `~`
    line after it takes calls away again."""
    expand = filter_sets()
    allowed = set()
    for line in filters:
        refused = line.startswith("~")
        calls = set()
        for entry in line.lstrip("~").split():
            calls |= expand(entry) if entry.startswith("@") else {entry}
        allowed = allowed - calls if refused else allowed | calls
    return allowed


def traced_calls(log):
    calls = set()
    for line in log.splitlines():
        match = re.match(r"^\d+\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()", line)
        if match:
            calls.add(match.group(1) or match.group(2))
    return calls


@unittest.skipUnless(BUILD_DIR and RELAY_BIN and shutil.which("systemd-analyze"),
                     "needs the build under test and systemd-analyze")
class ServiceUnitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        os.chmod(cls.directory.name, 0o755)
        cls.prefix = os.path.join(cls.directory.name, "prefix")
        result = run(["cmake", "--install", str(BUILD_DIR), "--prefix", cls.prefix])
        if result.returncode != 0:
            cls.directory.cleanup()
            raise AssertionError(result.stderr)
        cls.unit = os.path.join(cls.prefix, UNIT)
        # The installed copy: the service's user may not reach the build's folder.
        cls.relay = os.path.join(cls.prefix, "bin", "quorvane-relay")
        cls.settings = unit_settings(Path(cls.unit).read_text())
        cls.options = environment_file(Path(cls.prefix, SETTINGS).read_text())["QUORVANE_RELAY_OPTIONS"]

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_systemd_analyze_finds_nothing_to_fix_and_rates_the_sandbox(self):
        # Its manual page is not on the manual path under a scratch prefix: the installed
        # package's test checks that link.
        result = run(["systemd-analyze", "verify", "--man=no", self.unit])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""))
        result = run(["systemd-analyze", "security", "--offline=true", self.unit])
        match = EXPOSURE.search(result.stdout.decode())
        self.assertIsNotNone(match, result.stdout + result.stderr)
        print(f"\nexposure of the unit: {match.group(1)} {match.group(2)}", flush=True)
        self.assertLessEqual(float(match.group(1)), 2.0, result.stdout.decode())

    def test_the_unit_runs_the_prefixs_relay_with_the_settings_file_disabled_until_enabled(self):
        self.assertEqual(self.settings["ExecStart"], [f"{self.prefix}/bin/quorvane-relay $QUORVANE_RELAY_OPTIONS"])
        self.assertEqual(self.settings["EnvironmentFile"], ["-/etc/default/quorvane-relay"])
        self.assertEqual(self.settings["StateDirectory"], ["quorvane-relay"])
        self.assertEqual(self.settings["DynamicUser"], ["yes"])
        self.assertEqual(self.settings["CapabilityBoundingSet"], [""])
        self.assertEqual(self.settings["WantedBy"], ["multi-user.target"])
        # The settings file's options are the relay's own flags: they parse, and --help
        # among them ends the relay at once with its usage.
        result = run([RELAY_BIN, *shlex.split(self.options), "--help"], timeout=10)
        self.assertEqual((result.returncode, result.stderr[:29]), (0, b"Usage: quorvane-relay [flags]"))

    def test_first_start_makes_the_key_a_second_keeps_it_and_the_filter_lets_every_call_through(self):
        # A sanitizer's runtime makes calls of its own (LeakSanitizer's ptrace among them,
        # which also fails under strace): there the relay runs untraced.
        tracing = not SANITIZED
        if tracing and not shutil.which("strace"):
            self.skipTest("needs strace")
        # As DynamicUser= runs the service: a user of its own.
        user = Unprivileged()
        state = tempfile.mkdtemp(dir=self.directory.name)
        user.give(state)
        os.chmod(state, 0o700)
        key_file = os.path.join(state, "relay.key")
        (prepare,) = self.settings["ExecStartPre"]
        prepare = shlex.split(prepare.replace(STATE_DIRECTORY, state))

        ingest_ids = []
        calls = set()
        for start in ("first", "second"):
            with self.subTest(start=start):
                result = run(user.argv(prepare), timeout=30, cwd="/")
                self.assertEqual(result.returncode, 0, result.stderr)
                status = os.stat(key_file)
                self.assertEqual((status.st_size, status.st_mode & 0o777, status.st_uid), (32, 0o600, user.uid()))
                if start == "first":
                    key = Path(key_file).read_bytes()
                self.assertEqual(Path(key_file).read_bytes(), key)
                ingest_id, traced = self.serve_once(user, state, tracing)
                ingest_ids.append(ingest_id)
                calls |= traced
        self.assertEqual(ingest_ids[0], ingest_ids[1])
        self.assertNotEqual(ingest_ids[0], "service-demo")

        if not tracing:
            return
        self.assertLessEqual({"execve", "socket", "bind", "listen", "epoll_wait"}, calls)
        allowed = allowed_calls(self.settings["SystemCallFilter"])
        self.assertIn("epoll_wait", allowed)
        self.assertEqual(sorted(calls - allowed), [])

    def serve_once(self, user, state, tracing):
        """The relay with the settings file's options (its ports and state directory
        swapped for the test's), traced if asked, through one request; returns (the
        endpoint's ingest id, the system calls it made)."""
        port, ingest_port = free_port(), free_port()
        options = (self.options.replace(STATE_DIRECTORY, state).replace("127.0.0.1:8080", f"127.0.0.1:{port}")
                   .replace("127.0.0.1:8081", f"127.0.0.1:{ingest_port}"))
        self.assertNotEqual(options, self.options)
        trace = os.path.join(state, "trace")
        launcher = ["strace", "-f", "-qq", "-o", trace] if tracing else []
        relay = Process(user.argv([*launcher, self.relay, *shlex.split(options)]), cwd="/")
        local = LocalServer()
        client = None
        try:
            self.assertTrue(relay.wait_for_output(b"listening on", stream="stderr"), relay.stderr)
            client = Process([CLIENT_BIN, "service-demo", "--host", f"localhost:{port}", "--port", str(local.port)])
            self.assertTrue(client.wait_for_output("Tunnel active".encode()), client.stdout + client.stderr)
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(f"http://127.0.0.1:{port}/_relay/api/service-demo/exchanges", timeout=10) as answer:
                ingest_url = json.loads(answer.read())["publicUrl"]
            ingest_id = ingest_url.rsplit("/", 1)[1]
            with opener.open(f"{ingest_url}/hello", timeout=10) as answer:
                self.assertEqual(answer.status, 200)
            client.signal(signal.SIGINT)
            self.assertEqual(client.wait(10), 0)
        finally:
            if client:
                client.kill()
            local.close()
            relay_pid = self.traced_child(relay.pid) if tracing else relay.pid
            if relay_pid:
                os.kill(relay_pid, signal.SIGTERM)
            if relay.wait(20) is None:
                relay.kill()
        self.assertEqual(relay.proc.returncode, 0, relay.stderr[-3000:])
        self.assertIn("shutting down (SIGTERM)", relay_log_messages(relay.stderr))
        return ingest_id, traced_calls(Path(trace).read_text()) if tracing else set()

    @staticmethod
    def traced_child(tracer_pid):
        """The relay's PID: strace's one child."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                children = Path(f"/proc/{tracer_pid}/task/{tracer_pid}/children").read_text().split()
            except OSError:
                return None
            if children:
                return int(children[0])
            time.sleep(0.05)
        return None


if __name__ == "__main__":
    unittest.main()
