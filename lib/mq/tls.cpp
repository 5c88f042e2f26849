/*
 * Checks that a broker CA file opens and holds a PEM certificate, and turns TLS settings into
 * Paho's SSL options. One loading test serves both the plain check and the building of a default
 * configuration, which is filled in only when the test passes.
 */
#include "lib/mq/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "lib/utils/error.h"
#include "lib/utils/text.h"

namespace mqlib::mq {
namespace {

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

bool LoadableCA(const std::string& path, std::string& why) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "re"));
  if (!f) {
    why = utils::SysError(errno).Text();
    return false;
  }
  // OpenSSL keeps errors in a per-thread queue; an older entry would otherwise be reported as the
  // reason.
  ERR_clear_error();
  // Reads only the first certificate in the file; any further ones are not checked.
  std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    char buf[256] = "no PEM certificate";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    why = buf;
    return false;
  }
  return true;
}

utils::Error CheckCAFile(const std::string& path) {
  std::string why;
  if (!LoadableCA(path, why)) return utils::Error(why);
  return {};
}

utils::Error defaultTLSConfig(const std::string& caFile, TLSConfig& out) {
  std::string why;
  if (!LoadableCA(caFile, why)) {
    return utils::Error(
        fmt::format("certPool.AppendCertsFromPEM failed: broker CA file {} unusable: {}",
                    utils::PrintableForLog(caFile), utils::PrintableForLog(why)));
  }
  out = TLSConfig{};
  out.TrustStore = caFile;
  return {};
}

void ApplyTLS(const TLSConfig& cfg, MQTTAsync_SSLOptions& ssl) {
  ssl = MQTTAsync_SSLOptions_initializer;
  // Paho's options borrow this pointer, so `cfg` must stay alive and unchanged while `ssl` is in
  // use.
  ssl.trustStore = cfg.TrustStore.c_str();
  ssl.keyStore = nullptr;
  ssl.privateKey = nullptr;
  ssl.privateKeyPassword = nullptr;
  ssl.enabledCipherSuites = nullptr;
  ssl.enableServerCertAuth = 1;
  ssl.sslVersion = MQTT_SSL_VERSION_DEFAULT;
  ssl.verify = 1;  // host name check; off unless set
  ssl.CApath = nullptr;
  // Leaves the given CA file as the only source of trust.
  ssl.disableDefaultTrustStore = 1;
}

}  // namespace mqlib::mq
