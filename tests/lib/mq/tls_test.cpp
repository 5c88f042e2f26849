#include "lib/mq/tls.h"

#include "lib/mq/client.h"
#include "lib/utils/metrics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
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
  TLSConfig cfg;
  ASSERT_FALSE(defaultTLSConfig(ca.path(), cfg));
  EXPECT_EQ(cfg.TrustStore, ca.path());
}

TEST_F(TlsTest, AcceptsOtherPemBlocksAroundTheCertificate) {
  TempFile ca(
      std::string("comment line\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n") +
      kCaPem);
  TLSConfig cfg;
  ASSERT_FALSE(defaultTLSConfig(ca.path(), cfg));
  EXPECT_EQ(cfg.TrustStore, ca.path());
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

// An unusable CA file is a failed attempt, not the end of the process: the error says why,
// and the file is read again at the next call, so a mended file is taken at once.
TEST_F(TlsTest, UnusableCaFileFailsTheCallAndIsReadAgainNextTime) {
  TempFile garbage("not a certificate\n");
  TempFile keyOnly("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  TempFile broken("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  TempFile empty("");
  for (const std::string& path : {std::string("/nonexistent/broker-ca.pem"), garbage.path(),
                                  keyOnly.path(), broken.path(), empty.path()}) {
    SCOPED_TRACE(path);
    TLSConfig cfg;
    utils::Error err = defaultTLSConfig(path, cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(
                  "certPool.AppendCertsFromPEM failed: broker CA file " + path + " unusable: ", 0),
              0u)
        << err.Text();
    EXPECT_TRUE(cfg.TrustStore.empty());
  }
  EXPECT_NE(defaultTLSConfig("/nonexistent/broker-ca.pem", *std::make_unique<TLSConfig>())
                .Text()
                .find("No such file or directory"),
            std::string::npos);

  // The operator mends the file: the next call takes it.
  FILE* f = std::fopen(garbage.path().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(kCaPem, f);
  std::fclose(f);
  TLSConfig cfg;
  EXPECT_FALSE(defaultTLSConfig(garbage.path(), cfg));
  EXPECT_EQ(cfg.TrustStore, garbage.path());
}

// A messaging client for a TLS broker whose CA file is unusable is not made (no process
// stop): its creation fails with the reason, which /ready shows as the link's last error,
// and a creation after the file was mended succeeds.
TEST_F(TlsTest, ClientCreationWithAnUnusableCaFileFailsAndNamesTheReason) {
  Init(1000, 0);
  TempFile ca("not a certificate\n");
  Config cfg;
  cfg.Broker = "tcps://127.0.0.1:1";
  cfg.BrokerCAFile = ca.path();
  cfg.Peer = 1;
  auto handler = [](Client*, const topic::Value&, std::string_view,
                    const std::optional<PeerInfo>&) { return utils::Error(); };
  std::shared_ptr<Client> c;
  utils::Error err = NewClient("x", &cfg, handler, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("certPool.AppendCertsFromPEM failed: broker CA file " + ca.path(), 0),
            0u)
      << err.Text();
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(metrics::CloudLinkStatus(1).lastError, err.Text());

  FILE* f = std::fopen(ca.path().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(kCaPem, f);
  std::fclose(f);
  ASSERT_FALSE(NewClient("x", &cfg, handler, c));
  ASSERT_NE(c, nullptr);
  c->Disconnect();
}

}  // namespace
}  // namespace mqlib::mq
