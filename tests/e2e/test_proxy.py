"""The tunnel dial through proxies named by the environment: real tinyproxy (HTTP CONNECT, basic
auth) and microsocks (SOCKS5, user/password) started on loopback, small fake proxies for broken
answers, NO_PROXY, and the CGI refusal.

The service is a TLS WebSocket peer on 127.0.0.1 known by the name tunnel.quorvane.test. Only
processes started in a private mount namespace, whose /etc/hosts maps that name to 127.0.0.1,
can resolve it: the proxies always, the client only in the NO_PROXY tests. So a client that
reaches the service through a proxy shows that the proxy resolved the name; the client itself
never looks it up anywhere else."""
import http.server
import json
import os
import shutil
import socket
import threading
import time
import unittest

from e2e import harness
from e2e import private_names
from e2e.private_names import with_private_hosts
from peers import certs
from peers.ws_peer import WsPeer

ENDPOINT = "Rb4vNw8sYq2J"
SERVICE_NAME = "tunnel.quorvane.test"
USER = "quorvane"
PASSWORD = "s3cr3t.pass"  # tinyproxy's BasicAuth takes letters, digits, ".", "-" and "_"
CGI_REFUSAL = "proxy: refusing to use HTTP_PROXY from a CGI environment (REQUEST_METHOD is set)"


def wait_listening(port, process, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.proc.poll() is not None:
            raise RuntimeError(f"proxy ended early: {process.stdout!r} {process.stderr!r}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def start_tinyproxy(directory, hosts_file, service_port, name, basic_auth=None):
    port = harness.free_port()
    config = os.path.join(directory, f"{name}.conf")
    log_file = os.path.join(directory, f"{name}.log")
    lines = [f"Port {port}", "Listen 127.0.0.1", "Allow 127.0.0.1", "Timeout 30", "MaxClients 20",
             f"ConnectPort {service_port}", f'LogFile "{log_file}"',
             f'PidFile "{os.path.join(directory, name + ".pid")}"', "LogLevel Connect"]
    if basic_auth:
        lines.append(f"BasicAuth {basic_auth[0]} {basic_auth[1]}")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    process = harness.Process(with_private_hosts(hosts_file, ["tinyproxy", "-d", "-c", config]))
    wait_listening(port, process)
    return process, port, log_file


def start_microsocks(hosts_file, credentials=None):
    port = harness.free_port()
    argv = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if credentials:
        argv += ["-u", credentials[0], "-P", credentials[1]]
    process = harness.Process(with_private_hosts(hosts_file, argv))
    wait_listening(port, process)
    return process, port


class FakeProxy:
    """A proxy on loopback that reads what the client sends first and then `behaviour`:
    bytes to answer before closing, "close" to close at once, or "silent" to hold the
    connection without a word until the test ends."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(10)
            try:
                self.received = connection.recv(4096)
                if self.behaviour == "silent":
                    self._done.wait(120)
                elif self.behaviour != "close":
                    connection.sendall(self.behaviour)
                    connection.shutdown(socket.SHUT_WR)
                    connection.recv(4096)
            except OSError:
                pass

    def close(self):
        self._done.set()
        self.listener.close()
        self._thread.join(5)


@unittest.skipUnless(shutil.which("unshare") and shutil.which("tinyproxy") and shutil.which("microsocks"),
                     "needs unshare, tinyproxy and microsocks (scripts/install-deps.sh)")
class ProxyTest(private_names.PrivateNameTest):
    SERVICE_NAME = SERVICE_NAME

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        directory = cls.directory.name
        cls.service = WsPeer(ssl_context=certs.server_context(cls.pki.cert_file, cls.pki.key_file))
        cls.processes = []
        try:
            open_proxy, cls.tinyproxy_port, cls.tinyproxy_log = start_tinyproxy(
                directory, cls.hosts_file, cls.service.port, "open")
            cls.processes.append(open_proxy)
            guarded, cls.guarded_port, _ = start_tinyproxy(directory, cls.hosts_file, cls.service.port,
                                                           "guarded", basic_auth=(USER, PASSWORD))
            cls.processes.append(guarded)
            socks, cls.socks_port = start_microsocks(cls.hosts_file)
            cls.processes.append(socks)
            guarded_socks, cls.guarded_socks_port = start_microsocks(cls.hosts_file, (USER, PASSWORD))
            cls.processes.append(guarded_socks)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for process in cls.processes:
            process.kill()
        cls.service.close()
        super().tearDownClass()

    # Helpers.

    def service_args(self):
        return [ENDPOINT, "--host", f"{SERVICE_NAME}:{self.service.port}"]

    def env(self, **variables):
        return {"SSL_CERT_FILE": self.pki.ca_file, **variables}

    def start(self, env, private_hosts=False):
        argv = [harness.CLIENT_BIN] + self.service_args()
        if private_hosts:
            argv = with_private_hosts(self.hosts_file, argv)
        client = harness.Process(argv, env=env)
        self.addCleanup(client.kill)
        return client

    def assert_no_password(self, client):
        for stream in (client.stdout, client.stderr):
            self.assertNotIn(PASSWORD.encode(), stream)

    def expect_tunnel(self, env, private_hosts=False):
        """The client reaches the service, shows the status display, and ends cleanly after
        the service's close."""
        client = self.start(env, private_hosts)
        connection = self.service.accept()
        self.assertEqual(connection.request_line, f"GET /tunnel/{ENDPOINT} HTTP/1.1")
        self.assertEqual(connection.header("Host"), f"{SERVICE_NAME}:{self.service.port}")
        self.assertTrue(client.wait_for_output(b"Tunnel active"), f"{client.stdout!r} {client.stderr!r}")
        connection.send_close(1000)
        connection.wait_eof()
        self.assertEqual(client.wait(10), 0, f"{client.stdout!r} {client.stderr!r}")
        self.assertEqual(client.stderr, b"")
        self.assert_no_password(client)

    def expect_failure(self, env, error, timeout=10.0, private_hosts=False):
        """The dial fails: "Connecting to ...", then one fatal line with `error` (a text, or a
        function that checks the error text), and status 1."""
        client = self.start(env, private_hosts)
        status = client.wait(timeout)
        self.assertEqual(status, 1, f"{client.stdout!r} {client.stderr!r}")
        self.assertEqual(client.stdout,
                         f"Connecting to wss://{SERVICE_NAME}:{self.service.port}/tunnel/{ENDPOINT}...\n".encode())
        messages = harness.log_messages(client.stderr)
        self.assertEqual(len(messages), 1, messages)
        self.assertTrue(messages[0].startswith("Failed to connect: "), messages)
        text = messages[0][len("Failed to connect: "):]
        if callable(error):
            error(text)
        else:
            self.assertEqual(text, error)
        self.assert_no_password(client)
        return text

    # HTTP CONNECT through tinyproxy.

    def tinyproxy_connects(self):
        """How many tunnels to the service the open tinyproxy was asked for so far."""
        with open(self.tinyproxy_log) as f:
            return sum(f"CONNECT {SERVICE_NAME}:{self.service.port} " in line for line in f)

    def test_connect_through_tinyproxy(self):
        port = self.tinyproxy_port
        forms = [
            ("HTTPS_PROXY with a scheme", {"HTTPS_PROXY": f"http://127.0.0.1:{port}"}),
            ("without a scheme", {"HTTPS_PROXY": f"127.0.0.1:{port}"}),
            ("lower-case https_proxy", {"https_proxy": f"http://127.0.0.1:{port}"}),
            ("unparsable upper-case value skipped", {"HTTPS_PROXY": "http://no such proxy",
                                                     "https_proxy": f"http://127.0.0.1:{port}"}),
        ]
        before = self.tinyproxy_connects()
        for name, variables in forms:
            with self.subTest(name):
                self.expect_tunnel(self.env(**variables))
        self.assertEqual(self.tinyproxy_connects() - before, len(forms))

    def test_connect_with_credentials(self):
        proxy = f"http://{USER}:{PASSWORD}@127.0.0.1:{self.guarded_port}"
        self.expect_tunnel(self.env(HTTPS_PROXY=proxy))
        # Percent-encoded characters in the password are decoded before use.
        encoded = PASSWORD.replace(".", "%2E")
        self.expect_tunnel(self.env(HTTPS_PROXY=f"{USER}:{encoded}@127.0.0.1:{self.guarded_port}"))

    def test_connect_refused_for_bad_credentials(self):
        # The error is the answer's reason phrase. tinyproxy answers missing credentials with
        # 407, and wrong ones with 401.
        cases = [
            ("no credentials", f"http://127.0.0.1:{self.guarded_port}", "Proxy Authentication Required"),
            ("user without a password", f"http://{USER}@127.0.0.1:{self.guarded_port}",
             "Proxy Authentication Required"),
            ("wrong password", f"http://{USER}:wrong-{PASSWORD}@127.0.0.1:{self.guarded_port}", "Unauthorized"),
            ("empty password", f"http://{USER}:@127.0.0.1:{self.guarded_port}", "Unauthorized"),
        ]
        for name, proxy, error in cases:
            with self.subTest(name):
                self.expect_failure(self.env(HTTPS_PROXY=proxy), error)

    # SOCKS5 through microsocks.

    def test_socks5_through_microsocks(self):
        for scheme in ("socks5", "socks5h"):
            with self.subTest(scheme):
                self.expect_tunnel(self.env(HTTPS_PROXY=f"{scheme}://127.0.0.1:{self.socks_port}"))

    def test_socks5_with_credentials(self):
        port = self.guarded_socks_port
        self.expect_tunnel(self.env(HTTPS_PROXY=f"socks5://{USER}:{PASSWORD}@127.0.0.1:{port}"))
        cases = [
            ("wrong password", f"socks5://{USER}:wrong-{PASSWORD}@127.0.0.1:{port}",
             "socks5: authentication failed"),
            ("no credentials", f"socks5://127.0.0.1:{port}", "socks5: the proxy requires authentication"),
        ]
        for name, proxy, error in cases:
            with self.subTest(name):
                self.expect_failure(self.env(HTTPS_PROXY=proxy), error)

    def test_socks5_target_refused(self):
        # microsocks resolves the name but finds nothing listening on that port.
        closed = harness.free_port()
        client = harness.Process([harness.CLIENT_BIN, ENDPOINT, "--host", f"{SERVICE_NAME}:{closed}"],
                                 env=self.env(HTTPS_PROXY=f"socks5://127.0.0.1:{self.socks_port}"))
        self.addCleanup(client.kill)
        self.assertEqual(client.wait(10), 1)
        self.assertEqual(harness.log_messages(client.stderr),
                         ["Failed to connect: socks5: connection refused (reported by the proxy)"])

    # Which proxy, if any.

    def test_no_proxy_sends_the_dial_direct(self):
        # The client runs with the private hosts file here, so it can resolve the service's
        # name itself. The named proxy listens nowhere: using it would fail the dial.
        dead_proxy = f"http://127.0.0.1:{harness.free_port()}"
        for no_proxy in (SERVICE_NAME, ".quorvane.test", f"quorvane.test:{self.service.port}", "*",
                         "other.test, QUORVANE.TEST"):
            with self.subTest(no_proxy):
                self.expect_tunnel(self.env(HTTPS_PROXY=dead_proxy, NO_PROXY=no_proxy), private_hosts=True)
        with self.subTest("lower-case no_proxy"):
            self.expect_tunnel(self.env(HTTPS_PROXY=dead_proxy, no_proxy=SERVICE_NAME), private_hosts=True)
        # Control: entries that don't match leave the (dead) proxy in use.
        for no_proxy in ("other.test", f"{SERVICE_NAME}:1", "10.0.0.0/8"):
            with self.subTest(f"{no_proxy} does not match"):
                self.expect_failure(self.env(HTTPS_PROXY=dead_proxy, NO_PROXY=no_proxy),
                                    lambda text: self.assertIn(dead_proxy.removeprefix("http://"), text),
                                    private_hosts=True)

    def test_unparsable_value_is_ignored(self):
        self.expect_tunnel(self.env(HTTPS_PROXY="http://[not-an-address"), private_hosts=True)

    def test_unknown_scheme(self):
        for scheme in ("ftp", "https"):
            with self.subTest(scheme):
                self.expect_failure(self.env(HTTPS_PROXY=f"{scheme}://127.0.0.1:{self.tinyproxy_port}"),
                                    f"proxy: unknown scheme: {scheme}")

    def test_password_is_masked_in_errors(self):
        closed = harness.free_port()
        for scheme in ("http", "socks5"):
            with self.subTest(scheme):
                self.expect_failure(self.env(HTTPS_PROXY=f"{scheme}://{USER}:{PASSWORD}@127.0.0.1:{closed}"),
                                    lambda text: self.assertIn(str(closed), text))

    def test_cgi_environment_refuses_http_proxy(self):
        with WsPeer() as plain_service:
            args = [ENDPOINT, "--host", f"localhost:{plain_service.port}"]
            proxy = f"http://127.0.0.1:{self.tinyproxy_port}"
            for method in ("GET", ""):
                with self.subTest(REQUEST_METHOD=method):
                    status, stdout, stderr = harness.run_client(
                        args, env={"REQUEST_METHOD": method, "HTTP_PROXY": proxy})
                    self.assertEqual(status, 1, f"{stdout!r} {stderr!r}")
                    self.assertEqual(harness.log_messages(stderr), [f"Failed to connect: {CGI_REFUSAL}"])
            # The lower-case name can't come from a request header: it is not refused, and
            # localhost goes direct anyway.
            with self.subTest("lower-case http_proxy"):
                client = harness.start_client(args, env={"REQUEST_METHOD": "GET", "http_proxy": proxy})
                self.addCleanup(client.kill)
                connection = plain_service.accept()
                self.assertTrue(client.wait_for_output(b"Tunnel active"), f"{client.stdout!r} {client.stderr!r}")
                connection.send_close(1000)
                connection.wait_eof()
                self.assertEqual(client.wait(10), 0)

    def test_cgi_refusal_reaches_the_forwards(self):
        # A secure tunnel goes through HTTPS_PROXY as usual, but every plain-http forward,
        # localhost included, fails with the refusal instead of reaching the local server.
        local_requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                local_requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        local = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=local.serve_forever, daemon=True).start()
        self.addCleanup(local.server_close)
        self.addCleanup(local.shutdown)

        proxy = f"http://127.0.0.1:{self.tinyproxy_port}"
        client = harness.Process([harness.CLIENT_BIN] + self.service_args() + ["--port", str(local.server_port)],
                                 env=self.env(REQUEST_METHOD="GET", HTTP_PROXY=proxy, HTTPS_PROXY=proxy))
        self.addCleanup(client.kill)
        connection = self.service.accept()
        self.assertTrue(client.wait_for_output(b"Tunnel active"), f"{client.stdout!r} {client.stderr!r}")
        connection.send_text(json.dumps({"type": "request", "requestId": "cgi-1", "method": "GET", "path": "/",
                                         "queryParams": {}, "headers": {}}))
        reply = json.loads(connection.read_message(timeout=10).payload)
        self.assertEqual((reply["requestId"], reply["status"]), ("cgi-1", 502), reply)
        self.assertIn(CGI_REFUSAL, json.loads(reply["body"])["error"])
        self.assertEqual(local_requests, [])
        connection.send_close(1000)
        connection.wait_eof()
        self.assertEqual(client.wait(10), 0)
        self.assertIn(CGI_REFUSAL, "\n".join(harness.log_messages(client.stderr)))

    # Proxies that misbehave.

    def test_broken_proxies_fail_the_dial(self):
        cases = [
            ("garbage", b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
             lambda text: self.assertTrue(text.startswith("proxy: malformed answer"), text)),
            ("header cut short", b"HTTP/1.1 200 Connection established\r\n",
             "proxy: connection closed before the CONNECT answer"),
            ("closed at once", "close", "proxy: connection closed before the CONNECT answer"),
            ("refusal", b"HTTP/1.1 403 Forbidden by rule 7\r\nContent-Length: 0\r\n\r\n", "Forbidden by rule 7"),
            ("no reason phrase", b"HTTP/1.1 502 \r\n\r\n", "Bad Gateway"),
        ]
        for name, behaviour, error in cases:
            with self.subTest(name):
                fake = FakeProxy(behaviour)
                self.addCleanup(fake.close)
                self.expect_failure(self.env(HTTPS_PROXY=f"http://{USER}:{PASSWORD}@127.0.0.1:{fake.port}"), error)
                self.assertTrue(fake.received.startswith(
                    f"CONNECT {SERVICE_NAME}:{self.service.port} HTTP/1.1\r\n".encode()), fake.received)
        with self.subTest("an HTTP answer to SOCKS5"):
            fake = FakeProxy(b"HTTP/1.1 400 Bad Request\r\n\r\n")
            self.addCleanup(fake.close)
            self.expect_failure(self.env(HTTPS_PROXY=f"socks5://127.0.0.1:{fake.port}"),
                                "socks5: malformed answer from the proxy")
            self.assertEqual(fake.received, b"\x05\x01\x00")

    def test_silent_proxy_runs_into_the_connection_limit(self):
        # The one slow test: the whole dial is bounded by 45 seconds.
        fake = FakeProxy("silent")
        self.addCleanup(fake.close)
        started = time.monotonic()
        self.expect_failure(self.env(HTTPS_PROXY=f"http://127.0.0.1:{fake.port}"),
                            lambda text: self.assertTrue(text, text), timeout=75)
        self.assertGreaterEqual(time.monotonic() - started, 40)


if __name__ == "__main__":
    unittest.main()
