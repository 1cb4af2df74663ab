"""The relay's inspector in a real browser: headless Debian chromium loads the pages the real
relay serves for an endpoint whose real client forwards to a local server that records every
request, and the tests use the pages as a person does: they read them, follow links, press
Replay, fill in the "replay with changes" form and copy the curl command.

chromium is a test dependency (scripts/install-deps.sh); without it these tests fail.
INSPECTOR_SCREENSHOTS=<folder> makes the screenshot test write the README's pictures there
(scripts/screenshot.sh).
"""
import html
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from urllib.parse import quote

from peers.browser import Browser
from peers.local_http import LocalHttp, response
from e2e.harness import CLIENT_BIN, RELAY_BIN
from e2e.test_relay import call, start_relay, start_tunnel_client, stop, stop_relay

SCRIPT_PAYLOAD = "<script>window.__pwned=1</script>"
ATTRIBUTE_PAYLOAD = '"><img src=x onerror="window.__pwned=1">'
PAYLOADS = (SCRIPT_PAYLOAD, ATTRIBUTE_PAYLOAD)

# Counts the page's own elements that a payload would have made, once every image has
# loaded or failed and the handlers that follow have had their turn.
INJECTED = """new Promise(done => setTimeout(() => done({
  pwned: typeof window.__pwned,
  images: document.querySelectorAll('img[src="x"]').length,
  scripts: [...document.scripts].filter(s => s.text.includes('__pwned')).length,
}), 100))"""

CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "base-uri 'none'; form-action 'self'; frame-ancestors 'none'")

BINARY = bytes(range(256)) + b"\xff\xfe not UTF-8"
LARGE = b"0123456789abcde\n" * (3 << 16)  # 3 MiB / 2: more than the page shows


def local_answer(request):
    """The local server: /json answers compact JSON, /pwn the request's markup back in a
    header and as HTML, /bin the bytes it got; anything else "ok"."""
    if request.path == "/json":
        return response(200, b'{"ok":true,"items":[1,{"deep":null}],"big":12345678901234567890}',
                        [("Content-Type", "application/json"), ("X-Local", "json")])
    if request.path == "/bin":
        return response(200, request.body, [("Content-Type", "application/octet-stream")])
    if request.path.startswith("/pwn"):
        return response(200, request.body, [("Content-Type", "text/html"), ("X-Echo", request.header("X-Payload") or "")])
    return response(200, b"ok", [("Content-Type", "text/plain")])


def curl(*args, stdin=b""):
    """Runs the real curl (never through a proxy) with `stdin` on its standard input;
    returns its standard output."""
    done = subprocess.run(["curl", "--noproxy", "*", "-sS", "--max-time", "30", *args],
                          input=stdin, capture_output=True, timeout=60, check=True)
    return done.stdout


def api(port, path):
    status, _, body = call(port, "GET", path)
    if status != 200:
        raise AssertionError(f"GET {path}: {status} {body[:300]!r}")
    return json.loads(body)


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class InspectorInBrowserTest(unittest.TestCase):
    endpoint = "browser"

    @classmethod
    def setUpClass(cls):
        cls.local = LocalHttp(local_answer)
        cls.addClassCleanup(cls.local.close)
        cls.relay, cls.port = start_relay()
        cls.ingest_port = cls.relay.ingest_port
        cls.addClassCleanup(stop_relay, cls.relay)
        cls.client = start_tunnel_client(cls.endpoint, cls.port, cls.local.port)
        cls.addClassCleanup(stop, cls.client)
        cls.browser = Browser()
        cls.addClassCleanup(cls.browser.close)

    # --- helpers ------------------------------------------------------------------------

    def url(self, path):
        """A URL of the owner's side: the inspector's pages and the API."""
        return f"http://127.0.0.1:{self.port}{path}"

    def ingest_url(self, path):
        """A URL callers send to."""
        return f"http://127.0.0.1:{self.ingest_port}{path}"

    def open_list(self, endpoint=None):
        page = self.browser.open(self.url(f"/{endpoint or self.endpoint}"))
        page.wait_for("document.getElementById('live-state').textContent === 'live'")
        return page

    def open_exchange(self, number, endpoint=None):
        page = self.browser.open(self.url(f"/_relay/exchange/{endpoint or self.endpoint}/{number}"))
        page.wait_for("!document.getElementById('exchange').hidden || !document.getElementById('page-error').hidden")
        self.assertTrue(page.evaluate("document.getElementById('page-error').hidden"),
                        page.evaluate("document.getElementById('page-error').textContent"))
        return page

    def latest(self, path, endpoint=None):
        """The newest stored exchange of the endpoint with this path (as the local server sees it)."""
        listing = api(self.port, f"/_relay/api/{endpoint or self.endpoint}/exchanges")
        found = [e for e in listing["exchanges"] if e["path"] == path]
        self.assertTrue(found, f"no exchange for {path}: {[e['path'] for e in listing['exchanges']]}")
        return found[0]

    def wait_until_shown(self, page, *texts):
        """Waits until the page shows one of `texts` as visible text."""
        page.wait_for(f"{json.dumps(texts)}.some(text => document.body.innerText.includes(text))")

    def requests_for(self, path):
        return [r for r in self.local.requests if r.path == path]

    def replay_with_changes(self, page, body, edits=""):
        """Fills in the "replay with changes" form as a person types (`edits`: script that
        sets the other fields), sends it and waits for the link to the new exchange."""
        page.evaluate(f"""(() => {{
            document.getElementById('replay-changes').open = true;
            {edits}
            const body = document.getElementById('replay-body');
            body.value = {json.dumps(body)};
            body.dispatchEvent(new Event('input'));
            document.querySelector('#replay-form button[type=submit]').click();
        }})()""")
        page.wait_for("!!document.getElementById('replay-link')", timeout=30)

    # --- the endpoint page --------------------------------------------------------------

    def test_a_request_sent_with_curl_appears_without_a_reload(self):
        page = self.open_list()
        self.assertIn(self.endpoint, page.evaluate("document.title"))
        self.wait_until_shown(page, "A client is connected")
        # A reload would lose this mark.
        page.evaluate("window.__sameDocument = true")
        curl("-X", "POST", "--data-binary", "hi", self.ingest_url(f"/{self.endpoint}/hello/browser?from=curl"))
        number = self.latest("/hello/browser")["id"]
        row = f"document.querySelector('#exchanges tbody tr[data-id=\"{number}\"]')"
        page.wait_for(f"!!{row}")
        cells = page.evaluate(f"[...{row}.cells].map(cell => cell.innerText)")
        self.assertEqual(cells[0], f"#{number}")
        self.assertRegex(cells[1], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}$")
        self.assertEqual(cells[2:5], ["POST", "/hello/browser?from=curl", "200"])
        self.assertRegex(cells[5], r"^\d+ ms$")
        # Each row leads to the exchange's own page; the newest comes first.
        self.assertEqual(page.evaluate(f"{row}.querySelector('a').getAttribute('href')"),
                         f"/_relay/exchange/{self.endpoint}/{number}")
        curl(self.ingest_url(f"/{self.endpoint}/hello/again"))
        newer = self.latest("/hello/again")["id"]
        page.wait_for(f"document.querySelectorAll('#exchanges tbody tr').length >= 2 && "
                      f"document.querySelector('#exchanges tbody tr').dataset.id === '{newer}'")
        self.assertEqual(page.evaluate("document.querySelectorAll('#exchanges tbody tr')[1].dataset.id"), str(number))
        self.assertTrue(page.evaluate("window.__sameDocument"))
        # The page tells how to use the endpoint: callers send to the ingest URL, the client
        # dials the owner's side.
        ingest = self.ingest_url(f"/{self.endpoint}")
        usage = page.evaluate("document.querySelector('.usage').innerText")
        self.assertIn("Ingest URL", usage)
        self.assertEqual(page.evaluate("document.getElementById('public-url').textContent"), f"{ingest}/…")
        self.assertEqual(page.evaluate("document.getElementById('curl-example').textContent"),
                         f"curl {ingest}/hello")
        self.assertEqual(page.evaluate("document.getElementById('client-command').textContent"),
                         f"quorvane {self.endpoint} --host localhost:{self.port} --port 3000")
        self.assertIn(f"Requests to {ingest}/… reach it.",
                      page.evaluate("document.getElementById('client-state').innerText"))

    def test_the_client_command_names_the_relay_as_the_index_page_does(self):
        # The rows of the relay's unit table (tests/unit/relay_client_host_test.cpp) that a
        # relay on loopback answers over plain HTTP: the Host the owner's side is reached by,
        # and the --host a client command names.
        rows = [("127.0.0.1:8080", "localhost:8080"), ("[::1]:8080", "localhost:8080"),
                ("localhost:8080", "localhost:8080"), ("[::1]", "localhost"), ("127.0.0.1", "localhost"),
                ("127.0.0.1:80", "localhost"), ("LOCALHOST:8080", "localhost:8080")]
        for host, expected in rows:
            with self.subTest(host=host):
                listing = call(self.port, "GET", f"/_relay/api/{self.endpoint}/exchanges", headers={"Host": host})[2]
                self.assertEqual(json.loads(listing)["clientHost"], expected)
                # The relay's index page names the caller's Host the same way.
                status, _, body = call(self.port, "GET", "/", headers={"Host": host})
                self.assertEqual(status, 200)
                self.assertIn(f"--host {html.escape(expected)} --port 3000", body.decode())
        # The endpoint page, wherever the browser opened it, takes its command's host from the API.
        for origin in (f"http://127.0.0.1:{self.port}", f"http://localhost:{self.port}"):
            with self.subTest(origin=origin):
                page = self.browser.open(f"{origin}/{self.endpoint}")
                page.wait_for("document.getElementById('live-state').textContent === 'live'")
                client_host = page.evaluate(f"""fetch('/_relay/api/{self.endpoint}/exchanges')
                    .then(answer => answer.json()).then(listing => listing.clientHost)""")
                self.assertEqual(client_host, f"localhost:{self.port}")
                command = f"quorvane {self.endpoint} --host {client_host} --port 3000"
                page.wait_for(f"document.getElementById('client-command').textContent === {json.dumps(command)}")
                index = call(self.port, "GET", "/", headers={"Host": origin[len("http://"):]})[2].decode()
                self.assertIn(f"--host {html.escape(client_host)} --port 3000", index)

    def test_an_endpoint_whose_id_holds_escapes_without_a_client(self):
        # The id is the first path segment as the caller wrote it, escapes included.
        endpoint = "odd%22%3Eid"
        status, _, _ = call(self.ingest_port, "GET", f"/{endpoint}/nowhere")
        self.assertEqual(status, 502)
        page = self.open_list(endpoint)
        self.assertEqual(page.evaluate("document.getElementById('endpoint-id').textContent"), endpoint)
        self.wait_until_shown(page, "No client is connected")
        self.assertIn(f"quorvane {endpoint} --host localhost:{self.port} --port 3000",
                      page.evaluate("document.getElementById('client-state').innerText"))
        row = page.wait_for("document.querySelector('#exchanges tbody tr') && "
                            "document.querySelector('#exchanges tbody tr').innerText")
        self.assertIn("/nowhere", row)
        self.assertIn("502", row)
        self.assertIn(f"no client connected for endpoint {endpoint}", row)

        # Its page, and back.
        page.evaluate("document.querySelector('#exchanges tbody tr a').click()")
        page.wait_for("document.body?.dataset.page === 'exchange' && document.getElementById('exchange').hidden === false")
        self.assertIn(f"No response came: no client connected for endpoint {endpoint}",
                      page.evaluate("document.getElementById('response').innerText"))
        self.assertEqual(page.evaluate("document.getElementById('endpoint-link').getAttribute('href')"), f"/{endpoint}")

    # --- the page of one exchange -------------------------------------------------------

    def test_the_permalink_shows_headers_and_bodies_in_full(self):
        json_body = '{"name":"Jörg","tags":["a",{"b":[]}],"n":12345678901234567890}'
        cases = [
            # (what, method, path, content type, body, the request body as shown, response body as shown)
            ("json", "POST", "/json", "application/json", json_body.encode(),
             '{\n  "name": "Jörg",\n  "tags": [\n    "a",\n    {\n      "b": []\n    }\n  ],\n'
             '  "n": 12345678901234567890\n}',
             '{\n  "ok": true,\n  "items": [\n    1,\n    {\n      "deep": null\n    }\n  ],\n'
             '  "big": 12345678901234567890\n}'),
            ("form", "POST", "/form", "application/x-www-form-urlencoded",
             b"name=J%C3%B6rg+Meyer&tag=a%26b&tag=%3Cc%3E&empty=", None, "ok"),
            ("binary", "PUT", "/bin", "application/octet-stream", BINARY, None, None),
            ("large", "POST", "/large", "text/plain", LARGE, None, "ok"),
        ]
        for what, method, path, content_type, body, request_shown, response_shown in cases:
            with self.subTest(what):
                curl("-X", method, "-H", f"Content-Type: {content_type}", "-H", f"X-Case: {what}",
                     "--data-binary", "@-", self.ingest_url(f"/{self.endpoint}{path}?case={what}"), stdin=body)
                number = self.latest(path)["id"]
                page = self.open_exchange(number)
                title = page.evaluate("document.getElementById('exchange-title').innerText")
                self.assertEqual(title, f"#{number} {method} {path}?case={what}")
                headers = page.evaluate("""[...document.querySelectorAll('#request-headers tr')]
                    .map(row => [row.cells[0].innerText, row.cells[1].innerText])""")
                self.assertIn(["X-Case", what], headers)
                self.assertIn(["Content-Type", content_type], headers)
                self.assertIn(["case", what], headers)  # the query, decoded
                request_body = "document.querySelector('#request-body')"
                if request_shown is not None:
                    self.assertEqual(page.evaluate(f"{request_body}.querySelector('pre').textContent"), request_shown)
                if what == "form":
                    fields = page.evaluate(f"""[...{request_body}.querySelectorAll('table tr')]
                        .map(row => [row.cells[0].textContent, row.cells[1].textContent])""")
                    self.assertEqual(fields, [["name", "Jörg Meyer"], ["tag", "a&b"], ["tag", "<c>"], ["empty", ""]])
                if what == "binary":
                    self.assertIn(f"{len(BINARY)} bytes", page.evaluate(f"{request_body}.innerText"))
                    hex_lines = page.evaluate(f"{request_body}.querySelector('pre.hex').textContent").split("\n")
                    self.assertEqual(hex_lines[0], "00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  "
                                                   "|................|")
                    self.assertEqual(hex_lines[16], "00000100  ff fe 20 6e 6f 74 20 55 54 46 2d 38" + " " * 14 +
                                     "|.. not UTF-8|")
                    # curl takes such a body from a file: the page offers it under that name.
                    self.assertEqual(page.evaluate("document.getElementById('curl-body').hidden"), False)
                    self.assertEqual(page.evaluate("document.getElementById('curl-body').getAttribute('download')"),
                                     f"{self.endpoint}-{number}-request.body")
                    # The download is the whole body, as it came.
                    link = page.evaluate("document.querySelector('#request-body a[download]').getAttribute('href')")
                    status, fields, raw = call(self.port, "GET", link)
                    self.assertEqual((status, raw), (200, BINARY))
                    self.assertEqual(fields["Content-Security-Policy"], "sandbox")
                    # Every byte reached the local server and came back: the answer has its
                    # own hex view and download, and the page names the extensions that
                    # carried them.
                    self.assertEqual(self.requests_for("/bin")[-1].body, BINARY)
                    response_body = "document.querySelector('#response')"
                    self.assertEqual(page.evaluate(f"{response_body}.querySelector('pre.hex').textContent")
                                     .split("\n")[16], hex_lines[16])
                    link = page.evaluate(f"{response_body}.querySelector('a[download]').getAttribute('href')")
                    self.assertEqual(call(self.port, "GET", link)[2], BINARY)
                    self.assertIn("Tunnel extensions\nbinary-bodies, field-lists, manual-redirects",
                                  page.evaluate("document.getElementById('summary').innerText"))
                if what == "large":
                    # The page holds the first MiB; the download is all of it.
                    self.assertIn(f"Truncated: {1 << 20} of {len(LARGE)} bytes shown",
                                  page.evaluate(f"{request_body}.innerText"))
                    self.assertEqual(page.evaluate(f"{request_body}.querySelector('pre').textContent.length"), 1 << 20)
                    link = page.evaluate(f"{request_body}.querySelector('.notice a').getAttribute('href')")
                    self.assertEqual(call(self.port, "GET", link)[2], LARGE)
                if response_shown is not None:
                    self.assertEqual(page.evaluate("document.querySelector('#response pre').textContent"), response_shown)
                response_status = page.evaluate("document.querySelector('#response .request-line').innerText")
                self.assertEqual(response_status, "200")

    # --- replay -------------------------------------------------------------------------

    def send_for_replay(self, path):
        curl("-X", "POST", "-H", "Content-Type: text/plain", "-H", "X-Replay: one", "-H", "Cookie: session=caller",
             "--data-binary", "replay body\r\nline two", self.ingest_url(f"/{self.endpoint}{path}?x=1"))
        return self.latest(path)["id"]

    def test_replay_sends_the_same_request_to_the_local_server_again(self):
        number = self.send_for_replay("/replay-me")
        page = self.open_exchange(number)
        page.evaluate("document.getElementById('replay').click()")
        page.wait_for("!!document.getElementById('replay-link')", timeout=30)
        # The replay's answer came from the local server, so it has recorded the request.
        first, second = self.requests_for("/replay-me")[-2:]
        self.assertEqual(second.request_line, first.request_line)
        self.assertEqual(second.headers, first.headers)
        self.assertEqual(second.body, first.body)
        self.assertEqual(first.body, b"replay body\r\nline two")

        # The new exchange names the one it replays, on its page and in the list.
        result = page.evaluate("document.getElementById('replay-result').innerText")
        replay_number = int(page.evaluate("document.getElementById('replay-link').textContent").lstrip("#"))
        self.assertRegex(result, rf"^Replayed as #{replay_number}: 200 in \d+ ms\.$")
        page.evaluate("document.getElementById('replay-link').click()")
        page.wait_for(f"document.title.startsWith('#{replay_number} ') && "
                      "document.getElementById('exchange')?.hidden === false")
        self.assertIn(f"Replay of\n#{number}", page.evaluate("document.getElementById('summary').innerText"))
        listing = self.open_list()
        marker = f"document.querySelector('tr[data-id=\"{replay_number}\"] td.marker')?.innerText"
        self.assertEqual(listing.wait_for(marker), f"replay of #{number}")

    def test_replay_with_changes_sends_the_changed_request(self):
        number = self.send_for_replay("/to-change")
        page = self.open_exchange(number)
        self.replay_with_changes(page, "a new body", """
            document.getElementById('replay-method').value = 'PUT';
            document.getElementById('replay-path').value = '/changed?y=2&z=%3C';
            const headers = document.getElementById('replay-headers');
            headers.value = headers.value.replace('X-Replay: one', 'X-Replay: two') + '\\nX-Extra: 3';""")
        changed = self.requests_for("/changed")
        self.assertEqual(len(changed), 1)
        request = changed[0]
        self.assertEqual(request.request_line, "PUT /changed?y=2&z=%3C HTTP/1.1")
        self.assertEqual(request.values("X-Replay"), ["two"])
        self.assertEqual(request.values("X-Extra"), ["3"])
        self.assertEqual(request.header("Content-Type"), "text/plain")
        self.assertEqual(request.body, b"a new body")

        # A header line without a colon is refused by the page itself, and nothing is sent.
        sent = len(self.local.requests)
        page.evaluate("""(() => {
            document.getElementById('replay-headers').value += '\\nnot a header';
            document.querySelector('#replay-form button[type=submit]').click();
        })()""")
        message = page.wait_for("!document.getElementById('replay-result').hidden && "
                                "document.getElementById('replay-result').innerText.includes('not \"Name: value\"') && "
                                "document.getElementById('replay-result').innerText")
        self.assertIn("not a header", message)
        self.assertEqual(len(self.local.requests), sent)

    def test_copy_as_curl_gives_the_command_that_sends_the_request_again(self):
        number = self.send_for_replay("/copied")
        page = self.open_exchange(number)
        shown = page.evaluate("document.getElementById('curl').textContent")
        self.assertEqual(shown, api(self.port, f"/_relay/api/{self.endpoint}/exchanges/{number}")["curl"])
        # It sends to the ingest URL, as the caller did.
        self.assertTrue(shown.endswith(f" '{self.ingest_url(f'/{self.endpoint}/copied?x=1')}'"), shown)
        # Headless chromium grants no clipboard to a page in the background: the command then
        # stands selected in a text box for the user to copy.
        page.evaluate("document.getElementById('copy-curl').click()")
        page.wait_for("document.getElementById('copy-state').textContent !== ''")
        if not page.evaluate("document.getElementById('curl-fallback').hidden"):
            # A text box holds line ends as LF.
            self.assertEqual(page.evaluate("document.getElementById('curl-fallback').value"), shown.replace("\r\n", "\n"))
            selected = page.evaluate("(box => box.value.substring(box.selectionStart, box.selectionEnd))"
                                     "(document.activeElement)")
            self.assertEqual(selected, shown.replace("\r\n", "\n"))
        # What was copied, run by a shell, sends the same request once more. A body with
        # CR (which a paste or a text box turns into LF) comes from the file the page links.
        before = self.requests_for("/copied")[-1]
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        file_name = page.evaluate("document.getElementById('curl-body').getAttribute('download')")
        self.assertIn(f"--data-binary '@{file_name}'", shown)
        link = page.evaluate("document.getElementById('curl-body').getAttribute('href')")
        with open(os.path.join(folder, file_name), "wb") as f:
            f.write(call(self.port, "GET", link)[2])
        subprocess.run(["sh", "-c", shown + " --noproxy '*' -sS --max-time 30 -o /dev/null"], check=True, timeout=60,
                       cwd=folder)
        again = self.requests_for("/copied")[-1]
        self.assertIsNot(again, before)
        self.assertEqual(again.request_line, before.request_line)
        self.assertEqual(again.body, before.body)
        self.assertEqual(again.values("X-Replay"), ["one"])

    # --- safety -------------------------------------------------------------------------

    def test_markup_in_a_request_or_its_answer_is_shown_as_text_and_never_runs(self):
        # The check itself: unescaped, each payload does run in this browser.
        for payload in PAYLOADS:
            with self.subTest(unescaped=payload):
                control = self.browser.open("data:text/html," + quote(f"<p title=\"{payload}\">x</p>{payload}"))
                self.assertEqual(control.evaluate(INJECTED)["pwned"], "number")

        numbers = []
        for payload in PAYLOADS:
            # The path keeps what a request target may carry as it is; spaces travel encoded.
            path = f"/pwn/{payload.replace(' ', '%20')}"
            status, _, _ = call(self.ingest_port, "PUT", f"/{self.endpoint}{path}?q={quote(payload)}",
                                body=(payload * 2).encode(),
                                headers={"X-Payload": payload, "Content-Type": "text/html"})
            self.assertEqual(status, 200)
            numbers.append(self.latest(path)["id"])
        page = self.open_list()
        for payload in PAYLOADS:
            with self.subTest(listed=payload):
                self.wait_until_shown(page, payload.replace(" ", "%20"))
        self.assertEqual(page.evaluate(INJECTED), {"pwned": "undefined", "images": 0, "scripts": 0})

        for payload, number in zip(PAYLOADS, numbers):
            with self.subTest(permalink=payload):
                page = self.open_exchange(number)
                text = page.evaluate("document.body.innerText")
                self.assertIn(f"X-Payload\t{payload}", text)  # the request's header
                self.assertIn(f"X-Echo\t{payload}", text)     # the answer's header
                self.assertIn(payload * 2, text)               # both bodies
                self.assertEqual(page.evaluate(INJECTED), {"pwned": "undefined", "images": 0, "scripts": 0})

        for path in (f"/{self.endpoint}", f"/_relay/exchange/{self.endpoint}/{numbers[0]}"):
            with self.subTest(headers=path):
                status, headers, _ = call(self.port, "GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Security-Policy"], CSP)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    # --- without a client ---------------------------------------------------------------

    def test_replay_without_a_client_says_so_and_sends_nothing(self):
        endpoint = "browser-gone"
        client = start_tunnel_client(endpoint, self.port, self.local.port)
        try:
            curl("-X", "POST", "--data-binary", "left behind", self.ingest_url(f"/{endpoint}/orphan"))
            number = self.latest("/orphan", endpoint)["id"]
            listing = self.open_list(endpoint)
            self.wait_until_shown(listing, "A client is connected")
        finally:
            stop(client)
        # The list learns of it without a reload.
        self.wait_until_shown(listing, "No client is connected")
        self.assertIn(f"quorvane {endpoint} --host localhost:{self.port} --port 3000",
                      listing.evaluate("document.getElementById('client-state').innerText"))

        page = self.open_exchange(number, endpoint)
        sent = len(self.local.requests)
        page.evaluate("document.getElementById('replay').click()")
        message = page.wait_for("document.getElementById('replay-result').className.includes('error') && "
                                "document.getElementById('replay-result').innerText")
        self.assertIn(f"no client is connected for endpoint {endpoint}; nothing was sent", message)
        self.assertEqual(len(self.local.requests), sent)
        exchanges = api(self.port, f"/_relay/api/{endpoint}/exchanges")["exchanges"]
        self.assertEqual([e["id"] for e in exchanges], [number])

    def test_a_body_stored_in_part_is_replayed_only_with_a_new_body(self):
        # A relay of its own that keeps at most 2 KiB of an endpoint's history.
        relay, port = start_relay("--history-per-endpoint", "2")
        self.addCleanup(stop_relay, relay)
        client = start_tunnel_client("bounded", port, self.local.port)
        self.addCleanup(stop, client)
        curl("--data-binary", "@-", f"http://127.0.0.1:{relay.ingest_port}/bounded/partly", stdin=b"x" * 8000)
        number = api(port, "/_relay/api/bounded/exchanges")["exchanges"][0]["id"]
        page = self.browser.open(f"http://127.0.0.1:{port}/_relay/exchange/bounded/{number}")
        page.wait_for("document.getElementById('exchange').hidden === false")
        self.assertRegex(page.evaluate("document.getElementById('request-body').innerText"),
                         r"The relay stored only \d+ of 8000 bytes")

        sent = len(self.requests_for("/partly"))
        page.evaluate("document.getElementById('replay').click()")
        message = page.wait_for("document.getElementById('replay-result').className.includes('error') && "
                                "document.getElementById('replay-result').innerText")
        self.assertIn("Not replayed: the stored request body is incomplete", message)
        self.assertIn("Replay with changes and give the body to send.", message)
        self.assertEqual(len(self.requests_for("/partly")), sent)

        self.replay_with_changes(page, "the whole body, given anew")
        self.assertEqual(self.requests_for("/partly")[-1].body, b"the whole body, given anew")

    def test_an_exchange_that_is_not_stored_gets_a_clear_message(self):
        page = self.browser.open(self.url(f"/_relay/exchange/{self.endpoint}/999999"))
        text = page.evaluate("document.body.innerText")
        self.assertIn("Not found", text)
        self.assertIn(f"no exchange 999999 for endpoint {self.endpoint}", text)


def demo_answer(request):
    """The local server of the pictures: a small app with a webhook, a sign-up form and a 404."""
    answers = {
        "/hello": (200, b'{"message":"Hello, world!"}', "application/json"),
        "/webhooks/billing": (200, b'{"received":true,"event":"evt_1042"}', "application/json"),
        "/signup": (201, b'{"user":"u_7","welcome":true}', "application/json"),
    }
    status, body, kind = answers.get(request.path, (404, b"not found", "text/plain"))
    return response(status, body, [("Content-Type", kind)])


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class InspectorPicturesTest(unittest.TestCase):
    """The README's pictures (INSPECTOR_SCREENSHOTS=<folder> writes them there): a relay that
    names itself by public addresses, a few typical exchanges and a replay."""
    # An exposed relay serves only ids this long.
    endpoint = "demo-0123456789abcdefghij"

    def test_screenshots_of_the_list_and_an_exchange(self):
        local = LocalHttp(demo_answer)
        self.addCleanup(local.close)
        relay, port = start_relay("--public-url", "https://tunnel.example.test",
                                  "--ingest-public-url", "https://hooks.example.test", "--plain-ids", "yes")
        self.addCleanup(stop_relay, relay)
        client = start_tunnel_client(self.endpoint, port, local.port)
        self.addCleanup(stop, client)
        browser = Browser()
        self.addCleanup(browser.close)
        base = f"http://127.0.0.1:{port}"
        ingest = f"http://127.0.0.1:{relay.ingest_port}/{self.endpoint}"

        curl(f"{ingest}/hello?name=world")
        curl("-H", "Content-Type: application/json", "-H", "X-Signature: t=1765812000,v1=5d41402abc4b2a76",
             "--data-binary", '{"event":"invoice.paid","invoice":{"id":"in_1042","amount":4200,"currency":"eur",'
             '"lines":[{"item":"Pro plan","quantity":1}]}}', f"{ingest}/webhooks/billing")
        curl("--data-urlencode", "email=ada@example.test", "--data-urlencode", "name=Ada Lovelace",
             f"{ingest}/signup")
        curl(f"{ingest}/favicon.ico")
        exchanges = api(port, f"/_relay/api/{self.endpoint}/exchanges")["exchanges"]
        webhook = [e for e in exchanges if e["path"] == "/webhooks/billing"][0]
        status, _, answer = call(port, "POST", f"/_relay/api/{self.endpoint}/exchanges/{webhook['id']}/replay",
                                 body=b"{}", headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200, answer)

        folder = os.environ.get("INSPECTOR_SCREENSHOTS") or tempfile.mkdtemp(prefix="inspector-pictures-")
        try:
            for name, path, height, ready in (
                    ("inspector.png", f"/{self.endpoint}", 600,
                     "document.getElementById('live-state').textContent === 'live' && "
                     "document.querySelectorAll('#exchanges tbody tr').length === 5"),
                    ("inspector-exchange.png", f"/_relay/exchange/{self.endpoint}/{webhook['id']}", 780,
                     "!document.getElementById('exchange').hidden")):
                page = browser.open(base + path)
                page.call("Page.bringToFront")
                page.call("Emulation.setDeviceMetricsOverride",
                          {"width": 1100, "height": height, "deviceScaleFactor": 1, "mobile": False})
                page.wait_for(ready)
                png = page.screenshot(os.path.join(folder, name))
                self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"), png[:16])
        finally:
            if not os.environ.get("INSPECTOR_SCREENSHOTS"):
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
