#pragma once
// What the diagnostics listener tells an operator about the running daemon: /ready (is the
// box reachable from the cloud, and if not, why), /live (do its loops still turn),
// /debug/state (one JSON document of every link, tunnel and queue) and /metrics (the
// Prometheus text of lib/utils/metrics.h).
//
// The pages read the rest of the process only through the Sources given at start-up and
// the providers registered by the cloud link; each call takes a whole-value snapshot. They
// run on the listener's strand (debug_listener.h) and never wait for anything but short
// locks.
//
// Secrets never appear: a cloud client shows whether it holds a token and its expiry, never
// the token; a broker URL is shown without user information or query.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::manager::status {

// ---- called by the cloud link (proxy/cloud/state.cpp) ----
// The name of a cloud client's state (state.h numbers): "connect_failed", "connected",
// "reconnecting", "joining", "join_failed", "upgrade", "online"; "unknown" otherwise.
const char* linkStateName(uint8_t state);
inline constexpr uint8_t kOnline = 6;
// A cloud client of `peer` entered `state`.
void linkStateChanged(int8_t peer, uint8_t state);
// The last thing that went wrong on the peer's link (shown by /ready and /debug/state).
void linkError(int8_t peer, std::string_view text);

// ---- what the pages read ----
struct CloudView {
  int8_t peer = 0;
  uint8_t state = 0;
  uint32_t mqClientID = 0;  // 0: no messaging client now
  std::string broker;       // as configured; shown without credentials
  std::string ip;
  bool hasToken = false;
  int64_t tokenExpire = 0;
};

struct TunnelView {
  int8_t peer = 0;
  std::string key;
  std::string state;
  double ageSeconds = 0;
  double idleSeconds = 0;
  uint64_t queued = 0;  // frames waiting to be written
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
};

struct QueueView {
  std::string name;
  uint64_t length = 0;
  uint64_t capacity = 0;
};

struct Sources {
  std::function<bool()> localConnected;
  std::function<uint64_t()> localQueued;
  uint64_t localQueueCapacity = 0;
  std::function<std::vector<CloudView>()> clouds;
  std::function<bool()> live;  // the liveness rounds' last verdict
  std::string version;
};
// Set once at start-up, before the listener starts.
void SetSources(Sources s);

// Registered by the cloud link (the tunnel map and the dispatch): called on the listener's
// task for each /debug/state; must not wait on anything but short locks.
void SetTunnelStateProvider(std::function<std::vector<TunnelView>()> provider);
void SetDispatchStateProvider(std::function<std::vector<QueueView>()> provider);

// ---- the pages ----
struct Page {
  int status = 200;
  std::string contentType;
  std::string body;
};
Page ReadyPage();
Page LivePage();
Page StatePage();
Page MetricsPage();

// "scheme://user:pass@host:port/path?query" -> "scheme://host:port/path".
std::string BrokerWithoutCredentials(std::string_view url);

}  // namespace proxy::manager::status
