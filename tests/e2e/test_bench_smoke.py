"""The benchmark driver's quick run: the real client under a few seconds of every
scenario's load, and the real relay and client end to end under wrk and curl, with
every reply checked (no speed is asserted here)."""
import json
import os
import re
import subprocess
import tempfile
import unittest

from e2e import harness

BENCH_BIN = os.environ.get("QUORVANE_BENCH_BIN", "")


@unittest.skipUnless(BENCH_BIN and os.path.exists(BENCH_BIN), "QUORVANE_BENCH_BIN is not set or not built")
class BenchSmokeTest(unittest.TestCase):
    def test_quick_run_loses_duplicates_and_garbles_nothing(self):
        # The relay scenarios need the relay, which a build may leave out.
        with_relay = bool(harness.RELAY_BIN) and os.path.exists(harness.RELAY_BIN)
        chosen = (["--relay", harness.RELAY_BIN] if with_relay
                  else ["--scenario", "small,echo-1MiB,echo-1MiB-whole,big,fanout,fanout-1MiB,idle"])
        proc = subprocess.run([BENCH_BIN, "--quick", "--client", harness.CLIENT_BIN] + chosen,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
        out = proc.stdout.decode("utf-8", "replace")
        err = proc.stderr.decode("utf-8", "replace")
        summary = re.search(r"^replies: (\d+) expected, (\d+) lost, (\d+) duplicated, (\d+) wrong; (\d+) failed runs$",
                            out, re.MULTILINE)
        self.assertIsNotNone(summary, f"no summary line:\n{out}\n{err}")
        expected, lost, duplicated, wrong, failed = map(int, summary.groups())
        self.assertGreater(expected, 0, out)
        self.assertEqual((lost, duplicated, wrong, failed), (0, 0, 0, 0), f"\n{out}\n{err}")
        self.assertEqual(proc.returncode, 0, f"\n{out}\n{err}")
        # Every scenario ran in both modes (idle only through the tunnel).
        for name in ("small", "echo-1MiB", "echo-1MiB-whole", "big", "fanout", "fanout-1MiB"):
            self.assertRegex(err, rf"{re.escape(name)}\s+run 1 tunnel: ")
            self.assertRegex(err, rf"{re.escape(name)}\s+run 1 direct: ")
        self.assertRegex(err, r"idle\s+run 1 tunnel: RSS ")
        # The independent tools ran beside the driver and answered everything.
        self.assertRegex(err, r"echo-1MiB\s+run 1 wrk: (\d+)/\1 answered")
        self.assertRegex(err, r"fanout-1MiB\s+run 1 curl: (\d+)/\1 answered")
        # Through the real relay and client, and the same load straight at the server;
        # wrk's script and the driver compared every answer.
        if not with_relay:
            return
        for name in ("relay-small", "relay-echo-1MiB", "relay-big"):
            self.assertRegex(err, rf"{re.escape(name)}\s+run 1 relay: ([1-9]\d*)/\1 answered")
            self.assertRegex(err, rf"{re.escape(name)}\s+run 1 direct: ([1-9]\d*)/\1 answered")
        self.assertRegex(err, r"relay-tunnels\s+run 1 relay: (\d+)/\1 tunnels in, .*; \1/\1 answered")
        self.assertRegex(out, r"relay-echo-1MiB\s+no lost, duplicated or wrong reply\s+met")

    def test_service_sends_each_message_in_the_frames_a_service_would(self):
        # A stand-in client reads the first request frame by frame and then leaves; the
        # driver must end that run by itself and report it as failed.
        recorder = os.path.join(os.path.dirname(harness.__file__), "..", "peers", "frame_recorder_client.py")
        cases = (([], 4096), (["--whole-frames"], None))
        for flags, frame_bytes in cases:
            with self.subTest(flags=flags), tempfile.TemporaryDirectory() as directory:
                log_path = os.path.join(directory, "frames.json")
                proc = subprocess.run([BENCH_BIN, "--quick", "--scenario", "echo-1MiB", "--client", recorder] + flags,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                      env=dict(os.environ, QUORVANE_TEST_FRAME_LOG=log_path))
                err = proc.stderr.decode("utf-8", "replace")
                self.assertEqual(proc.returncode, 1, err)
                self.assertRegex(err, r"echo-1MiB\s+run 1 tunnel: .*failed")
                with open(log_path, encoding="utf-8") as log:
                    seen = json.load(log)
                frames = seen["frames"]
                message = json.loads(seen["message"])
                self.assertEqual((message["type"], message["requestId"]), ("request", "0"))
                self.assertEqual(len(message["body"]), 1 << 20)
                size = len(seen["message"].encode())
                if frame_bytes is None:
                    self.assertEqual(frames, [[1, True, False, size]])
                    continue
                expected = [[0, False, False, frame_bytes] for _ in range(size // frame_bytes)]
                if size % frame_bytes:
                    expected.append([0, False, False, size % frame_bytes])
                expected[0][0] = 1
                expected[-1][1] = True
                self.assertEqual(frames, expected)

    def test_wrong_replies_are_counted_and_other_escaping_is_accepted(self):
        # A stand-in client answers every echo itself, half of the replies escaped as the
        # driver escapes and half otherwise, with two bodies wrong: another request's
        # stamp, one character changed.
        client = os.path.join(os.path.dirname(harness.__file__), "..", "peers", "faulty_echo_client.py")
        for scenario in ("echo-1MiB", "big"):
            with self.subTest(scenario=scenario):
                proc = subprocess.run([BENCH_BIN, "--quick", "--scenario", scenario, "--client", client],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
                out = proc.stdout.decode("utf-8", "replace")
                err = proc.stderr.decode("utf-8", "replace")
                summary = re.search(r"^replies: (\d+) expected, (\d+) lost, (\d+) duplicated, (\d+) wrong; "
                                    r"(\d+) failed runs$", out, re.MULTILINE)
                self.assertIsNotNone(summary, f"no summary line:\n{out}\n{err}")
                _, lost, duplicated, wrong, failed = map(int, summary.groups())
                wrong_expected = 2 if scenario == "echo-1MiB" else 1  # big sends only request 0
                self.assertEqual((lost, duplicated, wrong, failed), (0, 0, wrong_expected, 0), f"\n{out}\n{err}")
                self.assertIn("first wrong reply: request 0: body of", out)


if __name__ == "__main__":
    unittest.main()
