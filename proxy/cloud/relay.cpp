#include "proxy/cloud/relay.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include "lib/mq/payload.h"
#include "lib/protocol/school/school.h"
#include "lib/utils/json_writer.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/metrics.h"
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

// The error of a failed exchange, as a standard client words it: `Post "URL": reason`.
std::string exchangeError(std::string_view method, const std::string& maskedURL,
                          const std::string& reason) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = mqlib::utils::ToLowerAscii(op[i]);
  return op + " \"" + maskedURL + "\": " + reason;
}

// The token as a query value: every byte but the unreserved ones (letters, digits, "-",
// ".", "_", "~") %-encoded, so that it cannot end its parameter or the query.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string withToken(std::string_view path, std::string_view token) {
  std::string out(path);
  out += path.find('?') != std::string_view::npos ? "&access_token=" : "?access_token=";
  out += queryEscape(token);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// `s` with every well-formed %XX escape decoded (others kept as they are).
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
        (lo = hexValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Why a peer's path may not go out (empty when it may, exactly as given): a "." or ".."
// segment, raw or %-encoded (also behind an encoded "/" or "\\", and with parameters of its
// own after a ";", as in "..;"), would leave the API's prefix once a URL parser or the local
// server resolves it; a fragment would drop the parameters the relay appends; for the open
// API, a query parameter of the path's own named peer would stand before the relay's and be
// read in its place. A parameter access_token of the path's own goes out as it is: the
// sender writes the token member as well, so it speaks for nobody else.
std::string pathRefusal(std::string_view path, bool openAPI) {
  if (path.find('#') != std::string_view::npos) return "fragment in path";
  const size_t q = path.find('?');
  const std::string decoded = percentDecoded(path.substr(0, q));
  size_t start = 0;
  for (size_t i = 0; i <= decoded.size(); ++i) {
    if (i < decoded.size() && decoded[i] != '/' && decoded[i] != '\\') continue;
    std::string_view seg = std::string_view(decoded).substr(start, i - start);
    seg = seg.substr(0, seg.find(';'));
    if (seg == "." || seg == "..") return "dot segment in path";
    start = i + 1;
  }
  if (!openAPI || q == std::string_view::npos) return {};
  std::string_view query = path.substr(q + 1);
  while (!query.empty()) {
    size_t end = query.find_first_of("&;");
    std::string_view param = query.substr(0, end);
    std::string name = percentDecoded(param.substr(0, param.find('=')));
    if (mqlib::utils::EqualFold(name, "peer")) return "peer parameter in path";
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return {};
}

// True (after the warning) when the path is refused.
bool refusePath(std::string_view path, bool openAPI) {
  std::string why = pathRefusal(path, openAPI);
  if (why.empty()) return false;
  log::Warnf("refuse relay path:{}, err:{}", logURL(path), why);
  return true;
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
mqMsgReply reply(msg::Code code, msg::ID id, std::string data) {
  Response body;
  body.Data = std::move(data);
  return makeReply(code, id, std::move(body));
}

HttpPool& poolOf(const relayConfig& cfg) {
  return cfg.pool ? *cfg.pool : gHTTPClientPool();
}

// Relays in flight, both kinds together, and the bytes of their requests: one share per
// peer (bounds.h), so that what one peer keeps waiting never refuses the other's.
struct relayShare {
  std::atomic<size_t> count{0};
  std::atomic<size_t> bytes{0};
};
relayShare gShares[2];  // [0] the group server (and anything not the cloud), [1] the cloud

relayShare& shareOf(mqlib::ws_msg::PeerType peer) {
  return gShares[peer == mqlib::ws_msg::PeerCloud ? 1 : 0];
}

// What a relay's request holds while it is in flight.
size_t requestBytes(const HttpRequest& h) {
  size_t n = h.url.size() + h.body.size() + h.method.size();
  for (const auto& [name, value] : h.headers) n += name.size() + value.size();
  return n;
}

// Takes a place in the peer's share of the relays in flight, or refuses (false, with the
// warning naming the bound).
bool takeRelaySlot(const relayConfig& cfg, relayShare& share, size_t bytes, msg::ID id) {
  const size_t n = share.count.fetch_add(1);
  const size_t b = share.bytes.fetch_add(bytes);
  if (n < cfg.maxInFlight && b + bytes <= cfg.maxInFlightBytes) return true;
  share.count.fetch_sub(1);
  share.bytes.fetch_sub(bytes);
  static auto& rejected = mqlib::metrics::DispatchRejectedCounter("relays_in_flight");
  rejected.Increment();
  if (n >= cfg.maxInFlight) {
    log::Warnf("relays in flight reached the bound of {}, refuse msg:{}", cfg.maxInFlight, id);
  } else {
    log::Warnf("relay bytes in flight reached the bound of {}, refuse msg:{} of {} bytes",
               cfg.maxInFlightBytes, id, bytes);
  }
  return false;
}

// Counts the relay (in flight, then by result code with its latency) around `done`.
mqMsgDone metered(mqlib::metrics::RelayKind kind, mqMsgDone done) {
  mqlib::metrics::RelayStarted(kind);
  return [kind, started = std::chrono::steady_clock::now(), inner = std::move(done)](mqMsgReply r) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    mqlib::metrics::RelayDone(kind, r.code, took.count());
    inner(std::move(r));
  };
}

// Bytes of an MQTT variable byte integer of value `n`.
size_t varIntLen(size_t n) {
  return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4;
}

}  // namespace

size_t replyPacketSize(size_t topicLen, size_t bodyLen) {
  // Variable header: the topic with its length, the packet identifier (QoS 1), the
  // properties with their length (the Message Expiry Interval: identifier and four bytes).
  // Payload: the response head as hex text, then the body.
  constexpr size_t kProps = 5;
  const size_t remaining =
      2 + topicLen + 2 + varIntLen(kProps) + kProps + 2 * mqlib::mq::v1ResponseHeadLen + bodyLen;
  return 1 + varIntLen(remaining) + remaining;  // the fixed header in front
}

size_t replyRoom(size_t maxPacket, size_t topicLen) {
  const size_t empty = replyPacketSize(topicLen, 0);
  if (empty > maxPacket) return 0;
  // The remaining length's own size grows with the body: the largest body that fits is one
  // of four candidates, one per size of it.
  size_t best = 0;
  const size_t base = empty - 1 - varIntLen(empty - 2);  // the remaining length of no body
  for (size_t vl = 1; vl <= 4; ++vl) {
    if (maxPacket < 1 + vl + base) continue;
    const size_t body = maxPacket - 1 - vl - base;
    if (varIntLen(base + body) <= vl) best = std::max(best, body);
  }
  return best;
}

namespace {

// The largest response body that its reply can carry: the broker's Maximum Packet Size
// (what the box can hold, kMaxInboundPacket, when the broker names none or more) less what
// the publish carries besides the body. 0: not even an empty reply fits.
size_t roomForReply(const mqMsgRequest& req, msg::ID replyID) {
  uint32_t max = req.mqClient ? req.mqClient->MaxPacketSize() : mqlib::mq::kMQTTMaxPacket;
  max = std::min(max, mqlib::mq::kMaxInboundPacket);
  // The reply's topic: the response topic followed by the answer's ID in decimal.
  const size_t topicLen =
      (req.peer ? req.peer->responseTopic.size() : 0) + std::to_string(replyID).size();
  return proxy::cloud::replyRoom(max, topicLen);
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
// exchange completes. It holds a place in its peer's share of the relays in flight until it
// is answered; past the bound it answers 5 at once.
void exchange(const relayConfig& cfg, const relayKind& kind, const mqMsgRequest& req, HttpRequest h,
              mqMsgDone done) {
  relayShare& share = shareOf(req.peerType);
  const size_t bytes = requestBytes(h);
  if (!takeRelaySlot(cfg, share, bytes, req.id)) {
    return done(kind.reply(msg::ReturnHTTPReqFailed, {}));
  }
  done = [&share, bytes, inner = std::move(done)](mqMsgReply r) {
    share.count.fetch_sub(1);
    share.bytes.fetch_sub(bytes);
    inner(std::move(r));
  };
  mqlib::utils::Error err = mqlib::utils::CheckHttpMethod(h.method);
  if (!err) err = mqlib::utils::CheckHttpURL(h.url);
  if (err) {
    log::Warnf("new http request failed, err:{}, url:{}", err.Text(), logURL(h.url));
    return done(kind.reply(msg::ReturnFailed, {}));
  }
  std::string method = h.method;
  // The URL as a log line shows it is made only when a line is written.
  std::string url = h.url;
  h.checked = true;
  poolOf(cfg).Do(std::move(h), [&kind, done, method, url = std::move(url)](HttpResult res) {
    msg::Code code = msg::ReturnSuccess;
    switch (res.outcome) {
      case HttpResult::Ok:
        break;
      case HttpResult::DoFailed: {
        const std::string shownURL = logURL(url);
        kind.doFailed(exchangeError(method, shownURL, res.err), shownURL);
        code = msg::ReturnHTTPReqFailed;
        res.body.clear();
        break;
      }
      case HttpResult::ReadFailed:
        kind.readFailed(res.err, logURL(url));
        code = msg::ReturnFailed;
        res.body.clear();
        break;
    }
    done(kind.reply(code, std::move(res.body)));
  });
}

void httpRelay(const relayConfig& cfg, const mqMsgRequest& req, mqMsgDone done) {
  done = metered(mqlib::metrics::RelayKind::Http, std::move(done));
  school::HTTPRequest r;
  if (r.UnPackMessage(req.body)) return done(kHTTPRelay.reply(msg::ReturnParamInvalid, {}));
  if (refusePath(r.Path, false)) return done(kHTTPRelay.reply(msg::ReturnParamInvalid, {}));
  HttpRequest h;
  h.body = r.Data.Present ? mqlib::utils::EncodeGenericJson(r.Data.Value) : "null";
  h.url = httpRequestUrl(cfg, r.Path, r.Token, r.SubSystem);
  h.method = r.Method.empty() ? "POST" : r.Method;
  h.headers = canonicalHeaders(r.Headers);
  h.timeout = cfg.httpTimeout;
  h.maxBody = std::max<size_t>(roomForReply(req, msg::IDHTTPResponse), 1);
  exchange(cfg, kHTTPRelay, req, std::move(h), std::move(done));
}

void openAPIRelay(const relayConfig& cfg, const mqMsgRequest& req, mqMsgDone done) {
  done = metered(mqlib::metrics::RelayKind::OpenAPI, std::move(done));
  school::OpenAPIRequest r;
  if (mqlib::utils::Error err = r.UnPackMessage(req.body)) {
    log::Errorf("unpack open api msg:{} failed, err:{}",
                mqlib::utils::MaskedForLog(req.body, kMaxLoggedBody), printable(err.Text()));
    return done(kOpenAPIRelay.reply(msg::ReturnParamInvalid, {}));
  }
  if (refusePath(r.Path, true)) return done(kOpenAPIRelay.reply(msg::ReturnParamInvalid, {}));
  HttpRequest h;
  h.body = r.Data.Present ? mqlib::utils::EncodeGenericJson(r.Data.Value) : "{}";
  h.url = getUrl(req.peerType, r.Path, r.Token, cfg.openAPIBase);
  h.method = r.Method.empty() ? "POST" : r.Method;
  h.headers = canonicalHeaders(r.Headers);
  h.timeout = cfg.openAPITimeout;
  h.maxBody = std::max<size_t>(roomForReply(req, msg::IDOpenAPIResponse), 1);
  exchange(cfg, kOpenAPIRelay, req, std::move(h), std::move(done));
}

}  // namespace

mqlib::utils::HttpPoolSettings httpClientPoolSettings() {
  mqlib::utils::HttpPoolSettings s;
  s.connectTimeout = std::chrono::seconds(10);  // the TLS handshake bound (TCP is loopback)
  s.maxIdle = 20;
  s.maxIdlePerHost = 10;
  s.idleTimeout = std::chrono::seconds(30);
  s.maxRedirects = 10;
  // A redirect elsewhere (another port, another host) would make the relay a client of
  // whatever the local server names: it goes back to the requester as the answer instead.
  s.sameOriginRedirects = true;
  s.insecureLoopbackTLS = true;
  // Room for every relay in flight of both peers: handing one over never waits (the receive
  // path does it).
  s.queueCapacity = 2 * kMaxRelaysInFlight;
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
  return gShares[0].count.load() + gShares[1].count.load();
}

size_t relaysInFlight(mqlib::ws_msg::PeerType peer) {
  return shareOf(peer).count.load();
}

}  // namespace proxy::cloud
