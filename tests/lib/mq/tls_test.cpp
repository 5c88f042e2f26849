#include "lib/mq/tls.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mqlib::mq {
namespace {

constexpr char kCaPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBgzCCASmgAwIBAgIUQZtVTSJW5N2el2wk7qa+/saObPswCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMVW5pdCBUZXN0IENBMB4XDTI2MTIxNDA2MTI1MloXDTM2MTIx
MTA2MTI1MlowFzEVMBMGA1UEAwwMVW5pdCBUZXN0IENBMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAE9Ur7vlzTmbPHkZGcrjXLoeKmZplFMawH2rhqTg9eGwesNkIF
w2I9dWbdVD5HOU4qq528yGs5oV/aLa1gTcsJu6NTMFEwHQYDVR0OBBYEFMkW/UaM
S/fPUFjYwg/wESUGOpeRMB8GA1UdIwQYMBaAFMkW/UaMS/fPUFjYwg/wESUGOpeR
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIgP1ALr1o7kCKeu/g5
vdS08t5b2211EgsjR1rm4DBvNcMCIQCD6iQ16dvBpTRraDcyngSgZIW/t/c3jXLj
lEeQI9sm9Q==
-----END CERTIFICATE-----
)";

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/tls_test_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      path_ = name;
      ssize_t n = write(fd, content.data(), content.size());
      (void)n;
      close(fd);
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using TlsTest = ::testing::Test;

TEST_F(TlsTest, TrustsOnlyTheConfiguredCaFile) {
  TempFile ca(kCaPem);
  TLSConfig cfg = defaultTLSConfig(ca.path());
  EXPECT_EQ(cfg.TrustStore, ca.path());
}

TEST_F(TlsTest, AcceptsOtherPemBlocksAroundTheCertificate) {
  TempFile ca(
      std::string("comment line\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n") +
      kCaPem);
  EXPECT_EQ(defaultTLSConfig(ca.path()).TrustStore, ca.path());
}

TEST_F(TlsTest, PahoOptionsVerifyChainAndHostAgainstTheCaOnly) {
  TLSConfig cfg;
  cfg.TrustStore = "/etc/orvix/broker-ca.pem";
  MQTTAsync_SSLOptions ssl;
  ApplyTLS(cfg, ssl);
  EXPECT_EQ(std::string(ssl.struct_id, 4), "MQTS");
  EXPECT_GE(ssl.struct_version, 4);  // has verify, CApath and disableDefaultTrustStore
  ASSERT_NE(ssl.trustStore, nullptr);
  EXPECT_STREQ(ssl.trustStore, "/etc/orvix/broker-ca.pem");
  EXPECT_EQ(ssl.trustStore, cfg.TrustStore.c_str());
  EXPECT_EQ(ssl.keyStore, nullptr);
  EXPECT_EQ(ssl.privateKey, nullptr);
  EXPECT_EQ(ssl.CApath, nullptr);
  EXPECT_EQ(ssl.enableServerCertAuth, 1);
  EXPECT_EQ(ssl.verify, 1);
  EXPECT_EQ(ssl.disableDefaultTrustStore, 1);
  EXPECT_EQ(ssl.sslVersion, MQTT_SSL_VERSION_DEFAULT);
}

using TlsDeathTest = TlsTest;

TEST_F(TlsDeathTest, UnusableCaFileStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFile garbage("not a certificate\n");
  TempFile keyOnly("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  TempFile broken("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  TempFile empty("");
  for (const std::string& path : {std::string("/nonexistent/broker-ca.pem"), garbage.path(),
                                  keyOnly.path(), broken.path(), empty.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(defaultTLSConfig(path), ::testing::ExitedWithCode(2),
                "panic certPool.AppendCertsFromPEM failed");
  }
}

}  // namespace
}  // namespace mqlib::mq
