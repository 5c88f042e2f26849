#pragma once
// TLS client settings of every broker connection.
//
// Trust: exactly the CA certificate(s) in the PEM file the creator of the connection names
// (the library record's cloud_server.broker_ca_file); the system's roots are not used; no
// client certificate.
// The broker's chain is verified against that CA, and its certificate must name the host
// of the broker URL.
//
// How Paho C (1.3.12) matches the host, as tried against mosquitto with TLS:
//   - a DNS name matches a DNS subjectAltName (or the subject CN when the certificate has no
//     DNS subjectAltName);
//   - an IPv4 address (e.g. ssl://192.0.2.7:1884) matches an IP subjectAltName; the library
//     tries it as a DNS name first, so a certificate with that address as subject CN (and no
//     DNS subjectAltName) or as a DNS subjectAltName passes too. Certificates for brokers
//     reached by address must carry the address as IP subjectAltName; our CA issues no
//     certificate naming an address any other way;
//   - an IPv6 address in brackets (ssl://[::1]:1884) never passes the host check, whatever
//     the certificate names: such brokers cannot be reached with verification on.
//   - a certificate of another CA, or naming another host, fails the connection (the
//     connect's onFailure5 reports -1, "TCP/TLS connect failure").

#include <MQTTAsync.h>

#include <string>

#include "lib/utils/error.h"

namespace mqlib::mq {

struct TLSConfig {
  std::string TrustStore;  // PEM file: the only trust anchors
};

// New settings on every call, trusting the PEM file `caFile`, which is read again at each
// call (an operator may mend it while the daemon runs). A CA file that cannot be read, or
// holds no PEM certificate, makes no settings: the error says so ("certPool.AppendCertsFromPEM
// failed: broker CA file <path> unusable: <why>"), and the caller fails that connection
// attempt (its creator's back-off applies) rather than the process.
utils::Error defaultTLSConfig(const std::string& caFile, TLSConfig& out);

// Whether the file at `path` can be read and begins with a PEM certificate; `why` tells
// why not (the system's text, or OpenSSL's).
bool LoadableCA(const std::string& path, std::string& why);
// The same as an error value.
utils::Error CheckCAFile(const std::string& path);

// Fills `ssl` for a TLS connection with these settings: trust store = cfg.TrustStore only
// (default trust store disabled), no key store, server certificate required and verified,
// host name checked (verify = 1). `ssl` points into `cfg`: keep `cfg` alive until
// MQTTAsync_connect has returned (Paho copies the strings then). Callbacks (ssl_error_cb)
// are left unset for the caller.
void ApplyTLS(const TLSConfig& cfg, MQTTAsync_SSLOptions& ssl);

}  // namespace mqlib::mq
