"""A local web server for load tests: one asyncio loop on a thread of its own serves every
connection, so thousands of connections at once cost no thread each.

    def handler(request):
        return Answer(200, b"hello " + request.header("x-marker").encode(), delay=1.0)

    with FastHttp(handler) as server:          # 127.0.0.1, a free port
        ...
        server.requests                        # how many requests arrived

Connections are kept alive. Request bodies are read by Content-Length (the client under
test never sends a chunked one); each answer carries a Content-Length.
"""
import asyncio
import resource
import threading
from dataclasses import dataclass, field

# No test waits longer than this on anything; a hung run ends instead of blocking CI.
LONGEST_WAIT = 90.0


def raise_descriptor_limit(wanted=16384):
    """Raises the soft limit on open files toward `wanted` (within the hard limit), for
    this process and the children it starts: thousands of connections at once need more
    than some shells allow."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


@dataclass
class Request:
    method: str
    target: str
    headers: dict            # lower-case name -> value; the last one wins
    body: bytes

    @property
    def path(self):
        return self.target.split("?")[0]

    def header(self, name):
        return self.headers.get(name.lower())


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)   # [(name, value)]
    delay: float = 0.0                             # seconds to wait before answering

    def encode(self):
        lines = [f"HTTP/1.1 {self.status} Reason"] + [f"{n}: {v}" for n, v in self.headers]
        lines.append(f"Content-Length: {len(self.body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + self.body


class FastHttp:
    def __init__(self, handler, host="127.0.0.1", backlog=4096):
        self.handler = handler
        self.requests = 0
        self.connections = 0
        self.errors = []          # exceptions raised by the handler, for the test to report
        self._writers = set()
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(host, backlog, ready), daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("the local server did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._loop.is_closed() or not self._thread.is_alive():
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def _run(self, host, backlog, ready):
        asyncio.set_event_loop(self._loop)
        server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, host, 0, backlog=backlog, reuse_address=True))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        try:
            self._loop.run_forever()
        finally:
            server.close()
            for writer in list(self._writers):
                writer.transport.abort()
            tasks = asyncio.all_tasks(self._loop)
            for task in tasks:
                task.cancel()
            self._loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
            self._loop.close()

    async def _serve(self, reader, writer):
        self.connections += 1
        self._writers.add(writer)
        try:
            while True:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), LONGEST_WAIT)
                lines = head[:-4].decode("latin-1").split("\r\n")
                method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip(" \t")
                length = int(headers.get("content-length") or 0)
                body = await reader.readexactly(length) if length else b""
                self.requests += 1
                try:
                    answer = self.handler(Request(method, target, headers, body))
                except Exception as error:  # reported by the test, not lost in the loop
                    self.errors.append(error)
                    answer = Answer(500, repr(error).encode())
                if answer.delay:
                    await asyncio.sleep(answer.delay)
                writer.write(answer.encode())
                await writer.drain()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ConnectionError):
            pass
        except asyncio.CancelledError:
            pass   # the server is closing; ending quietly keeps asyncio from logging it
        finally:
            self._writers.discard(writer)
            writer.transport.abort()
