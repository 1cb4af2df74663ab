"""A service name that only the test's own processes can resolve, and a throw-away CA
for it.

A process started through with_private_hosts runs in a private mount namespace whose
/etc/hosts maps the name to 127.0.0.1: the client dials a name as users do, with TLS
name checks and SNI, and neither it nor anything else ever looks the name up outside
the machine. Processes started otherwise can't resolve it at all.

    class MyTest(private_names.PrivateNameTest):
        SERVICE_NAME = "tunnel.example.test"

        def test_something(self):
            argv = private_names.with_private_hosts(self.hosts_file, [harness.CLIENT_BIN, ...])
            env = {"SSL_CERT_FILE": self.pki.ca_file}
"""
import os
import subprocess
import tempfile
import unittest

from peers import certs


def with_private_hosts(hosts_file, argv):
    """argv run in a new mount namespace that sees hosts_file as /etc/hosts. `exec` keeps the
    process ID, so the test ends the program itself by its PID."""
    return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts_file,
            *argv]


def private_hosts_file(directory, name):
    """Writes a hosts file that maps `name` (and localhost) to loopback and returns its path;
    raises SkipTest when a process can't be given a hosts file of its own here."""
    hosts_file = os.path.join(directory, "hosts")
    with open(hosts_file, "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {name}\n")
    probe = subprocess.run(with_private_hosts(hosts_file, ["getent", "hosts", name]),
                           capture_output=True, timeout=10)
    if probe.returncode != 0:
        raise unittest.SkipTest(f"can't give a process its own hosts file: {probe.stderr!r}")
    return hosts_file


class PrivateNameTest(unittest.TestCase):
    """A test class with a temporary directory (`directory`) that holds a hosts file
    (`hosts_file`) mapping the class's SERVICE_NAME to loopback, and a test PKI (`pki`, from
    certs.make_certificates) with certificates for that name from a trusted and an untrusted
    CA. The whole class is skipped where a process can't be given its own hosts file."""

    SERVICE_NAME = None

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        try:
            cls.hosts_file = private_hosts_file(cls.directory.name, cls.SERVICE_NAME)
            cls.pki = certs.make_certificates(cls.directory.name, dns_names=[cls.SERVICE_NAME])
        except BaseException:
            cls.directory.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    @classmethod
    def issue(cls, name, dns_names=(), ip_addresses=()):
        """Another server certificate from the trusted CA; returns (certificate file, key file)."""
        return certs.issue(cls.directory.name, (cls.pki.ca_file, cls.pki.ca_key_file), name, dns_names,
                           ip_addresses)
