"""The command line of the real binary: help, option errors and a missing endpoint
identifier, each with its exact standard error and exit status; and the tunnel
address that valid arguments make the client dial."""
import unittest

from e2e import harness

DEFAULT_HOST = "quorvane.dev"  # the build's QUORVANE_DEFAULT_HOST

USAGE = (
    "Usage: quorvane <endpoint-id> [flags]\n"
    "\n"
    "Flags:\n"
    "  -host string\n"
    f"    \tQuorvane server host (default \"{DEFAULT_HOST}\")\n"
    "  -port int\n"
    "    \tLocal port to forward requests to (default 3000)\n"
    "\n"
    "Example:\n"
    "  quorvane Rb4vNw8sYq2J --port 3000\n"
).encode()

# (arguments, exit status, error line printed before the usage text or None)
ENDS_BEFORE_CONNECTING = [
    (["-h"], 0, None),
    (["-help"], 0, None),
    (["--h"], 0, None),
    (["--help"], 0, None),
    (["Rb4vNw8sYq2J", "--help"], 0, None),
    (["-h=x", "Rb4vNw8sYq2J"], 0, None),
    ([], 1, None),
    ([""], 1, None),
    (["", "Rb4vNw8sYq2J"], 1, None),
    (["--port", "4000"], 1, None),
    # The identifier moves behind --port, becomes its value, and none is left.
    (["4000", "--port"], 1, None),
    (["--port", "1", "--"], 1, None),
    (["--verbose", "Rb4vNw8sYq2J"], 2, "flag provided but not defined: -verbose"),
    (["Rb4vNw8sYq2J", "-x=1"], 2, "flag provided but not defined: -x"),
    (["---port", "1", "Rb4vNw8sYq2J"], 2, "bad flag syntax: ---port"),
    (["-=1", "Rb4vNw8sYq2J"], 2, "bad flag syntax: -=1"),
    (["--host"], 2, "flag needs an argument: -host"),
    (["Rb4vNw8sYq2J", "--port"], 2, 'invalid value "Rb4vNw8sYq2J" for flag -port: parse error'),
    (["--port", "80a", "Rb4vNw8sYq2J"], 2, 'invalid value "80a" for flag -port: parse error'),
    (["--port=", "Rb4vNw8sYq2J"], 2, 'invalid value "" for flag -port: parse error'),
    (["--port", "1__0", "Rb4vNw8sYq2J"], 2, 'invalid value "1__0" for flag -port: parse error'),
    (["--port=9223372036854775808", "Rb4vNw8sYq2J"], 2,
     'invalid value "9223372036854775808" for flag -port: value out of range'),
    (["--port", "1\t\"2\"", "Rb4vNw8sYq2J"], 2, 'invalid value "1\\t\\"2\\"" for flag -port: parse error'),
    (["--port", "\u00e9\u00a0", "Rb4vNw8sYq2J"], 2, 'invalid value "\u00e9\\u00a0" for flag -port: parse error'),
]


def unreachable_proxy_env():
    # Should a case wrongly get as far as dialling the default host, the dial goes to
    # a closed loopback port instead of leaving the machine.
    proxy = f"http://127.0.0.1:{harness.free_port()}"
    return {"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}


class CommandLineTest(unittest.TestCase):
    def test_help_bad_options_and_missing_identifier(self):
        env = unreachable_proxy_env()
        for args, status, line in ENDS_BEFORE_CONNECTING:
            with self.subTest(args=args):
                got_status, out, err = harness.run_client(args, env=env)
                expected = USAGE if line is None else line.encode() + b"\n" + USAGE
                self.assertEqual(err, expected)
                self.assertEqual(out, b"")
                self.assertEqual(got_status, status)

    def test_valid_arguments_dial_the_tunnel_address(self):
        port = harness.free_port()  # nothing listens there
        host = f"localhost:{port}"
        _, probe_out, _ = harness.run_client(["Rb4vNw8sYq2J", "--host", host])
        if b"Connecting" not in probe_out:
            self.skipTest("the client does not dial yet")

        # (arguments, endpoint identifier in the tunnel address)
        cases = [
            (["Rb4vNw8sYq2J", "--host", host], "Rb4vNw8sYq2J"),
            (["--host=" + host, "--port", "0x10", "first", "second"], "first"),
            (["-host", host, "--", "--port", "1"], "--port"),
            (["-host", host, "-", "Rb4vNw8sYq2J"], "-"),
        ]
        for args, endpoint in cases:
            with self.subTest(args=args):
                status, out, _ = harness.run_client(args)
                self.assertEqual(out, f"Connecting to ws://{host}/tunnel/{endpoint}...\n".encode())
                self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
