"""Headless Debian chromium for the end-to-end tests, driven over its DevTools protocol.

Pages are tested as a person sees them: the real browser loads them, runs their script and
draws them. Only Python's standard library is used (a small RFC 6455 client speaks the
protocol's JSON), and the browser is the one Debian installs: nothing is downloaded.

    with Browser() as browser:
        page = browser.open("http://127.0.0.1:8080/demo")
        page.wait_for("document.querySelectorAll('tbody tr').length == 1")
        title = page.evaluate("document.title")
        png = page.screenshot("inspector.png")

The browser can reach loopback only: host names other than localhost resolve to nothing,
and every other address goes to a proxy that refuses connections.
"""
import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from urllib.parse import urlsplit

from peers.ws_peer import CLOSE, PING, PONG, TEXT, accept_key, close_payload, encode_frame

CANDIDATES = ("/usr/lib/chromium/chromium", "chromium")
START_TIMEOUT = 60.0
COMMAND_TIMEOUT = 30.0
MESSAGE_LIMIT = 64 << 20

# Background services (updates, sync, metrics, safe browsing) stay off, so a test run
# makes no traffic of its own; the rest keeps the browser small and quiet in a container.
FLAGS = (
    "--headless=new",
    "--no-sandbox",  # CI runs as root, where chromium's sandbox refuses to start
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-breakpad",
    "--disable-crash-reporter",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
    "--metrics-recording-only",
    "--password-store=basic",
    "--mute-audio",
    "--hide-scrollbars",
    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1 , EXCLUDE ::1",
    "--window-size=1280,800",
    "--remote-debugging-address=127.0.0.1",
    "--remote-debugging-port=0",
)


class BrowserError(Exception):
    pass


# Looked up before any fork: the child of a threaded test only makes the call.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test run killed from outside (a CTest timeout) must not leave chromium behind:
    # its own session keeps it out of the runner's process group, so the kernel ends it.
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def find_chromium():
    for candidate in CANDIDATES:
        path = shutil.which(candidate)
        if path:
            return path
    raise BrowserError("chromium is not installed (scripts/install-deps.sh installs it)")


class Browser:
    """One headless chromium with a throw-away profile; ends it and removes the profile on close."""

    def __init__(self, timeout=START_TIMEOUT, extra_flags=()):
        executable = find_chromium()
        self.folder = tempfile.mkdtemp(prefix="quorvane-browser-")
        self.proc = self.connection = self.log = self.dead_end = None
        try:
            # A bound socket that never listens: connections to it are refused, and nobody
            # else can take its port while the browser runs. Loopback bypasses proxies.
            self.dead_end = socket.socket()
            self.dead_end.bind(("127.0.0.1", 0))
            proxy = f"--proxy-server=http://127.0.0.1:{self.dead_end.getsockname()[1]}"
            profile = os.path.join(self.folder, "profile")
            home = os.path.join(self.folder, "home")
            os.mkdir(home)
            env = {name: value for name, value in os.environ.items()
                   if not name.lower().endswith("_proxy")}
            # Its caches and settings land in the throw-away folder, not the user's home.
            env.update(HOME=home, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home)
            self.log = open(os.path.join(self.folder, "chromium.log"), "wb")
            self.proc = subprocess.Popen(
                [executable, *FLAGS, *extra_flags, proxy, f"--user-data-dir={profile}", "about:blank"],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env,
                start_new_session=True, preexec_fn=_die_with_parent)
            self.connection = Connection(self._devtools_url(profile, timeout))
        except BaseException:
            self.close()
            raise

    def _devtools_url(self, profile, timeout):
        # With port 0 chromium picks a free port and writes it with the browser's path.
        active_port = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BrowserError(f"chromium exited with {self.proc.returncode}: {self.output()[-2000:]}")
            try:
                with open(active_port) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].isdigit() and lines[1].startswith("/devtools/"):
                    return f"ws://127.0.0.1:{lines[0]}{lines[1]}"
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise BrowserError(f"chromium did not open its DevTools port within {timeout} s: {self.output()[-2000:]}")

    def output(self):
        """What chromium has written on its standard output and error so far."""
        try:
            with open(os.path.join(self.folder, "chromium.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def version(self):
        return self.connection.call("Browser.getVersion")["product"]

    def open(self, url, timeout=COMMAND_TIMEOUT):
        """A new tab showing `url`, once its load event has fired."""
        target = self.connection.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.connection.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self.connection, session)
        page.navigate(url, timeout)
        return page

    def close(self):
        if self.connection is not None:
            try:
                self.connection.call("Browser.close", timeout=5)
            except (BrowserError, OSError):
                pass
            self.connection.close()
            self.connection = None
        if self.proc is not None:
            # Its helpers (zygote, renderers) share the group chromium was started in. The
            # group is ended while chromium is not yet reaped, so its id can't be anyone else's.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not os.waitid(
                    os.P_PID, self.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
                time.sleep(0.05)
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
            self.proc = None
        if self.log is not None:
            self.log.close()
            self.log = None
        if self.dead_end is not None:
            self.dead_end.close()
            self.dead_end = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Page:
    """One tab, addressed through its DevTools session."""

    def __init__(self, connection, session):
        self.connection = connection
        self.session = session
        self.call("Page.enable")

    def call(self, method, params=None, timeout=COMMAND_TIMEOUT):
        return self.connection.call(method, params, session=self.session, timeout=timeout)

    def navigate(self, url, timeout=COMMAND_TIMEOUT):
        self.connection.drop_events("Page.loadEventFired", self.session)
        answer = self.call("Page.navigate", {"url": url}, timeout=timeout)
        if answer.get("errorText"):
            raise BrowserError(f"loading {url}: {answer['errorText']}")
        self.connection.wait_event("Page.loadEventFired", self.session, timeout)

    def evaluate(self, expression, timeout=COMMAND_TIMEOUT):
        """The JSON value of a script expression in the page (promises are awaited)."""
        answer = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True, "timeout": int(timeout * 1000)},
                           timeout=timeout + 5)
        if "exceptionDetails" in answer:
            details = answer["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError(f"{expression!r} threw: {text}")
        return answer["result"].get("value")

    def wait_for(self, expression, timeout=10.0):
        """Waits until the expression is truthy in the page and returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise BrowserError(f"{expression!r} still {value!r} after {timeout} s")
            time.sleep(0.05)

    def screenshot(self, path=None):
        """The visible part of the page as PNG bytes, also written to `path` if one is given."""
        png = base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])
        if path:
            with open(path, "wb") as f:
                f.write(png)
        return png


class Connection:
    """The DevTools protocol over one WebSocket: numbered commands, their answers, and the
    events that arrive in between (kept until someone waits for them)."""

    def __init__(self, url, timeout=COMMAND_TIMEOUT):
        parts = urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        self.pending = bytearray()
        self.next_id = 0
        self.events = []
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = self._read_until(b"\r\n\r\n", time.monotonic() + timeout)
        if not head.startswith(b"HTTP/1.1 101") or accept_key(key).encode() not in head:
            raise BrowserError(f"DevTools refused the WebSocket upgrade: {head[:200]!r}")

    def call(self, method, params=None, session=None, timeout=COMMAND_TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._send(TEXT, json.dumps(message).encode())
        deadline = time.monotonic() + timeout
        while True:
            answer = self._receive(deadline, f"an answer to {method}")
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise BrowserError(f"{method}: {answer['error'].get('message')}")
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def wait_event(self, method, session, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["method"] == method and event.get("sessionId") == session:
                    self.events.remove(event)
                    return event.get("params", {})
            event = self._receive(deadline, method)
            if "method" in event:
                self.events.append(event)

    def drop_events(self, method, session):
        self.events = [e for e in self.events if (e["method"], e.get("sessionId")) != (method, session)]

    def close(self):
        try:
            self._send(CLOSE, close_payload(1000))
        except OSError:
            pass
        self.sock.close()

    # --- RFC 6455 framing: masked frames out, whole messages in ------------------------

    def _send(self, opcode, payload):
        self.sock.sendall(encode_frame(opcode, payload, mask=os.urandom(4)))

    def _receive(self, deadline, waiting_for):
        """The next message as parsed JSON; control frames are handled on the way."""
        message = bytearray()
        try:
            while True:
                first, second = self._read_exact(2, deadline)
                opcode, final = first & 0x0F, first & 0x80
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack("!H", self._read_exact(2, deadline))[0]
                elif length == 127:
                    length = struct.unpack("!Q", self._read_exact(8, deadline))[0]
                if second & 0x80 or len(message) + length > MESSAGE_LIMIT:
                    raise BrowserError(f"bad DevTools frame (opcode {opcode}, {length} bytes)")
                payload = self._read_exact(length, deadline)
                if opcode == PING:
                    self._send(PONG, payload)
                elif opcode == CLOSE:
                    raise BrowserError(f"DevTools closed the connection while waiting for {waiting_for}")
                elif opcode != PONG:
                    message += payload
                    if final:
                        return json.loads(message)
        except socket.timeout:
            raise BrowserError(f"no {waiting_for} from chromium in time") from None

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout()
        self.sock.settimeout(remaining)
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise BrowserError("DevTools connection closed by chromium")
        self.pending += chunk

    def _read_until(self, marker, deadline):
        while marker not in self.pending:
            if len(self.pending) > 65536:
                raise BrowserError("DevTools upgrade answer too long")
            self._fill(deadline)
        end = self.pending.index(marker) + len(marker)
        data = bytes(self.pending[:end])
        del self.pending[:end]
        return data

    def _read_exact(self, count, deadline):
        while len(self.pending) < count:
            self._fill(deadline)
        data = bytes(self.pending[:count])
        del self.pending[:count]
        return data
