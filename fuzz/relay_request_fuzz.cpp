// Reads arbitrary bytes as an HTTP relay or open-API request and builds what the relay would
// send: never crashes; every URL it would send goes to the local server's address and port
// whatever the path and token, the header names and values it would send cannot start
// another header or request, and the body is JSON that reads back as the request's data.
#include <curl/curl.h>
#include <cctype>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/http_pool.h"
#include "lib/utils/json_writer.h"
#include "proxy/cloud/relay.h"

using fuzzsupport::Check;

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return "<none>";
  std::string s = v;
  curl_free(v);
  return s;
}

// A URL the checks let through reaches exactly `host`:`port`, as libcurl reads it (once as
// given and once as it is handed to the transfer).
void CheckDestination(const std::string& url, std::string_view scheme, std::string_view port) {
  if (mqlib::utils::CheckHttpURL(url)) return;
  std::string sent = url;
  for (int pass = 0; pass < 2; ++pass) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    Check(curl_url_set(u.get(), CURLUPART_URL, sent.c_str(), CURLU_URLENCODE) == CURLUE_OK);
    Check(Part(u.get(), CURLUPART_SCHEME) == scheme);
    Check(Part(u.get(), CURLUPART_HOST) == "127.0.0.1");
    Check(Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == port);
    Check(Part(u.get(), CURLUPART_USER) == "<none>");
    sent = Part(u.get(), CURLUPART_URL);
  }
}

// Whatever passes the header check is one line of a token name and a value without line
// breaks; the canonical name of a token is a token again, the same but for letter case.
void CheckHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    std::string key = mqlib::utils::CanonicalHeaderKey(name);
    Check(mqlib::utils::CanonicalHeaderKey(key) == key);
    Check(key.size() == name.size());
    if (mqlib::utils::CheckHttpHeader(key, value)) continue;
    Check(!mqlib::utils::CheckHttpHeader(name, value));
    Check(key.find_first_of(":\r\n \t") == std::string::npos && !key.empty());
    Check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

void CheckMethod(const std::string& method) {
  if (mqlib::utils::CheckHttpMethod(method)) return;
  Check(!method.empty() && method.find_first_of(" \r\n/") == std::string::npos);
}

// The body: JSON text without raw control characters or HTML-sensitive characters that a
// standard reader takes. Written again from what it reads (-0 becomes 0, \ufffd for a byte
// that was no UTF-8 becomes the character), it is stable from then on.
void CheckBody(const mqlib::msg::GenericValue& data, std::string_view absent) {
  std::string body =
      data.Present ? mqlib::utils::EncodeGenericJson(data.Value) : std::string(absent);
  for (unsigned char c : body) Check(c >= 0x20 && c != '<' && c != '>' && c != '&');
  nlohmann::json back = nlohmann::json::parse(body, nullptr, false);
  Check(!back.is_discarded());
  std::string again = mqlib::utils::EncodeGenericJson(back);
  nlohmann::json third = nlohmann::json::parse(again, nullptr, false);
  Check(!third.is_discarded() && mqlib::utils::EncodeGenericJson(third) == again);
}

std::string EscapedToken(std::string_view token) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "access_token=";
  for (unsigned char c : token) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

// The first byte picks the relay (and, for the open API, the peer); the rest is the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    mqlib::school::HTTPRequest r;
    if (r.UnPackMessage(in)) return 0;
    proxy::cloud::relayConfig cfg;
    std::string url = proxy::cloud::httpRequestUrl(cfg, r.Path, r.Token, r.SubSystem);
    Check(url.rfind(r.SubSystem.empty() ? "http://127.0.0.1:18089/api2/" : "https://127.0.0.1/",
                    0) == 0);
    // The token closes the URL, %-encoded (only letters, digits and "-._~" as they are).
    const std::string token = EscapedToken(r.Token);
    Check(url.size() >= token.size() &&
          url.compare(url.size() - token.size(), token.size(), token) == 0);
    CheckDestination(url, r.SubSystem.empty() ? "http" : "https",
                     r.SubSystem.empty() ? "18089" : "443");
    CheckMethod(r.Method.empty() ? "POST" : r.Method);
    CheckHeaders(r.Headers);
    CheckBody(r.Data, "null");
  } else {
    mqlib::school::OpenAPIRequest r;
    if (r.UnPackMessage(in)) return 0;
    auto peer = data[0] % 4 == 1 ? mqlib::ws_msg::PeerCloud : mqlib::ws_msg::PeerGroup;
    std::string url = proxy::cloud::getUrl(peer, r.Path, r.Token);
    Check(url.rfind("http://127.0.0.1:18090/", 0) == 0);
    std::string tail = peer == mqlib::ws_msg::PeerCloud ? "&peer=2" : "&peer=1";
    Check(url.size() > tail.size() &&
          url.compare(url.size() - tail.size(), tail.size(), tail) == 0);
    CheckDestination(url, "http", "18090");
    CheckMethod(r.Method.empty() ? "POST" : r.Method);
    CheckHeaders(r.Headers);
    CheckBody(r.Data, "{}");
  }
  return 0;
}
