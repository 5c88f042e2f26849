#include "lib/utils/http_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "lib/utils/ca_store.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"

namespace mqlib::utils {
namespace {

std::once_flag gCurlInitOnce;

void curlInitOnce() {
  std::call_once(gCurlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct exchange {
  CURL* handle = nullptr;
  std::string body;
  bool bodyTooLarge = false;
  std::chrono::steady_clock::time_point tcpUpAt{};
  bool tcpUp = false;
  bool handshakeTimedOut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  size_t len = size * n;
  if (ex->body.size() + len > kHttpMaxBody) {
    ex->bodyTooLarge = true;
    return 0;  // makes curl fail with a write error
  }
  ex->body.append(data, len);
  return len;
}

// Bounds the TLS handshake: curl calls this about once a second while it waits, also
// during connection set-up. The TCP connection is up once curl knows its local port;
// the handshake is done once curl has recorded its end (APPCONNECT time).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<exchange*>(user);
  curl_off_t appconnect = 0;
  if (curl_easy_getinfo(ex->handle, CURLINFO_APPCONNECT_TIME_T, &appconnect) == CURLE_OK &&
      appconnect > 0)
    return 0;
  auto now = std::chrono::steady_clock::now();
  if (!ex->tcpUp) {
    long localPort = 0;
    if (curl_easy_getinfo(ex->handle, CURLINFO_LOCAL_PORT, &localPort) == CURLE_OK &&
        localPort > 0) {
      ex->tcpUp = true;
      ex->tcpUpAt = now;
    }
    return 0;
  }
  if (now - ex->tcpUpAt > kHttpHandshakeTimeout) {
    ex->handshakeTimedOut = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

RetCode HttpPost(const std::string& url, std::string_view post, std::string& body) {
  body.clear();
  curlInitOnce();
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) {
    log::Debugf("http post url:{} failed, error:{}", MaskUrlQuery(url), "curl_easy_init failed");
    return ReturnError;
  }
  CURL* h = handle.get();
  exchange ex;
  ex.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  if (raw) {
    // No "Expect: 100-continue" round trip for larger bodies.
    curl_slist* more = curl_slist_append(raw, "Expect:");
    if (more) raw = more;
  }
  std::unique_ptr<curl_slist, SlistFree> headers(raw);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The system's trusted roots (libcurl's built-in bundle path, loaded once for the process)
  // and the host name. No CURLOPT_PROXY: the proxy environment variables apply.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  UseCaStore(h, SystemCaStore());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kHttpConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kHttpTotalTimeout).count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text;
    if (ex.handshakeTimedOut) {
      text = "TLS handshake timeout";
    } else if (ex.bodyTooLarge) {
      text = "response body larger than " + std::to_string(kHttpMaxBody) + " bytes";
    } else {
      text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
      // The answer had begun: its body could not be read.
      log::Debugf("get post response data failed, url:{}, error:{}",
                  PrintableForLog(MaskUrlQuery(url)), PrintableForLog(text));
    } else {
      log::Debugf("http post url:{} failed, error:{}", PrintableForLog(MaskUrlQuery(url)),
                  PrintableForLog(text));
    }
    return ReturnError;
  }
  body = std::move(ex.body);
  return ReturnOk;
}

}  // namespace mqlib::utils
