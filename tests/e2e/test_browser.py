"""The relay's inspect page in a real browser: headless Debian chromium loads the page the
real relay serves for an endpoint whose real client forwards to a local server.

chromium is a test dependency (scripts/install-deps.sh); without it these tests fail.
"""
import json
import os
import tempfile
import unittest
from urllib.parse import quote

from peers.browser import Browser
from e2e.harness import CLIENT_BIN, RELAY_BIN
from e2e.test_relay import LocalServer, call, start_relay, start_tunnel_client, stop, stop_relay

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


@unittest.skipUnless(RELAY_BIN and CLIENT_BIN, "needs QUORVANE_RELAY_BIN and QUORVANE_BIN")
class InspectPageInBrowserTest(unittest.TestCase):
    endpoint = "browser"

    @classmethod
    def setUpClass(cls):
        cls.port = start_endpoint(cls, cls.endpoint)
        cls.browser = Browser()
        cls.addClassCleanup(cls.browser.close)

    def inspect(self):
        page = self.browser.open(f"http://127.0.0.1:{self.port}/{self.endpoint}")
        page.wait_for("[...document.images].every(image => image.complete)")
        return page

    def wait_until_shown(self, page, *texts):
        """Waits until the page shows one of `texts` as visible text (a page that fills
        itself in after load gets the time it needs)."""
        page.wait_for(f"{json.dumps(texts)}.some(text => document.body.innerText.includes(text))")

    def test_lists_a_request_sent_through_the_tunnel(self):
        status, _, body = call(self.port, "POST", f"/{self.endpoint}/hello/browser?from=test", body=b"hi")
        self.assertEqual((status, json.loads(body)["body"]), (200, "hi"))
        page = self.inspect()
        self.assertIn("browser", page.evaluate("document.title"))
        self.wait_until_shown(page, "/hello/browser?from=test")
        self.wait_until_shown(page, "POST")

    def test_markup_in_a_request_is_shown_as_text_and_never_runs(self):
        # The check itself: unescaped, each payload does run in this browser.
        for payload in PAYLOADS:
            with self.subTest(unescaped=payload):
                control = self.browser.open("data:text/html," + quote(f"<p title=\"{payload}\">x</p>{payload}"))
                self.assertEqual(control.evaluate(INJECTED)["pwned"], "number")

        for payload in PAYLOADS:
            # The path keeps what a request target may carry as it is; spaces travel encoded.
            target = f"/{self.endpoint}/{payload.replace(' ', '%20')}?q={quote(payload)}"
            status, _, _ = call(self.port, "PUT", target, body=(payload * 2).encode(),
                                headers={"X-Payload": payload, "Content-Type": "text/html"})
            self.assertEqual(status, 200)
        page = self.inspect()
        for payload in PAYLOADS:
            with self.subTest(shown=payload):
                self.wait_until_shown(page, payload, payload.replace(" ", "%20"))
        self.assertEqual(page.evaluate(INJECTED), {"pwned": "undefined", "images": 0, "scripts": 0})

    def test_screenshot_is_a_png(self):
        page = self.inspect()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "inspect.png")
            png = page.screenshot(path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), png)
        self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"), png[:16])


def start_endpoint(test_class, endpoint_id):
    """A local server, a relay and a client connected as `endpoint_id`, ended when the class
    is done; returns the relay's port."""
    local = LocalServer()
    test_class.addClassCleanup(local.close)
    relay, port = start_relay()
    test_class.addClassCleanup(stop_relay, relay)
    client = start_tunnel_client(endpoint_id, port, local.port)
    test_class.addClassCleanup(stop, client)
    return port


if __name__ == "__main__":
    unittest.main()
