#include "lib/utils/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "lib/utils/task.h"

namespace mqlib::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Labels;

constexpr size_t kPeers = 3;     // other, group, cloud
constexpr size_t kCodes = 257;   // 0..255, then "other"
constexpr size_t kMsgIDs = 257;  // 0..255, then "other"
constexpr size_t kCauses = 7;
constexpr size_t kOutcomes = 5;

size_t peerIndex(Peer p) {
  return p == 1 || p == 2 ? static_cast<size_t>(p) : 0;
}
const char* dirName(Dir d) {
  return d == Dir::In ? "in" : "out";
}
const char* kindName(RelayKind k) {
  return k == RelayKind::Http ? "http" : "openapi";
}
const char* causeName(size_t c) {
  static constexpr const char* kNames[kCauses] = {
      "peer_closed", "local_closed", "idle", "link_lost", "error", "rejected", "other"};
  return kNames[c < kCauses ? c : kCauses - 1];
}
const char* outcomeName(size_t o) {
  static constexpr const char* kNames[kOutcomes] = {"update_failed", "install_failed", "installed",
                                                    "newest", "gave_up"};
  return o < kOutcomes ? kNames[o] : "other";
}

// A family's series by a small index: looked up in the family once, then only loaded.
template <class M, size_t N>
struct Slots {
  Family<M>* family = nullptr;
  std::array<std::atomic<M*>, N> slots{};

  template <class MakeLabels>
  M& get(size_t i, MakeLabels&& labels) {
    M* m = slots[i].load(std::memory_order_acquire);
    if (m) return *m;
    // The family hands out the same series for the same labels, so a race only repeats
    // the lookup.
    m = &family->Add(labels());
    slots[i].store(m, std::memory_order_release);
    return *m;
  }
};

// Latency histogram with atomic buckets (the library's Histogram locks on Observe).
struct LatencyHistogram {
  static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10,  30};
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets{};  // last: above all
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> sumMicros{0};

  void observe(double seconds) {
    if (!(seconds >= 0)) seconds = 0;  // also NaN
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    sumMicros.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e6)),
                        std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }

  prometheus::ClientMetric collect(const std::string& kind) const {
    prometheus::ClientMetric m;
    m.label = {{"kind", kind}};
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
      cumulative += buckets[i].load(std::memory_order_relaxed);
      prometheus::ClientMetric::Bucket b;
      b.cumulative_count = cumulative;
      b.upper_bound = i < kBounds.size() ? kBounds[i] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back(b);
    }
    // The count is the +Inf bucket, so the two always agree.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = static_cast<double>(sumMicros.load(std::memory_order_relaxed)) / 1e6;
    return m;
  }
};

struct LinkRecord {
  LinkStatus status;
};

struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  Family<Gauge>& buildInfo = prometheus::BuildGauge()
                                 .Name("orvix_build_info")
                                 .Help("Version and build time (Unix seconds) of this build")
                                 .Register(*registry);
  Gauge& residentBytes = prometheus::BuildGauge()
                             .Name("orvix_process_resident_memory_bytes")
                             .Help("Resident memory size in bytes")
                             .Register(*registry)
                             .Add({});
  Gauge& threads = prometheus::BuildGauge()
                       .Name("orvix_process_threads")
                       .Help("Threads of the process")
                       .Register(*registry)
                       .Add({});
  Gauge& openFds = prometheus::BuildGauge()
                       .Name("orvix_process_open_fds")
                       .Help("Open file descriptors")
                       .Register(*registry)
                       .Add({});
  Gauge& startTime = prometheus::BuildGauge()
                         .Name("orvix_process_start_time_seconds")
                         .Help("Start time of the process, Unix seconds")
                         .Register(*registry)
                         .Add({});

  Slots<Gauge, kPeers> peerState{&prometheus::BuildGauge()
                                      .Name("orvix_peer_state")
                                      .Help("Cloud client state per peer: 0 connect failed, 1 "
                                            "connected, 2 reconnecting, 3 joining, 4 join "
                                            "failed, 5 upgrade, 6 online")
                                      .Register(*registry)};
  Slots<Counter, kPeers> attempts{&prometheus::BuildCounter()
                                       .Name("orvix_peer_connect_attempts_total")
                                       .Help("Connection attempts to the peer's broker")
                                       .Register(*registry)};
  Slots<Counter, kPeers> attemptFailures{&prometheus::BuildCounter()
                                              .Name("orvix_peer_connect_failures_total")
                                              .Help("Failed connection attempts to the peer's "
                                                    "broker")
                                              .Register(*registry)};
  Slots<Counter, kPeers * kCodes + kPeers> joins{
      &prometheus::BuildCounter()
           .Name("orvix_peer_joins_total")
           .Help("Join answers by result code (\"none\": no answer)")
           .Register(*registry)};
  Slots<Counter, kPeers> tokenRefreshes{&prometheus::BuildCounter()
                                             .Name("orvix_peer_token_refreshes_total")
                                             .Help("Token requests that got a token")
                                             .Register(*registry)};
  Slots<Counter, kPeers> tokenFailures{&prometheus::BuildCounter()
                                            .Name("orvix_peer_token_refresh_failures_total")
                                            .Help("Token requests that got no token")
                                            .Register(*registry)};
  Slots<Counter, kPeers * 2 * kMsgIDs> peerMessages{
      &prometheus::BuildCounter()
           .Name("orvix_peer_messages_total")
           .Help("Messages over the peer's broker by direction and message ID")
           .Register(*registry)};

  Slots<Counter, 2 * kCodes> relays{&prometheus::BuildCounter()
                                         .Name("orvix_relays_total")
                                         .Help("Relays (http) and open-API calls (openapi) "
                                               "by result code")
                                         .Register(*registry)};
  Slots<Gauge, 2> relaysInFlight{&prometheus::BuildGauge()
                                      .Name("orvix_relays_in_flight")
                                      .Help("Relays and open-API calls running now")
                                      .Register(*registry)};
  std::array<LatencyHistogram, 2> relayLatency;
  Family<Counter>& rejected = prometheus::BuildCounter()
                                  .Name("orvix_dispatch_rejected_total")
                                  .Help("Requests turned away, by the bound that was full")
                                  .Register(*registry);

  Slots<Gauge, kPeers> tunnelsOpen{&prometheus::BuildGauge()
                                        .Name("orvix_tunnel_sessions_open")
                                        .Help("Tunnel sessions open now")
                                        .Register(*registry)};
  Slots<Counter, kPeers> tunnelsOpened{&prometheus::BuildCounter()
                                            .Name("orvix_tunnel_sessions_opened_total")
                                            .Help("Tunnel sessions opened")
                                            .Register(*registry)};
  Slots<Counter, kPeers * kCauses> tunnelsEnded{&prometheus::BuildCounter()
                                                     .Name("orvix_tunnel_sessions_ended_total")
                                                     .Help("Tunnel sessions ended, by cause")
                                                     .Register(*registry)};
  Slots<Counter, 2> tunnelFrames{&prometheus::BuildCounter()
                                      .Name("orvix_tunnel_frames_total")
                                      .Help("Tunnel frames by direction (in: from the peer)")
                                      .Register(*registry)};
  Slots<Counter, 2> tunnelBytes{&prometheus::BuildCounter()
                                     .Name("orvix_tunnel_bytes_total")
                                     .Help("Tunnel payload bytes by direction")
                                     .Register(*registry)};
  Gauge& tunnelUnacked = prometheus::BuildGauge()
                             .Name("orvix_tunnel_frames_unacked")
                             .Help("Tunnel frames sent and not yet acknowledged by the broker")
                             .Register(*registry)
                             .Add({});

  Gauge& localUp = prometheus::BuildGauge()
                       .Name("orvix_local_link_up")
                       .Help("1 while the WebSocket link to the local server is connected")
                       .Register(*registry)
                       .Add({});
  Counter& localReconnects = prometheus::BuildCounter()
                                 .Name("orvix_local_link_reconnections_total")
                                 .Help("Connections to the local server after the first")
                                 .Register(*registry)
                                 .Add({});
  Slots<Counter, 2> localMessages{&prometheus::BuildCounter()
                                       .Name("orvix_local_link_messages_total")
                                       .Help("Messages over the local link by direction")
                                       .Register(*registry)};
  Gauge& localQueue = prometheus::BuildGauge()
                          .Name("orvix_local_link_queue_depth")
                          .Help("Messages waiting to be written to the local server")
                          .Register(*registry)
                          .Add({});

  Gauge& seqInUse = prometheus::BuildGauge()
                        .Name("orvix_sequence_numbers_in_use")
                        .Help("Request sequence numbers taken and not yet given back")
                        .Register(*registry)
                        .Add({});
  Counter& seqNoWaiter = prometheus::BuildCounter()
                             .Name("orvix_sequence_unmatched_answers_total")
                             .Help("Answers that found no request waiting for them")
                             .Register(*registry)
                             .Add({});
  Slots<Counter, kOutcomes> upgrades{&prometheus::BuildCounter()
                                          .Name("orvix_upgrade_attempts_total")
                                          .Help("Self-upgrade attempts by outcome")
                                          .Register(*registry)};

  // Local link state.
  std::atomic<bool> localConnectedOnce{false};
  std::atomic<bool> localIsUp{false};
  std::atomic<bool> localStalled{false};
  std::atomic<int64_t> localSince{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<int64_t> localSinceWall{std::chrono::system_clock::now().time_since_epoch().count()};

  std::mutex mutex;  // guards links, localError, hooks
  std::array<LinkRecord, kPeers> links;
  std::string localError;
  std::vector<std::function<void()>> hooks;

  State() {
    // The series an alert rule looks at exist from the start (at zero).
    for (Peer p : {Peer{1}, Peer{2}}) {
      size_t i = peerIndex(p);
      attemptsOf(p);
      failuresOf(p);
      tokenOk(p);
      tokenFailed(p);
      tunnelsOpen.get(i, [&] { return Labels{{"peer", PeerName(p)}}; });
      tunnelsOpened.get(i, [&] { return Labels{{"peer", PeerName(p)}}; });
    }
    for (RelayKind k : {RelayKind::Http, RelayKind::OpenAPI}) inFlight(k);
    for (Dir d : {Dir::In, Dir::Out}) {
      frames(d);
      bytes(d);
      local(d);
    }
  }

  Counter& attemptsOf(Peer p) {
    return attempts.get(peerIndex(p), [&] { return Labels{{"peer", PeerName(p)}}; });
  }
  Counter& failuresOf(Peer p) {
    return attemptFailures.get(peerIndex(p), [&] { return Labels{{"peer", PeerName(p)}}; });
  }
  Counter& tokenOk(Peer p) {
    return tokenRefreshes.get(peerIndex(p), [&] { return Labels{{"peer", PeerName(p)}}; });
  }
  Counter& tokenFailed(Peer p) {
    return tokenFailures.get(peerIndex(p), [&] { return Labels{{"peer", PeerName(p)}}; });
  }
  Gauge& inFlight(RelayKind k) {
    return relaysInFlight.get(static_cast<size_t>(k), [&] {
      return Labels{{"kind", kindName(k)}};
    });
  }
  Counter& frames(Dir d) {
    return tunnelFrames.get(static_cast<size_t>(d), [&] {
      return Labels{{"direction", dirName(d)}};
    });
  }
  Counter& bytes(Dir d) {
    return tunnelBytes.get(static_cast<size_t>(d), [&] {
      return Labels{{"direction", dirName(d)}};
    });
  }
  Counter& local(Dir d) {
    return localMessages.get(static_cast<size_t>(d), [&] {
      return Labels{{"direction", dirName(d)}};
    });
  }
};

State& S() {
  // Never destroyed: hooks may run on tasks that outlive static destruction.
  static State* s = new State();
  return *s;
}

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

void takeProcessFigures(State& s) {
  long page = ::sysconf(_SC_PAGESIZE);
  std::istringstream statm(utils::ReadSmallFile("/proc/self/statm"));
  long long size = 0, resident = 0;
  if (statm >> size >> resident) s.residentBytes.Set(static_cast<double>(resident) * page);
  s.threads.Set(static_cast<double>(countEntries("/proc/self/task")));
  s.openFds.Set(static_cast<double>(countEntries("/proc/self/fd")) - 1);  // less the dir's own
  if (s.startTime.Value() == 0) {
    // Field 22 of /proc/self/stat (after the parenthesised name): start in clock ticks
    // since boot; /proc/stat's btime: boot in Unix seconds.
    std::string stat = utils::ReadSmallFile("/proc/self/stat");
    size_t paren = stat.rfind(')');
    std::istringstream rest(paren == std::string::npos ? "" : stat.substr(paren + 2));
    std::string field;
    long long ticks = -1;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
      if (i == 22) ticks = std::atoll(field.c_str());
    }
    std::istringstream procStat(utils::ReadSmallFile("/proc/stat"));
    long long btime = -1;
    for (std::string line; std::getline(procStat, line);) {
      if (line.rfind("btime ", 0) == 0) btime = std::atoll(line.c_str() + 6);
    }
    if (ticks >= 0 && btime >= 0) {
      s.startTime.Set(static_cast<double>(btime) +
                      static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    }
  }
}

}  // namespace

const char* PeerName(Peer p) {
  switch (p) {
    case 1:
      return "group";
    case 2:
      return "cloud";
    default:
      return "other";
  }
}

void SetBuildInfo(const std::string& version, const std::string& buildTimeUnix) {
  S().buildInfo.Add({{"version", version}, {"build_time", buildTimeUnix}}).Set(1);
}

void CloudLinkState(Peer p, int state, std::string_view name) {
  State& s = S();
  size_t i = peerIndex(p);
  s.peerState.get(i, [&] { return Labels{{"peer", PeerName(p)}}; }).Set(state);
  std::lock_guard<std::mutex> lock(s.mutex);
  LinkStatus& st = s.links[i].status;
  st.known = true;
  st.state = state;
  st.stateName = std::string(name);
  st.since = std::chrono::steady_clock::now();
  st.sinceWall = std::chrono::system_clock::now();
}

void CloudLinkError(Peer p, std::string_view text) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  LinkStatus& st = s.links[peerIndex(p)].status;
  st.lastError = std::string(text);
  st.lastErrorWall = std::chrono::system_clock::now();
}

LinkStatus CloudLinkStatus(Peer p) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.links[peerIndex(p)].status;
}

void BrokerAttempt(Peer p) {
  S().attemptsOf(p).Increment();
}

void BrokerAttemptFailed(Peer p) {
  S().failuresOf(p).Increment();
}

void JoinResult(Peer p, int code) {
  size_t pi = peerIndex(p);
  size_t ci = code < 0 ? kCodes : (code < 256 ? static_cast<size_t>(code) : kCodes - 1);
  S().joins
      .get(pi * (kCodes + 1) + ci,
           [&] {
             std::string c = code < 0 ? "none" : (code < 256 ? std::to_string(code) : "other");
             return Labels{{"peer", PeerName(p)}, {"code", c}};
           })
      .Increment();
}

void TokenRefresh(Peer p, bool ok) {
  (ok ? S().tokenOk(p) : S().tokenFailed(p)).Increment();
}

void PeerMessage(Peer p, Dir d, uint32_t msgID) {
  size_t mi = msgID < 256 ? msgID : kMsgIDs - 1;
  size_t i = (peerIndex(p) * 2 + static_cast<size_t>(d)) * kMsgIDs + mi;
  S().peerMessages
      .get(i,
           [&] {
             return Labels{{"peer", PeerName(p)},
                           {"direction", dirName(d)},
                           {"msg_id", msgID < 256 ? std::to_string(msgID) : "other"}};
           })
      .Increment();
}

void RelayStarted(RelayKind k) {
  S().inFlight(k).Increment();
}

void RelayDone(RelayKind k, uint8_t code, double seconds) {
  State& s = S();
  s.inFlight(k).Decrement();
  size_t i = static_cast<size_t>(k) * kCodes + code;
  s.relays.get(i,
               [&] {
                 return Labels{{"kind", kindName(k)}, {"code", std::to_string(code)}};
               })
      .Increment();
  s.relayLatency[static_cast<size_t>(k)].observe(seconds);
}

prometheus::Counter& DispatchRejectedCounter(std::string_view bound) {
  return S().rejected.Add({{"bound", std::string(bound)}});
}

void DispatchRejected(std::string_view bound) {
  DispatchRejectedCounter(bound).Increment();
}

void TunnelOpened(Peer p) {
  State& s = S();
  size_t i = peerIndex(p);
  s.tunnelsOpened.get(i, [&] { return Labels{{"peer", PeerName(p)}}; }).Increment();
  s.tunnelsOpen.get(i, [&] { return Labels{{"peer", PeerName(p)}}; }).Increment();
}

void TunnelEnded(Peer p, TunnelEnd cause) {
  State& s = S();
  size_t i = peerIndex(p);
  size_t c = static_cast<size_t>(cause) < kCauses ? static_cast<size_t>(cause) : kCauses - 1;
  s.tunnelsEnded
      .get(i * kCauses + c,
           [&] {
             return Labels{{"peer", PeerName(p)}, {"cause", causeName(c)}};
           })
      .Increment();
  s.tunnelsOpen.get(i, [&] { return Labels{{"peer", PeerName(p)}}; }).Decrement();
}

void TunnelFrame(Dir d, size_t n) {
  State& s = S();
  s.frames(d).Increment();
  s.bytes(d).Increment(static_cast<double>(n));
}

void TunnelUnacked(int64_t delta) {
  S().tunnelUnacked.Increment(static_cast<double>(delta));
}

void LocalLinkConnected(bool up) {
  State& s = S();
  if (up) s.localStalled = false;
  bool was = s.localIsUp.exchange(up);
  if (was == up) return;
  s.localSince = std::chrono::steady_clock::now().time_since_epoch().count();
  s.localSinceWall = std::chrono::system_clock::now().time_since_epoch().count();
  s.localUp.Set(up ? 1 : 0);
  if (up && s.localConnectedOnce.exchange(true)) s.localReconnects.Increment();
}

void LocalLinkStalled(bool stalled) {
  State& s = S();
  s.localStalled = stalled;
  s.localUp.Set(s.localIsUp.load() && !stalled ? 1 : 0);
}

bool LocalLinkUp() {
  return S().localIsUp.load() && !S().localStalled.load();
}

std::chrono::steady_clock::time_point LocalLinkSince() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(S().localSince.load()));
}

std::chrono::system_clock::time_point LocalLinkSinceWall() {
  return std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(S().localSinceWall.load()));
}

void LocalLinkError(std::string_view text) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.localError = std::string(text);
}

std::string LocalLinkLastError() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.localError;
}

void LocalMessage(Dir d) {
  S().local(d).Increment();
}

void SequenceTaken() {
  S().seqInUse.Increment();
}

void SequenceFreed() {
  S().seqInUse.Decrement();
}

void SequenceNoWaiter() {
  S().seqNoWaiter.Increment();
}

void Upgrade(UpgradeOutcome o) {
  size_t i = static_cast<size_t>(o) < kOutcomes ? static_cast<size_t>(o) : kOutcomes - 1;
  S().upgrades.get(i, [&] { return Labels{{"outcome", outcomeName(i)}}; }).Increment();
}

void AddScrapeHook(std::function<void()> hook) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hooks.push_back(std::move(hook));
}

void SetLocalQueueDepth(size_t n) {
  S().localQueue.Set(static_cast<double>(n));
}

std::string Scrape() {
  State& s = S();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    hooks = s.hooks;
  }
  for (auto& h : hooks) h();
  takeProcessFigures(s);

  std::vector<prometheus::MetricFamily> families = s.registry->Collect();
  prometheus::MetricFamily latency;
  latency.name = "orvix_relay_duration_seconds";
  latency.help = "Time from a relay's or open-API call's start to its answer";
  latency.type = prometheus::MetricType::Histogram;
  for (RelayKind k : {RelayKind::Http, RelayKind::OpenAPI}) {
    latency.metric.push_back(s.relayLatency[static_cast<size_t>(k)].collect(kindName(k)));
  }
  families.push_back(std::move(latency));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace mqlib::metrics
