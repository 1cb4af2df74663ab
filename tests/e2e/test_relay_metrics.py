"""The operator's view of the relay: /_relay/health and /_relay/metrics after known traffic,
the metrics read by Prometheus's own text-format parser."""
import json
import sys
import unittest

from e2e.harness import RELAY_BIN
from e2e.test_relay import LocalServer, call, start_relay, start_tunnel_client, stop, stop_relay

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    # The tests may run under another Python than the system's, which has the parser
    # (python3-prometheus-client, pure Python) among its packages.
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families


def metric_samples(text):
    """Every sample as {(name, frozenset of labels): value}."""
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return samples


@unittest.skipUnless(RELAY_BIN, "needs QUORVANE_RELAY_BIN")
class OperatorViewTest(unittest.TestCase):
    def setUp(self):
        self.relay, self.port = start_relay()
        self.addCleanup(stop_relay, self.relay)
        self.local = LocalServer()
        self.addCleanup(self.local.close)

    def metrics(self):
        status, headers, body = call(self.port, "GET", "/_relay/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        return metric_samples(body.decode())

    def test_counts_after_known_traffic(self):
        client = start_tunnel_client("counted", self.port, self.local.port)
        self.addCleanup(stop, client)
        ingest = self.relay.ingest_port
        for body in (b"a" * 1000, b"b" * 24):
            self.assertEqual(call(ingest, "POST", "/counted/raw", body=body)[0], 200)
        self.assertEqual(call(ingest, "GET", "/counted/x", headers={"X-Want-Status": "404"})[0], 404)
        self.assertEqual(call(ingest, "POST", "/nobody-here/x", body=b"12345")[0], 502)

        samples = self.metrics()

        def value(name, **labels):
            return samples[(name, frozenset(labels.items()))]

        self.assertEqual(value("quorvane_relay_clients_connected"), 1)
        self.assertEqual(value("quorvane_relay_requests_total", **{"class": "2xx"}), 2)
        self.assertEqual(value("quorvane_relay_requests_total", **{"class": "4xx"}), 1)
        self.assertEqual(value("quorvane_relay_requests_total", **{"class": "5xx"}), 1)
        self.assertEqual(value("quorvane_relay_errors_total", reason="no_client"), 1)
        self.assertEqual(sum(v for (name, labels), v in samples.items() if name == "quorvane_relay_errors_total"), 1)
        self.assertEqual(value("quorvane_relay_body_bytes_received_total"), 1000 + 24 + 5)
        # The two echoed bodies, the 404's JSON document and the relay's own 502.
        self.assertGreater(value("quorvane_relay_body_bytes_sent_total"), 1000 + 24)
        self.assertEqual(value("quorvane_relay_requests_waiting"), 0)
        self.assertEqual(value("quorvane_relay_memory_in_use_bytes"), 0)
        self.assertEqual(value("quorvane_relay_memory_limit_bytes"), 1024 * 1024 * 1024)
        self.assertGreater(value("quorvane_relay_history_bytes"), 1000)
        self.assertEqual(value("quorvane_relay_live_subscribers"), 0)
        self.assertEqual(value("quorvane_relay_tls_handshake_failures_total"), 0)

        status, headers, body = call(self.port, "GET", "/_relay/health")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        health = json.loads(body)
        self.assertEqual({k: health[k] for k in ("ok", "clientsConnected")}, {"ok": True, "clientsConnected": 1})
        self.assertRegex(health["version"], r"^\d+\.\d+\.\d+")
        self.assertGreaterEqual(health["uptimeSeconds"], 0)

    def test_who_reaches_them(self):
        # (side, method, path) -> status: the owner's side answers reads, callers' side nothing.
        table = [
            ("owner", "GET", "/_relay/health", 200),
            ("owner", "HEAD", "/_relay/metrics", 200),
            ("owner", "POST", "/_relay/metrics", 405),
            ("ingest", "GET", "/_relay/health", 404),
            ("ingest", "GET", "/_relay/metrics", 404),
        ]
        for side, method, path, expected in table:
            with self.subTest(side=side, method=method, path=path):
                port = self.port if side == "owner" else self.relay.ingest_port
                self.assertEqual(call(port, method, path)[0], expected)
        # Ids that look like the operator's routes are still endpoints' (their inspector page).
        self.assertEqual(call(self.port, "GET", "/healthz")[0], 200)


if __name__ == "__main__":
    unittest.main()
