#pragma once
// One trust store per CA file for the whole process.
//
// A TLS client that reads its CA file at every exchange parses every certificate of it
// again (the system bundle holds well over a hundred) and frees them afterwards, on
// whatever thread ran the exchange. A CaStore parses the file once into an OpenSSL
// X509_STORE and hands that same store to every exchange; libcurl handles get it through
// their SSL_CTX callback (UseCaStore), so they read no CA file themselves.
//
// A change of the file on disk still counts at the next exchange, as it did when every
// exchange read the file: each Get compares the file's identity (device, inode, size,
// modification time) with the one the store was loaded from and loads the file again when
// it differs. Exchanges that hold the old store keep it until they end.
//
// Thread-safe: Get may be called from any thread; an X509_STORE is safe for concurrent
// verifications.

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstddef>
#include <mutex>
#include <string>

namespace mqlib::utils {

class CaStore {
 public:
  // `file`: a PEM bundle; `dir`: a hashed certificate directory looked up on demand (either
  // may be empty).
  CaStore(std::string file, std::string dir);
  ~CaStore();
  CaStore(const CaStore&) = delete;
  CaStore& operator=(const CaStore&) = delete;

  // The store for the file as it is on disk now, with one reference for the caller
  // (X509_STORE_free it); nullptr when the file cannot be read or holds no certificate.
  X509_STORE* Get();
  // How many times the file has been loaded.
  size_t Loads();
  const std::string& File() const { return file_; }

 private:
  struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const identity& o) const;
  };

  const std::string file_;
  const std::string dir_;
  std::mutex mutex_;
  X509_STORE* store_ = nullptr;  // one reference held here
  identity loadedFrom_{};
  size_t loads_ = 0;
};

// The store of libcurl's default trust (its built-in CA bundle and directory: the system's
// roots), shared by every exchange of the process.
CaStore& SystemCaStore();

// Makes the exchanges of `h` verify against `store` (which must outlive them) instead of
// reading a CA file of their own. An exchange fails (CURLE_SSL_CACERT_BADFILE) when the
// store has no certificate.
void UseCaStore(CURL* h, CaStore& store);

}  // namespace mqlib::utils
