"""Installing quorvane: `cmake --install` of the build under test, and the Debian package that
scripts/package.sh makes of a release build, installed with dpkg on this machine, used through
its installed binaries and manual pages, and removed again without a trace."""
import gzip
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler
from pathlib import Path

from e2e.harness import CLIENT_BIN, Process, relay_listen_args
from e2e.test_command_line import USAGE
from peers.threaded_http import ThreadedHttpServer

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(CLIENT_BIN).resolve().parents[1] if CLIENT_BIN else None

INSTALLED_FILES = {
    "bin/quorvane", "bin/quorvane-relay",
    "share/man/man1/quorvane.1", "share/man/man1/quorvane-relay.1",
    "share/doc/quorvane/README.md", "share/doc/quorvane/copyright",
    "share/doc/quorvane/examples/nginx.conf", "share/doc/quorvane/examples/haproxy.cfg",
    "lib/systemd/system/quorvane-relay.service", "etc/default/quorvane-relay",
}
SERVICE_UNIT = "/lib/systemd/system/quorvane-relay.service"
SERVICE_SETTINGS = "/etc/default/quorvane-relay"
PACKAGED_FILES = {
    "/usr/bin/quorvane", "/usr/bin/quorvane-relay",
    "/usr/share/man/man1/quorvane.1.gz", "/usr/share/man/man1/quorvane-relay.1.gz",
    "/usr/share/doc/quorvane/README.md.gz", "/usr/share/doc/quorvane/changelog.gz",
    "/usr/share/doc/quorvane/copyright", "/usr/share/lintian/overrides/quorvane",
    "/usr/share/doc/quorvane/examples/nginx.conf", "/usr/share/doc/quorvane/examples/haproxy.cfg",
    SERVICE_UNIT, SERVICE_SETTINGS,
}
# What the service leaves once it has run: its state directory (DynamicUser= keeps it
# under private/, with a link beside), which purging the package removes.
SERVICE_STATE = ("/var/lib/private/quorvane-relay", "/var/lib/quorvane-relay")
# What the release binaries may load: the C library (the relay also its maths part) and the
# kernel's vDSO, nothing that a -dev package or any package beyond libc6 brings.
C_LIBRARY = {"linux-vdso.so.1", "libc.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
ALLOWED_LIBRARIES = {"/usr/bin/quorvane": C_LIBRARY, "/usr/bin/quorvane-relay": C_LIBRARY | {"libm.so.6"}}


def cache_value(name):
    for line in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def run(argv, timeout=120, **kwargs):
    return subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)


def rendering_problems(page):
    """What groff and man say while rendering a manual page (a file, plain or gzipped)."""
    source = Path(page).read_bytes()
    if page.endswith(".gz"):
        source = gzip.decompress(source)
    groff = run(["groff", "-ww", "-man", "-z"], input=source)
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANROFFSEQ="")
    man = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], env=env)
    text = run(["man", "-l", page], env=env)
    problems = groff.stderr + man.stderr + text.stderr
    if groff.returncode or man.returncode or text.returncode or b"NAME" not in text.stdout:
        problems += b"did not render"
    return problems.decode()


def linked_libraries(binary):
    lines = run(["ldd", binary]).stdout.decode().splitlines()
    return {Path(line.split()[0]).name for line in lines if line.strip()}


def check_usage(test, binary):
    client = Process([binary, "-h"])
    status = client.wait(10)
    if status is None:
        client.kill()
    test.assertEqual((status, client.stdout, client.stderr), (0, b"", USAGE))


class Greeter(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = json.dumps({"path": self.path}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def round_trip(test, client_bin, relay_bin):
    """One request through the relay and the client to a local server and back."""
    listen_args, relay_port, ingest_port = relay_listen_args()
    local = ThreadedHttpServer(Greeter)
    relay = Process([relay_bin, *listen_args])
    client = None
    try:
        test.assertTrue(relay.wait_for_output(b"listening on", stream="stderr"), relay.stderr)
        client = Process([client_bin, "demo", "--host", f"localhost:{relay_port}", "--port", str(local.port)])
        test.assertTrue(client.wait_for_output(b"Tunnel active"), client.stdout + client.stderr)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{ingest_port}/demo/hello?name=world", timeout=10) as answer:
            test.assertEqual(answer.status, 200)
            test.assertEqual(json.loads(answer.read()), {"path": "/hello?name=world"})
        client.signal(signal.SIGINT)
        test.assertEqual(client.wait(10), 0)
        test.assertIn(b"  GET /hello \xe2\x86\x92 200\n", client.stdout)
        test.assertTrue(client.stdout.endswith(b"\nDisconnecting...\n"), client.stdout)
    finally:
        if client:
            client.kill()
        relay.signal(signal.SIGTERM)
        if relay.wait(15) is None:
            relay.kill()
        local.close()


@unittest.skipUnless(BUILD_DIR, "needs QUORVANE_BIN")
class SourceInstallTest(unittest.TestCase):
    def test_cmake_install_puts_the_binaries_manual_pages_and_notice_under_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            result = run(["cmake", "--install", str(BUILD_DIR), "--prefix", prefix])
            self.assertEqual(result.returncode, 0, result.stderr)
            installed = {str(path.relative_to(prefix)) for path in Path(prefix).rglob("*") if not path.is_dir()}
            self.assertEqual(installed, INSTALLED_FILES)
            check_usage(self, f"{prefix}/bin/quorvane")
            for page in ("quorvane.1", "quorvane-relay.1"):
                with self.subTest(page=page):
                    path = f"{prefix}/share/man/man1/{page}"
                    self.assertEqual(rendering_problems(path), "")
                    self.assertIn(f'"quorvane {cache_value("CMAKE_PROJECT_VERSION")}"', Path(path).read_text())


def unit_enablements():
    """The links that would start the relay's service: none until someone enables it."""
    return sorted(str(link) for link in Path("/etc/systemd/system").glob("*/quorvane-relay.service"))


def systemctl(*args):
    return run(["systemctl", *args], timeout=60)


def service_state():
    return systemctl("is-active", "quorvane-relay.service").stdout.decode().strip()


def package_state():
    result = run(["dpkg-query", "-W", "-f=${db:Status-Status}", "quorvane"])
    return result.stdout.decode() if result.returncode == 0 else "not-installed"


def dpkg(*args):
    """Runs dpkg, waiting up to a minute for a lock held by another package tool."""
    deadline = time.monotonic() + 60
    while True:
        result = run(["dpkg", *args], timeout=300, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if result.returncode == 0 or b"lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(1)


@unittest.skipUnless(BUILD_DIR and (BUILD_DIR / "CMakeCache.txt").exists(), "needs the build under test")
class DebianPackageTest(unittest.TestCase):
    def setUp(self):
        if cache_value("QUORVANE_STATIC_DEPS") != "ON":
            self.skipTest("the package is made from the release build")
        if os.geteuid() != 0 or not shutil.which("dpkg"):
            self.skipTest("installing a package needs root and dpkg")
        # This runs on a developer's own machine: never replace or remove their quorvane.
        if package_state() != "not-installed":
            self.skipTest(f"a quorvane package is already on this machine ({package_state()}); left alone")
        present = [path for path in PACKAGED_FILES | {"/usr/share/doc/quorvane", *SERVICE_STATE}
                   if os.path.lexists(path)]
        if present:
            self.skipTest(f"quorvane files are already installed here ({', '.join(sorted(present))}); left alone")

    def test_the_package_installs_runs_and_removes_cleanly(self):
        version = cache_value("CMAKE_PROJECT_VERSION")
        result = run(["bash", str(ROOT / "scripts" / "package.sh")], timeout=300,
                     env=dict(os.environ, PACKAGE_BUILD_DIR=str(BUILD_DIR)))
        self.assertEqual(result.returncode, 0, result.stderr)
        deb = result.stdout.decode().splitlines()[-1]
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        self.assertEqual(Path(deb).name, f"quorvane_{version}_{arch}.deb")

        fields = run(["dpkg-deb", "--field", deb, "Version", "Depends"]).stdout.decode()
        self.assertIn(f"Version: {version}\n", fields)
        depends = fields.split("Depends:", 1)[1].strip()
        self.assertEqual([entry.split()[0] for entry in depends.split(",")], ["libc6"], fields)

        lintian = run(["lintian", deb], timeout=300)
        findings = [line for line in lintian.stdout.decode().splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(findings, [], lintian.stdout.decode())

        installed = False
        try:
            result = dpkg("--install", deb)
            installed = True
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(package_state(), "installed")
            files = set(run(["dpkg", "--listfiles", "quorvane"]).stdout.decode().splitlines())
            self.assertLessEqual(PACKAGED_FILES, files)

            for binary, allowed in ALLOWED_LIBRARIES.items():
                with self.subTest(binary=binary):
                    self.assertLessEqual(linked_libraries(binary), allowed)
            check_usage(self, "/usr/bin/quorvane")
            round_trip(self, "/usr/bin/quorvane", "/usr/bin/quorvane-relay")
            for name in ("quorvane", "quorvane-relay"):
                with self.subTest(page=name):
                    page = f"/usr/share/man/man1/{name}.1.gz"
                    self.assertIn(page, run(["man", "-aw", name]).stdout.decode().split())
                    self.assertEqual(rendering_problems(page), "")

            self.check_service()

            # Removing keeps the settings file, as Debian keeps every conffile; purging takes
            # it, and the service's state, too.
            result = dpkg("--remove", "quorvane")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(package_state(), "config-files")
            self.assertTrue(os.path.exists(SERVICE_SETTINGS))
            if not os.path.lexists(SERVICE_STATE[0]):
                os.makedirs(SERVICE_STATE[0], mode=0o700)
                Path(SERVICE_STATE[0], "relay.key").write_bytes(os.urandom(32))
            result = dpkg("--purge", "quorvane")
            self.assertEqual(result.returncode, 0, result.stderr)
            installed = False
            self.assertEqual(package_state(), "not-installed")
            left = [path for path in files if path not in ("/.", "/usr", "/lib", "/etc") and
                    os.path.lexists(path) and not any(other.startswith(path + "/") for other in files)]
            left += [path for path in ("/usr/share/doc/quorvane", *SERVICE_STATE) if os.path.lexists(path)]
            self.assertEqual(left, [])
        finally:
            if installed:
                dpkg("--purge", "quorvane")

    def check_service(self):
        """The installed unit: a conffile for its settings, disabled, clean for systemd-analyze,
        and started for real where systemd runs."""
        conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", "quorvane"]).stdout.decode()
        self.assertEqual([line.split()[0] for line in conffiles.splitlines() if line.strip()], [SERVICE_SETTINGS])
        self.assertEqual(unit_enablements(), [])
        result = run(["systemd-analyze", "verify", SERVICE_UNIT])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""))
        result = run(["systemd-analyze", "security", "--offline=true", SERVICE_UNIT])
        self.assertIn(b"Overall exposure level for quorvane-relay.service: ", result.stdout)
        print("\n" + result.stdout.decode().splitlines()[-1], flush=True)
        with self.subTest("started by systemd"):
            if not os.path.isdir("/run/systemd/system"):
                self.skipTest("systemd is not running as PID 1 here: the unit was verified, not started")
            self.start_service()

    def start_service(self):
        """The service with the shipped settings (only its ports changed): up, serving, its
        key made in its state directory, and stopped by SIGTERM with status 0."""
        _, port, ingest_port = relay_listen_args()
        settings = Path(SERVICE_SETTINGS).read_text()
        self.assertIn("127.0.0.1:8080", settings)
        Path(SERVICE_SETTINGS).write_text(settings.replace("127.0.0.1:8080", f"127.0.0.1:{port}")
                                          .replace("127.0.0.1:8081", f"127.0.0.1:{ingest_port}"))
        try:
            result = systemctl("start", "quorvane-relay.service")
            self.assertEqual(result.returncode, 0, result.stderr)
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            deadline = time.monotonic() + 15
            while True:
                try:
                    with opener.open(f"http://127.0.0.1:{port}/", timeout=5) as answer:
                        self.assertEqual(answer.status, 200)
                        break
                except OSError:
                    if time.monotonic() > deadline or service_state() not in ("active", "activating"):
                        raise
                    time.sleep(0.1)
            key = Path(SERVICE_STATE[0], "relay.key")
            self.assertEqual((key.stat().st_size, key.stat().st_mode & 0o777), (32, 0o600))
        finally:
            systemctl("stop", "quorvane-relay.service")
        self.assertEqual(service_state(), "inactive")
        status = systemctl("show", "-p", "ExecMainStatus", "quorvane-relay.service").stdout.decode().strip()
        self.assertEqual(status, "ExecMainStatus=0")


if __name__ == "__main__":
    unittest.main()
