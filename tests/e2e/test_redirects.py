"""Redirects from the local server, followed by the real binary: the method and body on each
kind of redirect, relative Locations, the limit of 10, Locations that are no redirect, the
credentials a redirect to another port leaves behind, redirects off the local server's own host
passed on rather than followed, and https targets verified against a throw-away CA trusted
through SSL_CERT_FILE."""
import tempfile
import unittest
from urllib.parse import parse_qs, urlsplit

from e2e.test_forwarder import ForwardTestCase, default_fields
from peers.certs import make_certificates, server_context
from peers.local_http import redirect, response

# Every answer closes its connection, so that a request a case gets wrong can't spill over
# into the next case on a reused connection.
CLOSING = [("Connection", "close")]


def final(request):
    """The end of every chain: 200 with the request line as its body."""
    if request.method == "HEAD":
        return response(200, b"", CLOSING + [("Content-Length", "0")], length=False)
    return response(200, f"{request.method} {request.target}".encode(), CLOSING)


class RedirectTest(ForwardTestCase):
    def test_method_and_body_per_redirect_status(self):
        def handler(request):
            if request.path.startswith("/from/"):
                return redirect(int(request.path[len("/from/"):]), "/to", CLOSING)
            return final(request)

        server = self.local_server(handler)
        tunnel = self.tunnel(server.port)
        # status, method, body sent, method and body the target gets
        cases = [
            (303, "POST", "data", "GET", None),
            (301, "POST", "data", "GET", None),
            (302, "POST", "data", "GET", None),
            (302, "DELETE", "x", "GET", None),
            (303, "PUT", "", "GET", None),
            (307, "POST", "data", "POST", "data"),
            (308, "PUT", "data", "PUT", "data"),
            (307, "PATCH", "", "PATCH", ""),
            (307, "GET", None, "GET", None),
            (301, "HEAD", None, "HEAD", None),
            (303, "HEAD", None, "HEAD", None),
            (308, "HEAD", None, "HEAD", None),
        ]
        for number, (status, method, body, to_method, to_body) in enumerate(cases):
            with self.subTest(status=status, method=method, body=body):
                answer = tunnel.exchange(f"m{number}", method=method, path=f"/from/{status}",
                                         body=body, headers={"Content-Type": "text/plain"})
                self.assertEqual(answer["status"], 200, answer)
                self.assertEqual(answer["body"], "" if to_method == "HEAD" else f"{to_method} /to")
                first, second = server.wait_requests(2 * number + 2)[-2:]
                self.assertEqual(first.request_line, f"{method} /from/{status} HTTP/1.1")
                self.assertEqual(second.request_line, f"{to_method} /to HTTP/1.1")
                self.assertEqual(second.header("Content-Length"),
                                 None if to_body is None and to_method not in ("POST", "PUT", "PATCH")
                                 else str(len(to_body or "")))
                self.assertEqual(second.body, (to_body or "").encode())
                self.assertEqual(second.header("Host"), f"localhost:{server.port}")
                tunnel.wait_console(f"  {method} /from/{status} → 200\n")

    def test_relative_locations(self):
        locations = ["../x", "x", "/abs", "?q", "./y/../z", "", "//localhost:{port}/other",
                     "http://localhost:{port}/full?z=1", "x y/\u00c3\u00bc", "../../../../up", "/p?a=1&b=%41"]

        def handler(request):
            query = parse_qs(urlsplit(request.target).query)
            if request.path == "/a/b/c" and "case" in query:
                location = locations[int(query["case"][0])].format(port=server.port)
                return redirect(302, location, CLOSING)
            return final(request)

        server = self.local_server(handler)
        tunnel = self.tunnel(server.port)
        expected = ["/a/x", "/a/b/x", "/abs", "/a/b/c?q", "/a/b/z", None, "/other", "/full?z=1",
                    "/a/b/x%20y/%C3%BC", "/up", "/p?a=1&b=%41"]
        for number, target in enumerate(expected):
            with self.subTest(location=locations[number]):
                answer = tunnel.exchange(f"l{number}", path="/a/b/c", query={"case": str(number)})
                if target is None:
                    # An empty Location is no redirect: the 302 is the answer.
                    self.assertEqual(answer["status"], 302)
                else:
                    self.assertEqual((answer["status"], answer["body"]), (200, f"GET {target}"))

    def test_ten_redirects_are_followed_and_the_eleventh_is_not(self):
        def handler(request):
            hops = int(request.path.split("/")[-1])
            return redirect(302, f"/hop/{hops - 1}", CLOSING) if hops else final(request)

        server = self.local_server(handler)
        tunnel = self.tunnel(server.port)
        answer = tunnel.exchange("ten", path="/hop/10")
        self.assertEqual((answer["status"], answer["body"]), (200, "GET /hop/0"))
        self.assertEqual(len(server.wait_requests(11)), 11)
        tunnel.wait_console("  GET /hop/10 → 200\n")

        reply = tunnel.exchange("eleven", path="/hop/11")
        error = self.assert_error_reply(tunnel, reply, "eleven")
        self.assertTrue(error.endswith("stopped after 10 redirects"), error)
        self.assertEqual([r.path for r in server.requests[11:]], [f"/hop/{n}" for n in range(11, 0, -1)])
        tunnel.assert_console("  GET /hop/10 → 200\n")

    def test_answers_that_are_not_followed(self):
        answers = {
            "/no-location": response(302, b"nowhere to go", CLOSING),
            "/empty-location": response(301, b"empty", CLOSING + [("Location", "")]),
            "/multiple-choices": response(300, b"choose", CLOSING + [("Location", "/to")]),
            "/not-modified": response(304, b"", CLOSING + [("Location", "/to")], length=False),
        }
        server = self.local_server(lambda request: answers.get(request.path) or final(request))
        tunnel = self.tunnel(server.port)
        console = ""
        for number, (path, status, body) in enumerate([("/no-location", 302, "nowhere to go"),
                                                       ("/empty-location", 301, "empty"),
                                                       ("/multiple-choices", 300, "choose"),
                                                       ("/not-modified", 304, "")]):
            console += f"  GET {path} → {status}\n"
            with self.subTest(path=path):
                answer = tunnel.exchange(f"n{number}", path=path)
                self.assertEqual((answer["status"], answer["body"]), (status, body))
        tunnel.assert_console(console)
        self.assertEqual([r.path for r in server.requests], list(answers))

    def test_credentials_stay_with_their_host(self):
        credentials = {"Authorization": "Bearer s3cret", "Cookie": "session=abc",
                       "WWW-Authenticate": "Basic realm=x"}
        other = self.local_server(lambda request: (
            redirect(307, f"http://localhost:{server.port}/back", CLOSING) if request.path == "/b"
            else final(request)))

        def handler(request):
            if request.path == "/cross":
                return redirect(302, f"http://127.0.0.1:{other.port}/b", CLOSING)
            if request.path == "/same":
                return redirect(302, "/same-2", CLOSING)
            if request.path == "/same-2":
                return redirect(308, f"http://LOCALHOST:{server.port}/same-3", CLOSING)
            return final(request)

        server = self.local_server(handler)
        tunnel = self.tunnel(server.port)
        headers = dict(credentials, **{"X-Keep": "kept"})
        sent = [("Authorization", "Bearer s3cret"), ("Cookie", "session=abc"),
                ("Www-Authenticate", "Basic realm=x"), ("X-Keep", "kept")]

        answer = tunnel.exchange("same", path="/same", headers=headers)
        self.assertEqual((answer["status"], answer["body"]), (200, "GET /same-3"))
        for request in server.wait_requests(3):
            with self.subTest(target=request.target):
                self.assert_fields(request, default_fields(server.port) + sent)

        answer = tunnel.exchange("cross", path="/cross", headers=headers)
        self.assertEqual((answer["status"], answer["body"]), (200, "GET /back"))
        start, back = server.wait_requests(5)[3:]
        [away] = other.wait_requests(1)
        self.assert_fields(start, default_fields(server.port) + sent)
        self.assertEqual(away.request_line, "GET /b HTTP/1.1")
        self.assert_fields(away, [("Host", f"127.0.0.1:{other.port}")] + default_fields(other.port)[1:]
                           + [("X-Keep", "kept")])
        # Once dropped, they stay dropped for the rest of the chain, back home included.
        self.assertEqual(back.request_line, "GET /back HTTP/1.1")
        self.assert_fields(back, default_fields(server.port) + [("X-Keep", "kept")])

    def test_redirects_off_the_own_host_are_passed_on(self):
        """Only localhost, 127.0.0.1 and ::1 are followed: any other host, 127.0.0.2 among
        them, would be reached from the developer's machine on behalf of any caller. The
        redirect is the reply instead, for the caller to follow from its own network."""
        other = self.local_server(final, host="127.0.0.2")
        six = self.local_server(final, host="::1")
        answers = {}
        server = self.local_server(lambda request: answers.get(request.path) or final(request))
        locations = {
            "127.0.0.2": f"http://127.0.0.2:{other.port}/taken",
            "https 127.0.0.2": f"https://127.0.0.2:{other.port}/taken",
            "name": "http://quorvane-redirect.invalid/taken",
            "127.0.0.1": f"http://127.0.0.1:{server.port}/own",
            "::1": f"http://[::1]:{six.port}/own",
            "localhost": f"http://localhost:{server.port}/own",
        }
        tunnel = self.tunnel(server.port)
        secrets = {"Proxy-Authorization": "Basic c2VjcmV0", "X-Api-Key": "k3y", "Authorization": "Bearer t"}
        # (status, method, target name, followed)
        cases = [(status, "POST", "127.0.0.2", False) for status in (301, 302, 303, 307, 308)] + [
            (307, "POST", "https 127.0.0.2", False),
            (302, "GET", "name", False),
            (302, "GET", "127.0.0.1", True),
            (307, "POST", "::1", True),
            (308, "PUT", "localhost", True),
        ]
        for number, (status, method, name, followed) in enumerate(cases):
            with self.subTest(status=status, target=name):
                path = f"/r{number}"
                answers[path] = redirect(status, locations[name], CLOSING)
                body = "b" * (1 << 20) if method != "GET" else None
                answer = tunnel.exchange(f"x{number}", method=method, path=path, body=body, headers=secrets)
                if followed:
                    to_method = "GET" if status in (301, 302, 303) else method
                    self.assertEqual((answer["status"], answer["body"]), (200, f"{to_method} /own"))
                else:
                    self.assertEqual((answer["status"], answer["headers"].get("Location"), answer["body"]),
                                     (status, locations[name], ""))
        self.assertEqual(other.requests, [])
        [own] = six.wait_requests(1)
        self.assertEqual(own.body, b"b" * (1 << 20))

    def test_redirect_to_https(self):
        with tempfile.TemporaryDirectory() as directory:
            pki = make_certificates(directory, ip_addresses=["127.0.0.1"])
            trusted = self.local_server(final, ssl_context=server_context(pki.cert_file, pki.key_file))
            untrusted = self.local_server(final, ssl_context=server_context(pki.untrusted_cert_file,
                                                                            pki.untrusted_key_file))
            answers = {"/to-trusted": redirect(302, f"https://127.0.0.1:{trusted.port}/secure?x=1", CLOSING),
                       "/to-untrusted": redirect(302, f"https://127.0.0.1:{untrusted.port}/secure", CLOSING)}
            server = self.local_server(lambda request: answers[request.path])
            tunnel = self.tunnel(server.port, env={"SSL_CERT_FILE": pki.ca_file})

            answer = tunnel.exchange("tls-ok", path="/to-trusted")
            self.assertEqual((answer["status"], answer["body"]), (200, "GET /secure?x=1"))
            [secure] = trusted.wait_requests(1)
            self.assertEqual(secure.header("Host"), f"127.0.0.1:{trusted.port}")

            reply = tunnel.exchange("tls-bad", path="/to-untrusted")
            self.assert_error_reply(tunnel, reply, "tls-bad")
            self.assertEqual(untrusted.requests, [])
            tunnel.assert_console("  GET /to-trusted → 200\n")


if __name__ == "__main__":
    unittest.main()
