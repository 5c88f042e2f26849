#include "proxy/manager/status.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/utils/json_writer.h"
#include "lib/utils/metrics.h"

namespace proxy::manager::status {

namespace metrics = mqlib::metrics;
using mqlib::utils::JsonWriter;

namespace {

struct Registered {
  std::mutex mutex;  // leaf; guards everything below
  std::shared_ptr<const Sources> sources = std::make_shared<Sources>();
  std::shared_ptr<const std::function<std::vector<TunnelView>()>> tunnels;
  std::shared_ptr<const std::function<std::vector<QueueView>()>> dispatch;
};

Registered& reg() {
  static auto* r = new Registered();  // never destroyed: pages may run at exit
  return *r;
}

std::shared_ptr<const Sources> sources() {
  std::lock_guard<std::mutex> lock(reg().mutex);
  return reg().sources;
}

std::string wallText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

double ageSeconds(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) /
         1000.0;
}

// "since": {"age_seconds": .., "wall": ".."}
void writeSince(JsonWriter& w, std::chrono::steady_clock::time_point since,
                std::chrono::system_clock::time_point wall) {
  w.Key("since").BeginObject();
  w.Key("age_seconds").Double(ageSeconds(since));
  w.Field("wall", wallText(wall));
  w.EndObject();
}

void writeLastError(JsonWriter& w, const std::string& text,
                    std::chrono::system_clock::time_point at) {
  w.Field("last_error", text);
  if (text.empty()) {
    w.Key("last_error_wall").Null();
  } else {
    w.Field("last_error_wall", wallText(at));
  }
}

struct LocalSnapshot {
  bool connected = false;
  std::chrono::steady_clock::time_point since;
  std::chrono::system_clock::time_point sinceWall;
  std::string lastError;
};

LocalSnapshot localSnapshot(const Sources& s) {
  LocalSnapshot l;
  l.connected = s.localConnected ? s.localConnected() : metrics::LocalLinkUp();
  l.since = metrics::LocalLinkSince();
  l.sinceWall = metrics::LocalLinkSinceWall();
  l.lastError = metrics::LocalLinkLastError();
  return l;
}

void writeLocal(JsonWriter& w, const LocalSnapshot& l) {
  w.Field("state", l.connected ? "connected" : "disconnected");
  writeSince(w, l.since, l.sinceWall);
  w.Field("last_error", l.lastError);
}

// One cloud client's state as /ready and /debug/state show it. The state comes from the
// client itself; since-when and the last error from what its link reported.
void writeCloudCommon(JsonWriter& w, const CloudView& c) {
  metrics::LinkStatus st = metrics::CloudLinkStatus(c.peer);
  w.Field("peer", metrics::PeerName(c.peer));
  w.Field("state", linkStateName(c.state));
  w.Field("state_code", static_cast<int>(c.state));
  if (st.known) {
    writeSince(w, st.since, st.sinceWall);
  } else {
    w.Key("since").Null();
  }
  writeLastError(w, st.lastError, st.lastErrorWall);
}

Page jsonPage(int status, std::string body) {
  body += '\n';
  return {status, "application/json", std::move(body)};
}

}  // namespace

const char* linkStateName(uint8_t state) {
  static constexpr const char* kNames[] = {"connect_failed", "connected", "reconnecting", "joining",
                                           "join_failed",    "upgrade",   "online"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

void linkStateChanged(int8_t peer, uint8_t state) {
  metrics::CloudLinkState(peer, state, linkStateName(state));
}

void linkError(int8_t peer, std::string_view text) {
  metrics::CloudLinkError(peer, text);
}

void SetSources(Sources s) {
  auto p = std::make_shared<const Sources>(std::move(s));
  std::lock_guard<std::mutex> lock(reg().mutex);
  reg().sources = std::move(p);
}

void SetTunnelStateProvider(std::function<std::vector<TunnelView>()> provider) {
  auto p =
      provider
          ? std::make_shared<const std::function<std::vector<TunnelView>()>>(std::move(provider))
          : nullptr;
  std::lock_guard<std::mutex> lock(reg().mutex);
  reg().tunnels = std::move(p);
}

void SetDispatchStateProvider(std::function<std::vector<QueueView>()> provider) {
  auto p =
      provider
          ? std::make_shared<const std::function<std::vector<QueueView>()>>(std::move(provider))
          : nullptr;
  std::lock_guard<std::mutex> lock(reg().mutex);
  reg().dispatch = std::move(p);
}

Page ReadyPage() {
  auto src = sources();
  LocalSnapshot local = localSnapshot(*src);
  std::vector<CloudView> clouds = src->clouds ? src->clouds() : std::vector<CloudView>{};

  std::vector<std::string> reasons;
  if (!local.connected) {
    reasons.push_back(local.lastError.empty() ? std::string("local link: disconnected")
                                              : "local link: disconnected: " + local.lastError);
  }
  for (const auto& c : clouds) {
    if (c.state == kOnline) continue;
    std::string why = fmt::format("{}: {}", metrics::PeerName(c.peer), linkStateName(c.state));
    std::string err = metrics::CloudLinkStatus(c.peer).lastError;
    if (!err.empty()) why += ": " + err;
    reasons.push_back(std::move(why));
  }
  const bool ready = reasons.empty();

  JsonWriter w;
  w.BeginObject();
  w.Key("ready").Bool(ready);
  w.Key("reasons").StringList(reasons);
  w.Key("local_link").BeginObject();
  writeLocal(w, local);
  w.EndObject();
  w.Key("cloud").BeginArray();
  for (const auto& c : clouds) {
    w.BeginObject();
    writeCloudCommon(w, c);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return jsonPage(ready ? 200 : 503, w.Take());
}

Page LivePage() {
  auto src = sources();
  const bool live = src->live ? src->live() : true;
  JsonWriter w;
  w.BeginObject().Key("live").Bool(live).EndObject();
  return jsonPage(live ? 200 : 503, w.Take());
}

Page StatePage() {
  auto src = sources();
  std::shared_ptr<const std::function<std::vector<TunnelView>()>> tunnels;
  std::shared_ptr<const std::function<std::vector<QueueView>()>> dispatch;
  {
    std::lock_guard<std::mutex> lock(reg().mutex);
    tunnels = reg().tunnels;
    dispatch = reg().dispatch;
  }
  LocalSnapshot local = localSnapshot(*src);
  std::vector<CloudView> clouds = src->clouds ? src->clouds() : std::vector<CloudView>{};

  JsonWriter w;
  w.BeginObject();
  w.Field("version", src->version);
  w.Field("time", wallText(std::chrono::system_clock::now()));

  w.Key("cloud_clients").BeginArray();
  for (const auto& c : clouds) {
    w.BeginObject();
    writeCloudCommon(w, c);
    w.Key("mq_client_id").Uint(c.mqClientID);
    w.Field("broker", BrokerWithoutCredentials(c.broker));
    w.Field("ip", c.ip);
    w.Key("token_present").Bool(c.hasToken);
    w.Key("token_expire").Int(c.tokenExpire);
    w.EndObject();
  }
  w.EndArray();

  // null: the cloud link has not registered its tunnel map (nothing known), [] none open.
  w.Key("tunnels");
  if (tunnels) {
    w.BeginArray();
    for (const auto& t : (*tunnels)()) {
      w.BeginObject();
      w.Field("peer", metrics::PeerName(t.peer));
      w.Field("key", t.key);
      w.Field("state", t.state);
      w.Key("age_seconds").Double(t.ageSeconds);
      w.Key("idle_seconds").Double(t.idleSeconds);
      w.Key("queued").Uint(t.queued);
      w.Key("bytes_in").Uint(t.bytesIn);
      w.Key("bytes_out").Uint(t.bytesOut);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }

  w.Key("local_link").BeginObject();
  writeLocal(w, local);
  w.Key("queued").Uint(src->localQueued ? src->localQueued() : 0);
  w.Key("queue_capacity").Uint(src->localQueueCapacity);
  w.EndObject();

  w.Key("dispatch_queues");
  if (dispatch) {
    w.BeginArray();
    for (const auto& q : (*dispatch)()) {
      w.BeginObject();
      w.Field("name", q.name);
      w.Key("length").Uint(q.length);
      w.Key("capacity").Uint(q.capacity);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return jsonPage(200, w.Take());
}

Page MetricsPage() {
  auto src = sources();
  if (src->localQueued) metrics::SetLocalQueueDepth(src->localQueued());
  return {200, "text/plain; version=0.0.4; charset=utf-8", metrics::Scrape()};
}

std::string BrokerWithoutCredentials(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  std::string out(url.substr(0, start));
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (end != std::string_view::npos) {
    std::string_view rest = url.substr(end);
    rest = rest.substr(0, rest.find_first_of("?#"));
    out += rest;
  }
  return out;
}

}  // namespace proxy::manager::status
