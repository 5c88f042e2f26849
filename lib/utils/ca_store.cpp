/*
 * Keeps a parsed OpenSSL trust store and gives it to libcurl's TLS contexts. While a context is
 * set up, the callback asks Get for the current store; Get compares the file on disk with what was
 * loaded, reloads on a difference, and returns a reference that the callback drops again.
 */
#include "lib/utils/ca_store.h"

#include <openssl/ssl.h>

#include <utility>

namespace mqlib::utils {

bool CaStore::identity::operator==(const identity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

CaStore::CaStore(std::string file, std::string dir)
    : file_(std::move(file)), dir_(std::move(dir)) {}

CaStore::~CaStore() {
  X509_STORE_free(store_);
}

X509_STORE* CaStore::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st {};
  if (file_.empty() || ::stat(file_.c_str(), &st) != 0) {
    X509_STORE_free(store_);
    store_ = nullptr;
    return nullptr;
  }
  // Taken before loading: if the file changes during the load, the next Get sees another identity
  // and loads again.
  const identity now{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (store_ && now == loadedFrom_) {
    X509_STORE_up_ref(store_);
    return store_;
  }
  // Drops only the reference held here. With store_ null, a failed load is tried again at the next
  // Get, whatever loadedFrom_ holds.
  X509_STORE_free(store_);
  store_ = nullptr;
  X509_STORE* s = X509_STORE_new();
  if (!s) return nullptr;
  // Counts attempts, so a load that fails below is included.
  ++loads_;
  if (X509_STORE_load_file(s, file_.c_str()) != 1 ||
      (!dir_.empty() && X509_STORE_load_path(s, dir_.c_str()) != 1)) {
    X509_STORE_free(s);
    return nullptr;
  }
  store_ = s;
  loadedFrom_ = now;
  X509_STORE_up_ref(store_);
  return store_;
}

size_t CaStore::Loads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

CaStore& SystemCaStore() {
  static CaStore* store = [] {
    std::string file, dir;
    if (CURL* h = curl_easy_init()) {
      char* p = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p) file = p;
      // Cleared so that a failed second query cannot leave the file's path to be taken as the
      // directory.
      p = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAPATH, &p) == CURLE_OK && p) dir = p;
      curl_easy_cleanup(h);
    }
    return new CaStore(std::move(file), std::move(dir));  // lives as long as the process
  }();
  return *store;
}

namespace {

CURLcode onSslCtx(CURL*, void* sslCtx, void* user) {
  X509_STORE* s = static_cast<CaStore*>(user)->Get();
  if (!s) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), s);  // takes its own reference
  X509_STORE_free(s);
  return CURLE_OK;
}

}  // namespace

void UseCaStore(CURL* h, CaStore& store) {
  // No CA file or directory of the handle's own: nothing is read at the exchange.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &store);
}

}  // namespace mqlib::utils
