#!/usr/bin/python3
"""The daemon's main job in a local sandbox: a TLS MQTT broker (mosquitto), a simulated
cloud (an HTTPS load balancer and a cloud peer that answers joins and token requests), a
simulated local server, and the real daemon, all inside a private network namespace.

    demo.py --bin build/proxy/orvix-proxy [--seconds N]

Prints the daemon's log and what the local server hears, and ends after N seconds (or at
Ctrl-C). Exit status 0 once the local server has been told that the cloud is online.
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402

UUID = "5f0c2a9e-demo-4b1d-9c77-000000000001"
VERSION = "2.10.3"
BROKER_PASSWORD = "demo-broker-password-0123456"
REQ_SALT = "demoReqSalt1"            # 12 characters
RESP_SALT = "demoRespSalt12345678"   # 20 characters


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=float, default=0, help="0: run until Ctrl-C")
    args = ap.parse_args()
    binary = os.path.abspath(args.bin)

    netns.ensure()
    import broker
    import certs
    import cloud_peer
    import lb_server

    work = tempfile.mkdtemp(prefix="orvix-demo-")
    ca = certs.make_ca(work, "Orvix Demo CA")
    cert, key = certs.make_cert(work, ca, "server", hosts=("localhost", "127.0.0.1"))
    netns.trust_ca(ca.cert)  # the load balancer is checked against the system's roots

    b = broker.Broker(os.path.join(work, "broker"), tls_port=1884, plain_port=1883,
                      cert=cert, key=key, users={"web": BROKER_PASSWORD, "cloud": "peer"})
    b.start()
    peer = cloud_peer.CloudPeer(port=1883, username="cloud", password="peer")
    peer.start()
    lb = lb_server.LbServer(port=443, cert=cert, key=key, request_salt=REQ_SALT,
                            response_salt=RESP_SALT, broker="tcps://localhost:1884",
                            client_id=7)
    lb.start()

    local = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(HERE, "local_server.py"), "--port", "18086",
         "--answer-server-info", UUID, VERSION],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        preexec_fn=netns.die_with_parent)

    config = os.path.join(work, "orvixProxy.yaml")
    with open(config, "w") as f:
        f.write("log_level: debug\n"
                "cloud_server:\n"
                "  host: localhost\n"
                "  broker_password: %s\n"
                "  lb_request_salt: %s\n"
                "  lb_response_salt: %s\n"
                "  broker_ca_file: %s\n" % (BROKER_PASSWORD, REQ_SALT, RESP_SALT, ca.cert))

    online = threading.Event()

    def watch_local():
        for line in local.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("event") == "recv":
                print("[local server] heard " + ev.get("data", ""), flush=True)
                try:
                    msg = json.loads(ev.get("data", ""))
                except ValueError:
                    continue
                if msg.get("id") in (1, 9) and msg.get("state", msg.get("cloud_state")) == 2:
                    online.set()

    threading.Thread(target=watch_local, daemon=True).start()

    daemon = subprocess.Popen([binary, "-config_file", config], stderr=subprocess.PIPE,
                              text=True, preexec_fn=netns.die_with_parent)

    def watch_daemon():
        for line in daemon.stderr:
            print("[orvix-proxy] " + line.rstrip("\n"), flush=True)

    threading.Thread(target=watch_daemon, daemon=True).start()

    deadline = time.monotonic() + args.seconds if args.seconds > 0 else None
    try:
        while deadline is None or time.monotonic() < deadline:
            if daemon.poll() is not None:
                break
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    finally:
        if online.is_set():
            print("[demo] the local server was told: cloud online (state 2)", flush=True)
        else:
            print("[demo] the cloud did not come online", flush=True)
        daemon.terminate()
        daemon.wait()
        local.kill()
        peer.stop()
        lb.stop()
        b.close()
    return 0 if online.is_set() else 1


if __name__ == "__main__":
    sys.exit(main())
