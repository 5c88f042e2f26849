#include "proxy/cloud/relay.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/protocol/school/school.h"
#include "lib/utils/json_writer.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"
#include "proxy/cloud/bounds.h"

namespace proxy::cloud {
namespace {

namespace log = mqlib::log;
namespace msg = mqlib::msg;
namespace school = mqlib::school;
using mqlib::utils::HttpPool;
using mqlib::utils::HttpRequest;
using mqlib::utils::HttpResult;

// A raw message shown in a log line is cut to this many bytes.
constexpr size_t kMaxLoggedBody = 4096;

// Texts shown in a log line stay one line: control bytes and broken UTF-8 as \xNN.
std::string printable(std::string_view s) {
  return mqlib::utils::PrintableForLog(s, s.size());
}

// A URL as a log line shows it: the access token masked.
std::string logURL(std::string_view url) {
  return printable(mqlib::utils::MaskUrlQuery(url));
}

// A raw cloud message as a log line shows it: the token masked, cut to kMaxLoggedBody.
std::string logBody(std::string_view body) {
  return mqlib::utils::PrintableForLog(mqlib::utils::MaskJsonTokens(body), kMaxLoggedBody);
}

// The error of a failed exchange, as a standard client words it: `Post "URL": reason`.
std::string exchangeError(std::string_view method, const std::string& maskedURL,
                          const std::string& reason) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = mqlib::utils::ToLowerAscii(op[i]);
  return op + " \"" + maskedURL + "\": " + reason;
}

std::string withToken(std::string_view path, std::string_view token) {
  std::string out(path);
  out += path.find('?') != std::string_view::npos ? "&access_token=" : "?access_token=";
  out += token;
  return out;
}

// Every member under its canonical name; a later member of the same name replaces an
// earlier one.
std::vector<std::pair<std::string, std::string>> canonicalHeaders(
    const std::map<std::string, std::string>& members) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : members) {
    std::string key = mqlib::utils::CanonicalHeaderKey(name);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == key; });
    if (it != out.end()) {
      it->second = value;
    } else {
      out.emplace_back(std::move(key), value);
    }
  }
  return out;
}

template <typename Response>
mqMsgReply reply(msg::Code code, msg::ID id, std::string data = {}) {
  auto body = std::make_unique<Response>();
  body->Data = std::move(data);
  return mqMsgReply{code, id, std::move(body)};
}

HttpPool& poolOf(const relayConfig& cfg) {
  return cfg.pool ? *cfg.pool : gHTTPClientPool();
}

// Relays in flight, both kinds and all peers together (bounds.h).
std::atomic<size_t> gRelaysInFlight{0};

// Takes a place among the relays in flight, or refuses (false, with the warning).
bool takeRelaySlot(const relayConfig& cfg, msg::ID id) {
  if (gRelaysInFlight.fetch_add(1) < cfg.maxInFlight) return true;
  gRelaysInFlight.fetch_sub(1);
  log::Warnf("relays in flight reached the bound of {}, refuse msg:{}", cfg.maxInFlight, id);
  return false;
}

// The largest response body that fits into the reply: what the broker accepts from us.
size_t replyRoom(const mqMsgRequest& req) {
  return req.mqClient ? req.mqClient->MaxPacketSize() : mqlib::mq::kMQTTMaxPacket;
}

// What tells the two relays apart once their request is built: the reply they answer
// with and how they log a failed exchange.
struct relayKind {
  mqMsgReply (*reply)(msg::Code code, std::string data);
  void (*doFailed)(const std::string& err, const std::string& shownURL);
  void (*readFailed)(const std::string& err, const std::string& shownURL);
};

const relayKind kHTTPRelay = {
    [](msg::Code code, std::string data) {
      return reply<school::HTTPResponse>(code, msg::IDHTTPResponse, std::move(data));
    },
    [](const std::string& err, const std::string& url) {
      log::Warnf("http do request failed, err:{}, url:{}", err, url);
    },
    [](const std::string& err, const std::string& url) {
      log::Warnf("http do request read all failed, err:{}, url:{}", err, url);
    },
};

const relayKind kOpenAPIRelay = {
    [](msg::Code code, std::string data) {
      return reply<school::OpenAPIResponse>(code, msg::IDOpenAPIResponse, std::move(data));
    },
    [](const std::string& err, const std::string&) { log::Errorf("http do failed, err:{}", err); },
    [](const std::string& err, const std::string&) {
      log::Errorf("io read body failed, err:{}", err);
    },
};

// Checks the built request and hands it to the pool; `done` gets the answer when the
// exchange completes. The caller holds a relay slot, given back here once it is answered.
void exchange(const relayConfig& cfg, const relayKind& kind, HttpRequest h, mqMsgDone done) {
  done = [inner = std::move(done)](mqMsgReply r) {
    gRelaysInFlight.fetch_sub(1);
    inner(std::move(r));
  };
  std::string shownURL = logURL(h.url);
  mqlib::utils::Error err = mqlib::utils::CheckHttpMethod(h.method);
  if (!err) err = mqlib::utils::CheckHttpURL(h.url);
  if (err) {
    log::Warnf("new http request failed, err:{}, url:{}", err.Text(), shownURL);
    return done(kind.reply(msg::ReturnFailed, {}));
  }
  std::string method = h.method;
  poolOf(cfg).Do(std::move(h), [&kind, done, method, shownURL](HttpResult res) {
    msg::Code code = msg::ReturnSuccess;
    switch (res.outcome) {
      case HttpResult::Ok:
        break;
      case HttpResult::DoFailed:
        kind.doFailed(exchangeError(method, shownURL, res.err), shownURL);
        code = msg::ReturnHTTPReqFailed;
        res.body.clear();
        break;
      case HttpResult::ReadFailed:
        kind.readFailed(res.err, shownURL);
        code = msg::ReturnFailed;
        res.body.clear();
        break;
    }
    done(kind.reply(code, std::move(res.body)));
  });
}

void httpRelay(const relayConfig& cfg, const mqMsgRequest& req, mqMsgDone done) {
  if (!takeRelaySlot(cfg, req.id)) return done(kHTTPRelay.reply(msg::ReturnHTTPReqFailed, {}));
  school::HTTPRequest r;
  if (r.UnPackMessage(req.body)) {
    gRelaysInFlight.fetch_sub(1);
    return done(kHTTPRelay.reply(msg::ReturnParamInvalid, {}));
  }
  HttpRequest h;
  h.body = r.Data.Present ? mqlib::utils::EncodeGenericJson(r.Data.Value) : "null";
  h.url = httpRequestUrl(cfg, r.Path, r.Token, r.SubSystem);
  h.method = r.Method.empty() ? "POST" : r.Method;
  h.headers = canonicalHeaders(r.Headers);
  h.timeout = cfg.httpTimeout;
  h.maxBody = replyRoom(req);
  exchange(cfg, kHTTPRelay, std::move(h), std::move(done));
}

void openAPIRelay(const relayConfig& cfg, const mqMsgRequest& req, mqMsgDone done) {
  if (!takeRelaySlot(cfg, req.id)) {
    return done(kOpenAPIRelay.reply(msg::ReturnHTTPReqFailed, {}));
  }
  school::OpenAPIRequest r;
  if (mqlib::utils::Error err = r.UnPackMessage(req.body)) {
    gRelaysInFlight.fetch_sub(1);
    log::Errorf("unpack open api msg:{} failed, err:{}", logBody(req.body), printable(err.Text()));
    return done(kOpenAPIRelay.reply(msg::ReturnParamInvalid, {}));
  }
  HttpRequest h;
  h.body = r.Data.Present ? mqlib::utils::EncodeGenericJson(r.Data.Value) : "{}";
  h.url = getUrl(req.peerType, r.Path, r.Token, cfg.openAPIBase);
  h.method = r.Method.empty() ? "POST" : r.Method;
  h.headers = canonicalHeaders(r.Headers);
  h.timeout = cfg.openAPITimeout;
  h.maxBody = replyRoom(req);
  exchange(cfg, kOpenAPIRelay, std::move(h), std::move(done));
}

}  // namespace

mqlib::utils::HttpPoolSettings httpClientPoolSettings() {
  mqlib::utils::HttpPoolSettings s;
  s.connectTimeout = std::chrono::seconds(10);  // the TLS handshake bound (TCP is loopback)
  s.maxIdle = 20;
  s.maxIdlePerHost = 10;
  s.idleTimeout = std::chrono::seconds(30);
  s.maxRedirects = 10;
  s.insecureLoopbackTLS = true;
  // Room for every relay in flight: handing one over never waits (the receive path does it).
  s.queueCapacity = kMaxRelaysInFlight;
  return s;
}

HttpPool& gHTTPClientPool() {
  // Never destroyed: request tasks may still use it while the process ends.
  static HttpPool* pool = new HttpPool(httpClientPoolSettings());
  return *pool;
}

std::string httpRequestUrl(const relayConfig& cfg, std::string_view path, std::string_view token,
                           std::string_view system) {
  std::string target = withToken(path, token);
  std::string url = system.empty() ? cfg.apiBase + cfg.apiPrefix : cfg.systemBase;
  if (target.empty() || target[0] != '/') url += '/';
  return url + target;
}

std::string getUrl(mqlib::ws_msg::PeerType peerType, std::string_view path, std::string_view token,
                   std::string_view base) {
  const int peer =
      peerType == mqlib::ws_msg::PeerCloud ? mqlib::ws_msg::PeerCloud : mqlib::ws_msg::PeerGroup;
  std::string url(base);
  if (path.empty() || path[0] != '/') url += '/';
  url = withToken(url.append(path), token);
  return url + "&peer=" + std::to_string(peer);
}

mqMsgEntry newHTTPRequestHandler(relayConfig cfg) {
  auto c = std::make_shared<const relayConfig>(std::move(cfg));
  return {[c](std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
            httpRelay(*c, *req, std::move(done));
          },
          runOn::now};
}

mqMsgEntry newOpenAPIRequestHandler(relayConfig cfg) {
  auto c = std::make_shared<const relayConfig>(std::move(cfg));
  return {[c](std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
            openAPIRelay(*c, *req, std::move(done));
          },
          runOn::now};
}

size_t relaysInFlight() {
  return gRelaysInFlight.load();
}

void httpRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  static const relayConfig cfg;
  httpRelay(cfg, *req, std::move(done));
}

void openAPIRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  static const relayConfig cfg;
  openAPIRelay(cfg, *req, std::move(done));
}

}  // namespace proxy::cloud
