"""quorvane-relay behind the front proxies of docs/deploy/: Debian's nginx and HAProxy, each
started by the test with the shipped configuration, changed only in its ports, paths and
certificates, as an unprivileged user with every file of its own in the test's folder.

The proxy ends TLS for relay.example.test (the owners' side) and hooks.example.test (the
callers' side) on one loopback port, with certificates from a throw-away CA. The real
client dials relay.example.test by name (a name only its own process resolves, to
127.0.0.1) over wss; curl sends to hooks.example.test over HTTP/2 with --resolve. Shown
through each proxy: the tunnel, a webhook above nginx's default 1 MiB body bound, and an
exchange event on the inspector's live stream arriving with no traffic after it."""
import json
import os
import re
import secrets
import socket
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from e2e import harness, private_names
from e2e.harness import free_port
from e2e.private_names import with_private_hosts
from e2e.test_relay import LocalServer, start_relay, stop_relay

DEPLOY = Path(__file__).resolve().parents[2] / "docs" / "deploy"
OWNER_NAME = "relay.example.test"
INGEST_NAME = "hooks.example.test"
# Below the relay's 15 s keep-alive comment on event streams: an event held back by a
# proxy is not pushed out by one before this bound runs out.
EVENT_WAIT = 10.0


def templated(text, replacements):
    """The shipped configuration with its ports, paths and certificates swapped; fails when
    one of them is no longer in it, so that a changed file is never tested unchanged."""
    for old, new in replacements:
        if old not in text:
            raise AssertionError(f"the shipped configuration no longer holds {old!r}")
        text = text.replace(old, new)
    return text


class FrontProxyTests:
    """The cases, for a subclass that names its proxy and starts it (start_proxy)."""

    PROXY = None

    @classmethod
    def setUpClass(cls):
        if not shutil.which(cls.PROXY) or not shutil.which("curl"):
            raise unittest.SkipTest(f"needs {cls.PROXY} and curl (scripts/install-deps.sh --test)")
        super().setUpClass()
        cls.ingest_cert = cls.issue(INGEST_NAME, dns_names=[INGEST_NAME])

    def setUp(self):
        self.user = harness.Unprivileged()
        self.folder = tempfile.mkdtemp(prefix=f"{self.PROXY}-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o700)
        self.user.give(self.folder)
        self.owner_cert = self.own_copy(self.pki.cert_file), self.own_copy(self.pki.key_file)
        self.hooks_cert = self.own_copy(self.ingest_cert[0]), self.own_copy(self.ingest_cert[1])
        self.key_file = os.path.join(self.folder, "relay.key")
        with open(os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(secrets.token_bytes(32))
        self.local = LocalServer()
        self.addCleanup(self.local.close)

    def own_copy(self, path):
        copy = os.path.join(self.folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o600)
        self.user.give(copy)
        return copy

    def start_relay_and_proxy(self, *relay_args):
        """The relay told the proxy's public origins, then the proxy before it; again on
        other ports when a test beside this one took the proxy's port first."""
        for _ in range(3):
            self.port = free_port()
            self.relay, self.relay_port = start_relay(
                "--key-file", self.key_file, "--public-url", f"https://{OWNER_NAME}:{self.port}",
                "--ingest-public-url", f"https://{INGEST_NAME}:{self.port}", *relay_args)
            self.proxy = self.start_proxy()
            if self.wait_until_serving():
                self.addCleanup(stop_relay, self.relay)
                self.addCleanup(self.stop_proxy)
                return
            self.stop_proxy()
            stop_relay(self.relay)
            if b"in use" not in self.proxy_errors():
                break
        raise AssertionError(f"{self.PROXY} did not start: {self.proxy_errors()!r}")

    def wait_until_serving(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proxy.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop_proxy(self):
        self.proxy.signal(signal.SIGTERM)
        if self.proxy.wait(10) is None:
            self.proxy.kill()

    def proxy_errors(self):
        return self.proxy.stderr

    def curl(self, name, target, *options):
        """One exchange through the proxy over TLS; returns (HTTP version, status, body)."""
        body_file = os.path.join(self.folder, "curl-body")
        result = subprocess.run(
            ["curl", "-sS", "--noproxy", "*", "--max-time", "60", "--cacert", self.pki.ca_file,
             "--resolve", f"{name}:{self.port}:127.0.0.1", "-o", body_file, "-w", "%{http_version} %{http_code}",
             *options, f"https://{name}:{self.port}{target}"],
            capture_output=True, timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr)
        version, status = result.stdout.decode().split()
        return version, int(status), Path(body_file).read_bytes()

    def connect_client(self, endpoint):
        argv = [harness.CLIENT_BIN, endpoint, "--host", f"{OWNER_NAME}:{self.port}", "--port", str(self.local.port)]
        client = harness.Process(with_private_hosts(self.hosts_file, argv), env={"SSL_CERT_FILE": self.pki.ca_file})
        self.addCleanup(client.kill)
        self.assertTrue(client.wait_for_output("✓ Tunnel active".encode()), client.stdout + client.stderr)
        return client

    def ingest_url(self, endpoint):
        version, status, listing = self.curl(OWNER_NAME, f"/_relay/api/{endpoint}/exchanges")
        self.assertEqual((version, status), ("2", 200), listing)
        return json.loads(listing)["publicUrl"]

    def test_client_webhook_and_live_event_pass_through_the_proxy(self):
        self.start_relay_and_proxy()
        endpoint = "proxied-" + secrets.token_urlsafe(24)  # never "-" first, which reads as a flag
        client = self.connect_client(endpoint)
        self.assertTrue(client.stdout.startswith(
            f"Connecting to wss://{OWNER_NAME}:{self.port}/tunnel/{endpoint}...\n".encode()), client.stdout)
        ingest_url = self.ingest_url(endpoint)
        self.assertRegex(ingest_url, rf"^https://{re.escape(INGEST_NAME)}:{self.port}/[a-z2-7]{{26}}$")
        ingest_path = ingest_url.split(str(self.port), 1)[1]

        # The inspector's live stream, over HTTP/2 like a browser's; its first event comes at once.
        events = harness.Process(
            ["curl", "-sS", "-N", "--http2", "--noproxy", "*", "--max-time", "60", "--cacert", self.pki.ca_file,
             "--resolve", f"{OWNER_NAME}:{self.port}:127.0.0.1",
             f"https://{OWNER_NAME}:{self.port}/_relay/api/{endpoint}/events"])
        self.addCleanup(events.kill)
        self.assertTrue(events.wait_for_output(b'event: client\ndata: {"connected":true}\n\n'), events.stderr)

        # A webhook of 3 MiB, above nginx's default bound, comes back byte for byte.
        large = (secrets.token_hex(32) + "\n").encode() * (3 * 16384)
        large_file = os.path.join(self.folder, "large")
        Path(large_file).write_bytes(large)
        version, status, answer = self.curl(INGEST_NAME, f"{ingest_path}/raw", "--data-binary", f"@{large_file}")
        answered = time.monotonic()
        self.assertEqual((version, status, len(answer)), ("2", 200, len(large)))
        self.assertTrue(answer == large, "the body came back changed")

        # Its exchange event comes on the live stream with nothing after it to push it out.
        self.assertTrue(events.wait_for_output(b'"path":"/raw"', timeout=EVENT_WAIT),
                        f"no exchange event within {EVENT_WAIT} s through {self.PROXY}: {events.stdout!r}")
        self.assertIn(b"event: exchange\n", events.stdout)

        # The delay, for the report: a small request, and its event watched for meanwhile.
        watcher = EventWatch(events, b'"path":"/latency"')
        sent = time.monotonic()
        version, status, _ = self.curl(INGEST_NAME, f"{ingest_path}/latency")
        answered = time.monotonic()
        self.assertEqual((version, status), ("2", 200))
        seen = watcher.wait(EVENT_WAIT)
        self.assertIsNotNone(seen, f"no exchange event within {EVENT_WAIT} s through {self.PROXY}: {events.stdout!r}")
        print(f"\nevent through {self.PROXY}: {(seen - sent) * 1000:.1f} ms after the request was sent, "
              f"{(seen - answered) * 1000:+.1f} ms from its answer", file=sys.stderr, flush=True)

        client.signal(signal.SIGINT)
        self.assertEqual(client.wait(10), 0, client.stderr)

    def test_a_body_above_the_relays_bound_gets_the_relays_413(self):
        # The proxy lets the relay's own bound decide: shown with the relay's --body-limit
        # lowered, as the same proxy configuration serves any bound up to its own 1 GiB.
        self.start_relay_and_proxy("--body-limit", "2")
        endpoint = "proxied-" + secrets.token_urlsafe(24)  # never "-" first, which reads as a flag
        self.connect_client(endpoint)
        ingest_path = self.ingest_url(endpoint).split(str(self.port), 1)[1]
        large_file = os.path.join(self.folder, "large")
        Path(large_file).write_bytes(b"x" * (3 << 20))
        version, status, answer = self.curl(INGEST_NAME, f"{ingest_path}/raw", "--data-binary", f"@{large_file}")
        self.assertEqual(status, 413, answer)
        version, status, answer = self.curl(INGEST_NAME, f"{ingest_path}/raw", "--data-binary", "small")
        self.assertEqual((status, answer), (200, b"small"))


class EventWatch:
    """Notes when `needle` first shows on a process's output, looking every millisecond."""

    def __init__(self, process, needle):
        self.seen = None
        self.thread = threading.Thread(target=self._watch, args=(process, needle), daemon=True)
        self.deadline = time.monotonic() + 2 * EVENT_WAIT
        self.thread.start()

    def _watch(self, process, needle):
        while time.monotonic() < self.deadline:
            if needle in process.stdout:
                self.seen = time.monotonic()
                return
            time.sleep(0.001)

    def wait(self, timeout):
        self.thread.join(timeout)
        return self.seen


NGINX_MAIN = """\
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log stderr;
events {{ worker_connections 128; }}
http {{
    access_log off;
    client_body_temp_path {folder}/client-body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    include {folder}/quorvane-relay.conf;
}}
"""


@unittest.skipUnless(shutil.which("unshare"), "needs unshare")
class NginxTest(FrontProxyTests, private_names.PrivateNameTest):
    PROXY = "nginx"
    SERVICE_NAME = OWNER_NAME

    def start_proxy(self):
        site = templated((DEPLOY / "nginx.conf").read_text(), [
            ("listen 443 ssl http2;\n    listen [::]:443 ssl http2;", f"listen 127.0.0.1:{self.port} ssl http2;"),
            ("server 127.0.0.1:8080;", f"server 127.0.0.1:{self.relay_port};"),
            ("server 127.0.0.1:8081;", f"server 127.0.0.1:{self.relay.ingest_port};"),
            (f"/etc/ssl/certs/{OWNER_NAME}.pem", self.owner_cert[0]),
            (f"/etc/ssl/private/{OWNER_NAME}.key", self.owner_cert[1]),
            (f"/etc/ssl/certs/{INGEST_NAME}.pem", self.hooks_cert[0]),
            (f"/etc/ssl/private/{INGEST_NAME}.key", self.hooks_cert[1]),
        ])
        for name, text in (("quorvane-relay.conf", site), ("nginx.conf", NGINX_MAIN.format(folder=self.folder))):
            path = os.path.join(self.folder, name)
            Path(path).write_text(text)
            self.user.give(path)
        # -e: the log before the configuration is read, which would be /var/log/nginx.
        return harness.Process(self.user.argv(["nginx", "-e", "stderr", "-p", self.folder, "-c",
                                               os.path.join(self.folder, "nginx.conf")]))


@unittest.skipUnless(shutil.which("unshare"), "needs unshare")
class HaproxyTest(FrontProxyTests, private_names.PrivateNameTest):
    PROXY = "haproxy"
    SERVICE_NAME = OWNER_NAME

    def start_proxy(self):
        certs = os.path.join(self.folder, "certs")
        os.makedirs(certs, exist_ok=True)
        self.user.give(certs)
        for name, (cert, key) in ((OWNER_NAME, self.owner_cert), (INGEST_NAME, self.hooks_cert)):
            path = os.path.join(certs, f"{name}.pem")
            Path(path).write_bytes(Path(cert).read_bytes() + Path(key).read_bytes())
            os.chmod(path, 0o600)
            self.user.give(path)
        config = templated((DEPLOY / "haproxy.cfg").read_text(), [
            ("bind :443 ssl crt /etc/haproxy/certs/", f"bind 127.0.0.1:{self.port} ssl crt {certs}/"),
            ("server relay 127.0.0.1:8080", f"server relay 127.0.0.1:{self.relay_port}"),
            ("server ingest 127.0.0.1:8081", f"server ingest 127.0.0.1:{self.relay.ingest_port}"),
        ])
        path = os.path.join(self.folder, "haproxy.cfg")
        Path(path).write_text(config)
        self.user.give(path)
        # -db: in the foreground, ended by its PID.
        # haproxy goes back to its working folder after reading the file: one the proxy's
        # user may enter.
        return harness.Process(self.user.argv(["haproxy", "-db", "-f", path]), cwd="/")


if __name__ == "__main__":
    unittest.main()
