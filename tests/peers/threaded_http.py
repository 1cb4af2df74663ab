"""A small local HTTP server on loopback for end-to-end tests, served from a background thread."""
import threading
from http.server import ThreadingHTTPServer


class ThreadedHttpServer:
    def __init__(self, handler, host="127.0.0.1"):
        self.server = ThreadingHTTPServer((host, 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
