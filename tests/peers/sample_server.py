"""The quickstart's sample local server: answers every request with a friendly JSON echo.

    python3 tests/peers/sample_server.py [--port 3000]

GET /hello?name=world answers {"message": "Hello, world!", ...}; every other request
gets its method, path, query, headers and body echoed back. Binds to 127.0.0.1 only.
"""
import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class SampleHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quickstart-sample/1.0"

    def _answer(self):
        url = urlsplit(self.path)
        query = {name: values[0] for name, values in parse_qs(url.query, keep_blank_values=True).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        if url.path.rstrip("/") == "/hello":
            message = f"Hello, {query.get('name') or 'stranger'}!"
        else:
            message = f"Your local server got {self.command} {url.path}"
        answer = {
            "message": message,
            "method": self.command,
            "path": url.path,
            "query": query,
            "headers": dict(self.headers.items()),
            "body": body,
        }
        data = (json.dumps(answer, indent=2) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _answer

    def log_message(self, format, *args):
        sys.stderr.write("sample server: %s %s\n" % (self.command, self.path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=3000)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), SampleHandler)
    print(f"sample server listening on http://127.0.0.1:{args.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
