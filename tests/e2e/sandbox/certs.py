#!/usr/bin/python3
"""Test certificates made with the openssl command line (EC P-256, SHA-256).

    import certs
    ca = certs.make_ca(dir, "Test CA")              # -> certs.CA(cert=path, key=path)
    cert, key = certs.make_cert(dir, ca, "broker",   # a server certificate signed by ca
                                hosts=("localhost", "127.0.0.1"))

`hosts` become subjectAltName entries (IP addresses as IP:, names as DNS:); the first one
is also the subject's CN. Files are written as <dir>/<name>.pem and <dir>/<name>.key; the
same call twice overwrites them. Every certificate is valid from one day ago for ten
years. Command line: certs.py DIR [HOST...] writes ca.pem/ca.key and server.pem/server.key.
"""

import collections
import ipaddress
import os
import subprocess
import sys

CA = collections.namedtuple("CA", "cert key")


def _openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _keygen(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o600)


def make_ca(directory, name="Orvix Test CA", filename="ca"):
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, filename + ".key")
    cert = os.path.join(directory, filename + ".pem")
    _keygen(key)
    _openssl("req", "-x509", "-new", "-key", key, "-out", cert, "-days", "3650", "-sha256",
             "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "subjectKeyIdentifier=hash")
    return CA(cert, key)


def _san(hosts):
    out = []
    for h in hosts:
        try:
            ipaddress.ip_address(h)
            out.append("IP:" + h)
        except ValueError:
            out.append("DNS:" + h)
    return ",".join(out)


def make_cert(directory, ca, name="server", hosts=("localhost", "127.0.0.1")):
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, name + ".key")
    cert = os.path.join(directory, name + ".pem")
    csr = os.path.join(directory, name + ".csr")
    ext = os.path.join(directory, name + ".ext")
    _keygen(key)
    _openssl("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + (hosts[0] if hosts else name))
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
        if hosts:
            f.write("subjectAltName=" + _san(hosts) + "\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
             "-out", cert, "-days", "3650", "-sha256", "-extfile", ext)
    os.remove(csr)
    os.remove(ext)
    return cert, key


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.stderr.write("usage: certs.py DIR [HOST...]\n")
        sys.exit(2)
    d = sys.argv[1]
    c = make_ca(d)
    print(c.cert, c.key)
    print(*make_cert(d, c, "server", tuple(sys.argv[2:]) or ("localhost", "127.0.0.1")))
