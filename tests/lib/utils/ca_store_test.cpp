// The shared trust store: loaded once for many exchanges, loaded again when its file
// changes, and the only trust of the handles that use it.
#include "lib/utils/ca_store.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/files.h"
#include "tests/testutil/loopback.h"

namespace mqlib::utils {
namespace {

// A self-signed certificate in PEM, new at each call.
std::string SelfSignedPem(const char* name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// Accepts TCP connections on 127.0.0.1 and closes each at once: a TLS client gets as far
// as setting up its TLS context, then its handshake fails.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = testutil::BindLoopback(port_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) ::close(c);
        }
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One exchange of a new handle that verifies against `store`.
CURLcode Exchange(const std::string& url, CaStore& store) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  UseCaStore(h, store);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

TEST(CaStore, OneLoadServesManyExchangesUntilTheFileChanges) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/ca.pem";
  testutil::WriteFile(path, SelfSignedPem("first"));
  CaStore store(path, "");
  ClosingListener server;

  // Two exchanges, each with a handle of its own, on two threads.
  std::vector<std::thread> exchanges;
  std::atomic<int> reached{0};
  for (int i = 0; i < 2; ++i) {
    exchanges.emplace_back([&] {
      // The store is there: the exchange gets past its TLS set-up and fails on the peer.
      if (Exchange(server.Url(), store) != CURLE_SSL_CACERT_BADFILE) ++reached;
    });
  }
  for (auto& t : exchanges) t.join();
  EXPECT_EQ(reached.load(), 2);
  EXPECT_EQ(store.Loads(), 1u);

  X509_STORE* a = store.Get();
  X509_STORE* b = store.Get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(store.Loads(), 1u);

  // Another file in its place (a new inode, another size): read again at the next use;
  // the store an exchange already holds stays valid.
  testutil::WriteFile(path + ".new", SelfSignedPem("second, with a longer name"));
  std::filesystem::rename(path + ".new", path);
  EXPECT_NE(Exchange(server.Url(), store), CURLE_SSL_CACERT_BADFILE);
  EXPECT_EQ(store.Loads(), 2u);
  X509_STORE* c = store.Get();
  EXPECT_NE(c, a);
  X509_STORE_free(a);
  X509_STORE_free(b);
  X509_STORE_free(c);
}

TEST(CaStore, NoUsableFileFailsTheExchangeWithoutOtherTrust) {
  testutil::TempDir dir;
  ClosingListener server;
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"not a certificate", "hello\n"},
      {"broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path() + "/" + c.name;
    if (c.content) testutil::WriteFile(path, c.content);
    CaStore store(path, "");
    EXPECT_EQ(store.Get(), nullptr);
    // Neither the system's bundle nor any other CA file is read in its place.
    EXPECT_EQ(Exchange(server.Url(), store), CURLE_SSL_CACERT_BADFILE);
  }
}

}  // namespace
}  // namespace mqlib::utils
