#!/usr/bin/env python3
"""Soak run: the real client and the development relay under a long, mixed load.

Starts, on loopback only, quorvane-relay, a local echo server (this script again, with
--serve, in a child process) and the client `quorvane soak --host localhost:RELAY --port
LOCAL`. Then it sends --requests requests through the relay at --in-flight at once, one
per keep-alive connection, with bodies from 0 B to 1 MiB and a few answers delayed, and
checks every answer end to end: status 200, the very body that was sent (SHA-256), the
request's own path and method, and each request answered once. It prints the mix, the
throughput, the latency, the client's memory and the lost, duplicated and corrupted
counts, stops everything it started, and exits 0 only when nothing was lost, duplicated
or corrupted and the client's resident memory at the end is at most 10% above its figure
after the first 10,000 requests. --seconds bounds the whole run.
"""
import argparse
import array
import asyncio
import collections
import hashlib
import json
import math
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ENDPOINT = "soak"
CHECKPOINT = 10_000              # requests answered before the first memory figure
MEMORY_TOLERANCE = 0.10          # growth of the client's RSS allowed from there to the end
MEMORY_STRIDE = 50_000           # further memory figures, to show a trend
REQUEST_TIMEOUT = 90.0           # past the relay's 60 s reply limit, so its 504 comes first
START_TIMEOUT = 15.0
STOP_GRACE = 10.0
STREAM_LIMIT = 1 << 20
PROGRESS_EVERY = 10.0
QUIET_BEFORE_MEMORY = 1.0  # seconds without requests before each memory reading
# Body sizes: (name, share, smallest, largest, log-uniform). The log-uniform draws run a
# little past the top of their band and are clipped, so the largest size itself is sent too.
SIZE_BANDS = (("0-1 KiB", 0.70, 0, 1 << 10, False),
              ("1-64 KiB", 0.25, (1 << 10) + 1, 64 << 10, True),
              ("64 KiB-1 MiB", 0.05, (64 << 10) + 1, 1 << 20, True))
EMPTY_SHARE = 0.10               # of the smallest band: a GET without a body
SLOW_SHARE = 0.02
SLOW_MS = (100, 500)
PUT_SHARE = 0.10
# Random bytes mapped onto printable ASCII (space to tilde), quotes and backslashes
# included: the JSON coding in the tunnel has escapes to write, and carries the text as is.
PRINTABLE = bytes(0x20 + byte % 95 for byte in range(256))
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "REQUEST_METHOD")


class SoakError(Exception):
    """A run that could not start or finish: the message says why."""


# ---------------------------------------------------------------- the requests

def plan(seed, index):
    """What request `index` is: its own generator (which then draws the body), size band,
    method, body size and answer delay in milliseconds (0 for an immediate answer)."""
    rng = random.Random(seed * 1_000_003 + index)
    draw = rng.random()
    band = 0
    while band < len(SIZE_BANDS) - 1 and draw >= SIZE_BANDS[band][1]:
        draw -= SIZE_BANDS[band][1]
        band += 1
    _, _, smallest, largest, logarithmic = SIZE_BANDS[band]
    if logarithmic:
        size = min(largest, int(math.exp(rng.uniform(math.log(smallest), math.log(largest * 1.05)))))
    elif rng.random() < EMPTY_SHARE:
        size = 0
    else:
        size = rng.randint(smallest, largest)
    delay = rng.randint(*SLOW_MS) if rng.random() < SLOW_SHARE else 0
    method = "GET" if size == 0 else ("PUT" if rng.random() < PUT_SHARE else "POST")
    return rng, band, method, size, delay


def request_target(index, delay):
    return f"/slow/{index}?ms={delay}" if delay else f"/echo/{index}"


def index_in(path):
    """The request number in an /echo/N or /slow/N path, or None."""
    for prefix in ("/echo/", "/slow/"):
        if path.startswith(prefix) and path[len(prefix):].isdigit():
            return int(path[len(prefix):])
    return None


def size_text(size):
    if size >= 1 << 20 and size % (1 << 20) == 0:
        return f"{size >> 20} MiB"
    if size >= 1 << 10 and size % (1 << 10) == 0:
        return f"{size >> 10} KiB"
    return f"{size} B"


def describe_mix(seed, requests):
    """The lines that say what will be sent, from the same plans the senders use."""
    bands = [0] * len(SIZE_BANDS)
    band_bytes = [0] * len(SIZE_BANDS)
    methods = collections.Counter()
    slow = empty = largest_count = 0
    for index in range(requests):
        _, band, method, size, delay = plan(seed, index)
        bands[band] += 1
        band_bytes[band] += size
        methods[method] += 1
        slow += delay > 0
        empty += size == 0
        largest_count += size == SIZE_BANDS[-1][3]
    total = sum(band_bytes)
    lines = [f"mix (drawn per request; 0-1 KiB uniform with {EMPTY_SHARE:.0%} empty, the others log-uniform):"]
    for band, (name, share, _, _, _) in enumerate(SIZE_BANDS):
        lines.append(f"  {name:>14}  {share:4.0%} target  {bands[band]:>9,} requests"
                     f"  {band_bytes[band] / (1 << 20):9,.1f} MiB")
    lines.append(f"  {'total':>14}              {requests:>9,} requests  {total / (1 << 20):9,.1f} MiB each way"
                 f" ({empty:,} empty, {largest_count:,} of exactly {size_text(SIZE_BANDS[-1][3])})")
    lines.append(f"  delayed answers: {slow:,} ({slow / max(1, requests):.1%}), {SLOW_MS[0]}-{SLOW_MS[1]} ms each;"
                 f" methods: " + ", ".join(f"{name} {count:,}" for name, count in sorted(methods.items())))
    return lines


# ---------------------------------------------------------------- HTTP/1.1 on streams

def parse_head(head):
    """The first line and the fields (names lower-cased, first value kept) of a head."""
    lines = head[:-4].decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), value.strip())
    return lines[0], fields


async def read_body(reader, fields, until_eof):
    if "chunked" in fields.get("transfer-encoding", "").lower():
        parts = []
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while await reader.readuntil(b"\r\n") != b"\r\n":
                    pass  # trailer fields
                return b"".join(parts)
            parts.append(await reader.readexactly(size))
            await reader.readexactly(2)
    if "content-length" in fields:
        return await reader.readexactly(int(fields["content-length"]))
    return await reader.read() if until_eof else b""


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 16384 if hard == resource.RLIM_INFINITY else min(16384, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


# ---------------------------------------------------------------- the local server

class ArrivalLog:
    """How often each request reached the local server: twice means the client sent it twice."""

    def __init__(self, requests):
        self.counts = bytearray(requests)
        self.arrivals = self.repeated = self.unexpected = self.errors = self.connections = 0
        self.examples = []

    def record(self, index, target):
        self.arrivals += 1
        if not 0 <= index < len(self.counts):
            self.unexpected += 1
            self.example(f"unexpected request {target}")
        elif self.counts[index]:
            self.repeated += 1
            self.example(f"request {target} arrived again")
        else:
            self.counts[index] = 1

    def example(self, text):
        if len(self.examples) < 10:
            self.examples.append(text)

    def summary(self):
        return {"arrivals": self.arrivals, "repeated": self.repeated, "unexpected": self.unexpected,
                "errors": self.errors, "connections": self.connections, "examples": self.examples}


async def local_answer(method, target, body, log):
    path, _, query = target.partition("?")
    if path == "/__ready":
        return 200, [("Content-Type", "text/plain")], b"ready"
    if path == "/__stats":
        return 200, [("Content-Type", "application/json")], json.dumps(log.summary()).encode()
    index = index_in(path)
    if index is None:
        log.example(f"unknown path {target}")
        return 404, [("Content-Type", "text/plain")], b"no such path"
    log.record(index, target)
    if path.startswith("/slow/"):
        delay = int(dict(urllib.parse.parse_qsl(query)).get("ms", "0"))
        await asyncio.sleep(delay / 1000)
    fields = [("Content-Type", "text/plain"), ("X-Body-Sha256", hashlib.sha256(body).hexdigest()),
              ("X-Echo-Target", target), ("X-Echo-Method", method)]
    return 200, fields, body


async def serve_connection(reader, writer, log):
    log.connections += 1
    try:
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except asyncio.IncompleteReadError:
                return  # the client closed an idle connection
            first_line, fields = parse_head(head)
            method, target, _ = first_line.split(" ", 2)
            body = await read_body(reader, fields, until_eof=False)
            status, answer_fields, answer = await local_answer(method, target, body, log)
            lines = [f"HTTP/1.1 {status} {'OK' if status == 200 else 'Not Found'}"]
            lines += [f"{name}: {value}" for name, value in answer_fields]
            lines.append(f"Content-Length: {len(answer)}")
            writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
            writer.write(answer)
            await writer.drain()
            if fields.get("connection", "").lower() == "close":
                return
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError) as error:
        log.errors += 1
        log.example(f"connection error: {error!r}")
    finally:
        writer.close()


async def serve(requests):
    raise_descriptor_limit()
    log = ArrivalLog(requests)
    server = await asyncio.start_server(lambda r, w: serve_connection(r, w, log), "127.0.0.1", 0,
                                        limit=STREAM_LIMIT, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


# ---------------------------------------------------------------- the load

class Tally:
    """Every sent request ends as exactly one of: correct, lost, corrupted, duplicated."""

    def __init__(self, requests, seed):
        self.seed = seed
        self.answers = bytearray(requests)   # answers seen per request, by the path they echo
        self.correct = self.corrupted = self.duplicated = self.lost = 0
        self.lost_reasons = collections.Counter()
        self.failures = []
        self.latencies = array.array("d")
        self.prompt_latencies = array.array("d")   # requests answered without a delay
        self.bytes_sent = self.bytes_received = 0

    @property
    def finished(self):
        return self.correct + self.corrupted + self.duplicated + self.lost

    def failure(self, kind, index, text):
        if len(self.failures) < 20:
            self.failures.append(f"{kind}: request {index}: {text}")

    def lose(self, index, reason, text):
        self.lost += 1
        self.lost_reasons[reason] += 1
        self.failure("lost", index, text)

    def check(self, sent, status, fields, answer, latency):
        index, method, target, digest, size, delay = sent
        if status >= 500:
            self.lose(index, f"status {status}", f"status {status}: {answer[:200]!r}")
            return
        answered = index_in(fields.get("x-echo-target", "").partition("?")[0])
        if answered is not None and answered < len(self.answers):
            if self.answers[answered]:
                self.duplicated += 1
                self.failure("duplicated", index, f"got a second answer for request {answered}")
                return
            self.answers[answered] = 1
        received = hashlib.sha256(answer).hexdigest()
        problem = None
        if status != 200:
            problem = f"status {status}: {answer[:200]!r}"
        elif fields.get("x-echo-target") != target:
            problem = f"answer for {fields.get('x-echo-target')!r} instead of {target!r}"
        elif fields.get("x-echo-method") != method:
            problem = f"local server saw method {fields.get('x-echo-method')!r}, sent {method}"
        elif fields.get("x-body-sha256") != digest:
            problem = f"local server received a different body ({size} B sent)"
        elif received != digest:
            problem = f"answer body differs: {len(answer)} B received, {size} B sent{first_difference(answer, self.seed, index)}"
        if problem:
            self.corrupted += 1
            self.failure("corrupted", index, problem)
            return
        self.correct += 1
        self.bytes_sent += size
        self.bytes_received += len(answer)
        self.latencies.append(latency)
        if not delay:
            self.prompt_latencies.append(latency)


def first_difference(answer, seed, index):
    rng, _, _, size, _ = plan(seed, index)
    body = rng.randbytes(size).translate(PRINTABLE)
    for offset, (a, b) in enumerate(zip(answer, body)):
        if a != b:
            return f", first difference at byte {offset} ({bytes([a])!r} for {bytes([b])!r})"
    return ""


def request_head(method, target, size, ingest_port):
    lines = [f"{method} /{ENDPOINT}{target} HTTP/1.1", f"Host: 127.0.0.1:{ingest_port}"]
    if method != "GET":
        lines += ["Content-Type: text/plain", f"Content-Length: {size}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


async def exchange(connection, head, body):
    reader, writer = connection
    writer.write(head)
    if body:
        writer.write(body)
    await writer.drain()
    status_line, fields = parse_head(await reader.readuntil(b"\r\n\r\n"))
    status = int(status_line.split(" ", 2)[1])
    answer = await read_body(reader, fields, until_eof=True)
    framed = "content-length" in fields or "chunked" in fields.get("transfer-encoding", "").lower()
    return status, fields, answer, framed and fields.get("connection", "").lower() != "close"


def close(connection):
    if connection is not None:
        connection[1].close()


async def send_requests(slots, slot, indices, settings, tally, deadline):
    """One keep-alive connection's share: the next request from `indices` each time."""
    for index in indices:
        if time.monotonic() >= deadline:
            return  # the rest count as not sent
        rng, _, method, size, delay = plan(settings.seed, index)
        body = rng.randbytes(size).translate(PRINTABLE)
        target = request_target(index, delay)
        sent = (index, method, target, hashlib.sha256(body).hexdigest(), size, delay)
        head = request_head(method, target, size, settings.ingest_port)
        started = time.perf_counter()
        try:
            limit = max(0.1, min(REQUEST_TIMEOUT, deadline - time.monotonic()))
            if slots[slot] is None:
                slots[slot] = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", settings.ingest_port, limit=STREAM_LIMIT), limit)
            status, fields, answer, reusable = await asyncio.wait_for(exchange(slots[slot], head, body), limit)
        except (OSError, EOFError, asyncio.LimitOverrunError, ValueError, IndexError) as error:
            close(slots[slot])
            slots[slot] = None
            if not isinstance(error, TimeoutError):
                reason = "connection error"
            elif time.monotonic() >= deadline:
                reason = "cut off by the time limit"
            else:
                reason = "no answer in time"
            tally.lose(index, reason, f"{reason}: {error!r}")
            continue
        latency = time.perf_counter() - started
        if not reusable:
            close(slots[slot])
            slots[slot] = None
        tally.check(sent, status, fields, answer, latency)


def phases(requests):
    """Stretches of requests after each of which the load pauses until nothing is in flight,
    for a memory figure: the first CHECKPOINT requests, then up to every MEMORY_STRIDE."""
    bounds = [min(CHECKPOINT, requests)]
    while bounds[-1] < requests:
        bounds.append(min(requests, (bounds[-1] // MEMORY_STRIDE + 1) * MEMORY_STRIDE))
    return list(zip([0] + bounds[:-1], bounds))


async def run_phase(slots, indices, settings, tally, deadline):
    shared = iter(indices)   # the senders take turns drawing from one sequence
    senders = [asyncio.create_task(send_requests(slots, slot, shared, settings, tally, deadline))
               for slot in range(len(slots))]
    try:
        # Each request has its own limit within the deadline; this only backs them up.
        await asyncio.wait(senders, timeout=max(0.1, deadline - time.monotonic()) + 5)
    finally:
        for sender in senders:
            sender.cancel()
        await asyncio.gather(*senders, return_exceptions=True)


async def simple_get(port, target, timeout=5.0):
    """One GET on a new connection: (status, body)."""
    async def get():
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=STREAM_LIMIT)
        try:
            writer.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            await writer.drain()
            status_line, fields = parse_head(await reader.readuntil(b"\r\n\r\n"))
            return int(status_line.split(" ", 2)[1]), await read_body(reader, fields, until_eof=True)
        finally:
            writer.close()
    return await asyncio.wait_for(get(), timeout)


async def wait_for_tunnel(ingest_port, client, deadline):
    """Until a request through the relay reaches the local server, or the client gives up."""
    last = "no answer"
    while time.monotonic() < deadline:
        if client.poll() is not None:
            raise SoakError(f"the client exited with status {client.returncode} before the tunnel was up")
        try:
            status, body = await simple_get(ingest_port, f"/{ENDPOINT}/__ready")
            if status == 200 and body == b"ready":
                return
            last = f"status {status}: {body[:120]!r}"
        except (OSError, EOFError, ValueError) as error:
            last = repr(error)
        await asyncio.sleep(0.1)
    raise SoakError(f"the tunnel did not come up within {START_TIMEOUT:.0f} s ({last})")


def proc_field(pid, name):
    """A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def cpu_seconds(pid):
    """utime + stime of a process from /proc/<pid>/stat."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def report_progress(tally, settings, client_pid, started):
    previous_time, previous_count = started, 0
    while True:
        await asyncio.sleep(PROGRESS_EVERY)
        now, count = time.monotonic(), tally.finished
        rss = proc_field(client_pid, "VmRSS") or 0
        print(f"soak: {now - started:6.0f} s  {count:>9,}/{settings.requests:,} answered"
              f"  {(count - previous_count) / (now - previous_time):7,.0f} req/s"
              f"  client RSS {rss / 1024:6.1f} MiB", file=sys.stderr, flush=True)
        previous_time, previous_count = now, count


async def soak(settings, processes, deadline):
    """The load itself; returns what the report needs."""
    relay, server, client = processes["relay"], processes["server"], processes["client"]
    # SIGTERM ends the load like Ctrl-C does, and the caller then stops the children.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    await wait_for_tunnel(settings.ingest_port, client, min(deadline, time.monotonic() + START_TIMEOUT))
    tally = Tally(settings.requests, settings.seed)
    slots = [None] * settings.in_flight
    cpu_before = {name: cpu_seconds(process.pid) for name, process in processes.items()}
    cpu_before["load generator"] = own_cpu_seconds()
    started = time.monotonic()
    progress = asyncio.create_task(report_progress(tally, settings, client.pid, started))
    memory = []   # (requests done, client VmRSS in KiB), each taken with nothing in flight
    try:
        for begin, end in phases(settings.requests):
            await run_phase(slots, range(begin, end), settings, tally, deadline)
            # Read after a moment of quiet: the client hands freed memory back once idle.
            await asyncio.sleep(QUIET_BEFORE_MEMORY)
            memory.append((tally.finished, proc_field(client.pid, "VmRSS")))
        elapsed = time.monotonic() - started
    finally:
        progress.cancel()
        for connection in slots:
            close(connection)
    await asyncio.sleep(0.5)   # the connections' ends reach the relay
    cpu = {name: cpu_seconds(process.pid) - cpu_before[name] for name, process in processes.items()}
    cpu["load generator"] = own_cpu_seconds() - cpu_before["load generator"]
    try:
        status, body = await simple_get(server.port, "/__stats")
        arrivals = json.loads(body) if status == 200 else {"error": f"status {status}"}
    except (OSError, EOFError, ValueError) as error:
        arrivals = {"error": repr(error)}
    return {
        "tally": tally, "elapsed": elapsed, "memory": memory, "peak_rss": proc_field(client.pid, "VmHWM"),
        "relay_peak_rss": proc_field(relay.pid, "VmHWM"), "cpu": cpu, "arrivals": arrivals,
        "client_alive": client.poll() is None,
    }


# ---------------------------------------------------------------- processes

def child_environment():
    environment = {name: value for name, value in os.environ.items()
                   if name.upper() not in PROXY_VARIABLES}
    return environment


def default_signals():
    # A shell that started us in the background may have left SIGINT ignored; the client
    # runs with the dispositions it would have under a terminal.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE):
        signal.signal(number, signal.SIG_DFL)


def start(argv, log_path, stdout=subprocess.DEVNULL):
    with open(log_path, "wb") as log:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=log,
                                env=child_environment(), preexec_fn=default_signals)


def stop(process, first_signal):
    """Signals one process we started (by its PID) and waits; SIGKILL if it lingers."""
    if process.poll() is None:
        process.send_signal(first_signal)
        try:
            process.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, process, what):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SoakError(f"{what} exited with status {process.returncode} at start-up")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise SoakError(f"{what} was not listening on 127.0.0.1:{port} within {START_TIMEOUT:.0f} s")


def start_local_server(settings, log_dir):
    server = start([sys.executable, os.path.abspath(__file__), "--serve", "--requests", str(settings.requests)],
                   os.path.join(log_dir, "local-server.log"), stdout=subprocess.PIPE)
    line = b""
    deadline = time.monotonic() + START_TIMEOUT
    os.set_blocking(server.stdout.fileno(), False)
    while not line.endswith(b"\n") and time.monotonic() < deadline and server.poll() is None:
        line += server.stdout.read() or b""
        time.sleep(0.02)
    if not line.strip().isdigit():
        stop(server, signal.SIGTERM)
        raise SoakError(f"the local server did not start (see {log_dir}/local-server.log)")
    server.port = int(line)
    return server


# ---------------------------------------------------------------- report

def percentile(sorted_values, share):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(share * len(sorted_values)))]


def count_lines(path, needle=None):
    try:
        with open(path, "rb") as log:
            return sum(1 for line in log if needle is None or needle in line)
    except OSError:
        return 0


def head_lines(path, count):
    try:
        with open(path, "rb") as log:
            return [line.decode("utf-8", "replace").rstrip("\n") for _, line in zip(range(count), log)]
    except OSError:
        return []


def report(settings, outcome, log_dir, exit_statuses):
    """Prints the figures; returns the list of reasons the run failed (empty when it passed)."""
    tally = outcome["tally"]
    elapsed = outcome["elapsed"]
    arrivals = outcome["arrivals"]
    relay_log = os.path.join(log_dir, "relay.log")
    client_log = os.path.join(log_dir, "client.log")
    relay_unknown = count_lines(relay_log, b"ignored a response for unknown request")
    relay_malformed = count_lines(relay_log, b"ignored a message from the client")
    not_sent = settings.requests - tally.finished
    repeated = arrivals.get("repeated", 0)
    lost = tally.lost + not_sent
    duplicated = tally.duplicated + repeated + relay_unknown
    corrupted = tally.corrupted + relay_malformed + arrivals.get("unexpected", 0)

    latencies = sorted(tally.latencies)
    prompt = sorted(tally.prompt_latencies)
    mib = 1 << 20
    print("results:")
    print(f"  answered correctly  {tally.correct:,} of {settings.requests:,} in {elapsed:.1f} s:"
          f" {tally.correct / elapsed:,.0f} req/s, {tally.bytes_sent / mib / elapsed:,.1f} MiB/s of bodies each way"
          f" ({tally.bytes_sent / mib:,.0f} MiB sent, {tally.bytes_received / mib:,.0f} MiB back)")
    print(f"  latency             p50 {percentile(latencies, 0.50) * 1e3:.1f} ms, p99 {percentile(latencies, 0.99) * 1e3:.1f} ms,"
          f" max {(latencies[-1] if latencies else float('nan')) * 1e3:.0f} ms (all);"
          f" p50 {percentile(prompt, 0.50) * 1e3:.1f} ms, p99 {percentile(prompt, 0.99) * 1e3:.1f} ms (without the delayed ones)")
    reasons = [f"{reason} {count:,}" for reason, count in tally.lost_reasons.most_common()]
    if not_sent:
        reasons.append(f"not sent before the time limit {not_sent:,}")
    print(f"  lost {lost:,}" + (f" ({', '.join(reasons)})" if reasons else ""))
    print(f"  duplicated {duplicated:,} (second answers {tally.duplicated:,}, requests reaching the local server"
          f" twice {repeated:,}, responses the relay had no request for {relay_unknown:,})")
    print(f"  corrupted {corrupted:,} (wrong answers {tally.corrupted:,}, malformed responses at the relay"
          f" {relay_malformed:,}, unknown requests at the local server {arrivals.get('unexpected', 0):,})")
    for line in tally.failures[:10]:
        print(f"    {line}")
    for line in arrivals.get("examples", [])[:5]:
        print(f"    local server: {line}")
    if "error" in arrivals:
        print(f"    local server statistics unavailable: {arrivals['error']}")

    memory = outcome["memory"]
    first, end, peak = memory[0][1], memory[-1][1], outcome["peak_rss"]
    memory_ok = first is not None and end is not None and end <= first * (1 + MEMORY_TOLERANCE)
    if first is not None and end is not None:
        print(f"  client memory       VmRSS {first / 1024:.1f} MiB after {memory[0][0]:,} requests,"
              f" {end / 1024:.1f} MiB at the end ({(end - first) / first:+.1%};"
              f" at most {MEMORY_TOLERANCE:.0%} above the first: {'yes' if memory_ok else 'NO'});"
              f" peak VmHWM {peak / 1024:.1f} MiB")
        print("  client VmRSS trend  " + ", ".join(f"{done:,}: {rss / 1024:.1f} MiB"
                                                   for done, rss in memory if rss is not None))
    else:
        print("  client memory       unavailable (the client was gone)")
    relay_peak = outcome["relay_peak_rss"]
    if relay_peak:
        print(f"  relay memory        peak VmHWM {relay_peak / 1024:.1f} MiB")
    cpu = outcome["cpu"]
    print("  CPU                 " + ", ".join(f"{name} {seconds:.1f} s ({seconds / elapsed:.0%} of a core)"
                                               for name, seconds in cpu.items()))
    client_lines = count_lines(client_log)
    print(f"  logs                client stderr {client_lines:,} lines, relay {count_lines(relay_log):,} lines;"
          f" the client opened {arrivals.get('connections', 0):,} connections to the local server")
    for line in head_lines(client_log, 5):
        print(f"    client: {line}")
    print("  exit statuses       " + ", ".join(f"{name} {code}" for name, code in exit_statuses.items()))

    failures = []
    if lost:
        failures.append(f"{lost:,} lost")
    if duplicated:
        failures.append(f"{duplicated:,} duplicated")
    if corrupted:
        failures.append(f"{corrupted:,} corrupted")
    if not memory_ok:
        failures.append("client memory grew more than 10%" if first and end else "no memory figures")
    if not outcome["client_alive"]:
        failures.append("the client exited during the run")
    if "error" in arrivals:
        failures.append("no statistics from the local server")
    return failures


# ---------------------------------------------------------------- main

def parse_arguments(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=200_000, help="requests to send (200000)")
    parser.add_argument("--in-flight", type=int, default=256, help="requests in flight, one per connection (256)")
    parser.add_argument("--seconds", type=float, default=1200.0, help="hard limit on the whole run (1200)")
    parser.add_argument("--client", default=os.path.join(root, "build/release/cli/quorvane"),
                        help="client binary (build/release/cli/quorvane)")
    parser.add_argument("--relay", default=os.path.join(root, "build/release/relay/quorvane-relay"),
                        help="relay binary (build/release/relay/quorvane-relay)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sizes, delays and bodies (1)")
    parser.add_argument("--keep-logs", action="store_true", help="keep the logs even when the run passes")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    settings = parser.parse_args(argv)
    if settings.requests < 1 or settings.in_flight < 1 or settings.seconds <= 0:
        parser.error("--requests and --in-flight must be positive, and so must --seconds")
    return settings


def main(argv):
    settings = parse_arguments(argv)
    if settings.serve:
        asyncio.run(serve(settings.requests))
        return 0
    for path in (settings.client, settings.relay):
        if not os.access(path, os.X_OK):
            print(f"soak: no executable at {path} (build with: cmake --build --preset release)", file=sys.stderr)
            return 1
    deadline = time.monotonic() + settings.seconds
    raise_descriptor_limit()
    print(f"quorvane soak: {settings.requests:,} requests, {settings.in_flight} in flight over"
          f" {settings.in_flight} keep-alive connections, seed {settings.seed}, limit {settings.seconds:.0f} s")
    for line in describe_mix(settings.seed, settings.requests):
        print(line)
    sys.stdout.flush()

    log_dir = tempfile.mkdtemp(prefix="quorvane-soak.")
    processes = {}
    exit_statuses = {}
    signal.signal(signal.SIGTERM, signal.default_int_handler)   # stop the children on the way out
    try:
        settings.relay_port = free_port()
        settings.ingest_port = free_port()
        processes["relay"] = start([settings.relay, "--listen", f"127.0.0.1:{settings.relay_port}",
                                    "--ingest-listen", f"127.0.0.1:{settings.ingest_port}"],
                                   os.path.join(log_dir, "relay.log"))
        wait_listening(settings.relay_port, processes["relay"], "the relay")
        processes["server"] = start_local_server(settings, log_dir)
        processes["client"] = start([settings.client, ENDPOINT, "--host", f"localhost:{settings.relay_port}",
                                     "--port", str(processes["server"].port)], os.path.join(log_dir, "client.log"))
        outcome = asyncio.run(soak(settings, processes, deadline))
    except SoakError as error:
        print(f"soak: {error}; logs in {log_dir}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, asyncio.CancelledError):
        print(f"soak: interrupted; logs in {log_dir}", file=sys.stderr)
        return 130
    finally:
        for name, first_signal in (("client", signal.SIGINT), ("server", signal.SIGTERM), ("relay", signal.SIGTERM)):
            if name in processes:
                exit_statuses[name] = stop(processes[name], first_signal)
        if "server" in processes:
            processes["server"].stdout.close()

    failures = report(settings, outcome, log_dir, exit_statuses)
    if exit_statuses.get("client") != 0:
        failures.append(f"the client exited with status {exit_statuses.get('client')} on SIGINT")
    if failures:
        print(f"soak: FAIL ({'; '.join(failures)}); logs in {log_dir}")
        return 1
    print("soak: PASS")
    if settings.keep_logs:
        print(f"soak: logs in {log_dir}")
    else:
        shutil.rmtree(log_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
