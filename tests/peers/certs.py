"""Throw-away certificate authorities and server certificates, made with the openssl CLI.

The client trusts a test CA when its certificate file is named by SSL_CERT_FILE.

    with TemporaryDirectory() as directory:
        pki = make_certificates(directory, dns_names=["localhost"], ip_addresses=["127.0.0.1"])
        context = server_context(pki.cert_file, pki.key_file)
        env = {"SSL_CERT_FILE": pki.ca_file}
"""
import os
import ssl
import subprocess
from dataclasses import dataclass

_DAYS = "2"


def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {result.stderr}")


def make_ca(directory, name):
    """A self-signed CA; returns (certificate file, key file)."""
    cert_file = os.path.join(directory, f"{name}.pem")
    key_file = os.path.join(directory, f"{name}.key")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key_file, "-out", cert_file, "-days", _DAYS, "-subj", f"/CN=quorvane {name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return cert_file, key_file


def issue(directory, ca, name, dns_names=(), ip_addresses=()):
    """A server certificate signed by `ca` (a make_ca result) for the given names;
    returns (certificate file, key file)."""
    ca_cert, ca_key = ca
    cert_file = os.path.join(directory, f"{name}.pem")
    key_file = os.path.join(directory, f"{name}.key")
    request_file = os.path.join(directory, f"{name}.csr")
    extensions_file = os.path.join(directory, f"{name}.ext")
    alt_names = [f"DNS:{n}" for n in dns_names] + [f"IP:{a}" for a in ip_addresses]
    with open(extensions_file, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
        if alt_names:
            f.write(f"subjectAltName={','.join(alt_names)}\n")
    common_name = (list(dns_names) + list(ip_addresses) + [name])[0]
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key_file, "-out", request_file, "-subj", f"/CN={common_name}", cwd=directory)
    _openssl("x509", "-req", "-in", request_file, "-CA", ca_cert, "-CAkey", ca_key,
             "-CAcreateserial", "-out", cert_file, "-days", _DAYS, "-extfile", extensions_file,
             cwd=directory)
    return cert_file, key_file


@dataclass
class Certificates:
    ca_file: str             # the CA the client is told to trust
    ca_key_file: str         # its key, for issuing more certificates
    cert_file: str           # server certificate signed by that CA
    key_file: str
    untrusted_ca_file: str   # a second CA, never trusted
    untrusted_cert_file: str  # the same names, signed by the untrusted CA
    untrusted_key_file: str


def make_certificates(directory, dns_names=(), ip_addresses=()):
    """A trusted CA and an untrusted one, each with a server certificate for the names."""
    trusted = make_ca(directory, "test-ca")
    untrusted = make_ca(directory, "untrusted-ca")
    cert_file, key_file = issue(directory, trusted, "server", dns_names, ip_addresses)
    other_cert, other_key = issue(directory, untrusted, "untrusted-server", dns_names, ip_addresses)
    return Certificates(trusted[0], trusted[1], cert_file, key_file, untrusted[0], other_cert, other_key)


def server_context(cert_file, key_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return context
