/*
 * Keeps the process's counters, gauges and latency histograms and writes them out as Prometheus
 * text. The recording functions all work on one State, reached through S() and built on first use;
 * where labels come from a small set they are folded into an index, so the labelled series is
 * looked up once and later updates are atomic operations. Link states, times and error texts are
 * kept beside the figures for status queries, partly in atomics and partly behind State::mutex.
 * Scrape first refreshes the process gauges from /proc, then collects the registry and the
 * histogram families into one page.
 */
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
#include <type_traits>
#include <vector>

#include <prometheus/collectable.h>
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

// The array sizes and the index formulas below both build on these counts, so a new peer, cause or
// outcome needs its name and its index mapping changed along with the count. Raising kCauses or
// kOutcomes alone leaves a null pointer at the end of kNames.
constexpr size_t kPeers = 3;     // other, group, cloud
constexpr size_t kCodes = 257;   // 0..255, then "other"
constexpr size_t kMsgIDs = 257;  // 0..255, then "other"
constexpr size_t kCauses = 7;
constexpr size_t kOutcomes = 5;

// Folds every peer but 1 and 2 into slot 0, so the result is below kPeers whatever comes in.
// PeerName must fold the same way: a slot keeps the labels of its first use, and two differently
// named peers sharing one would both be counted under the first name.
size_t peerIndex(Peer p) {
  return p == 1 || p == 2 ? static_cast<size_t>(p) : 0;
}
const char* dirName(Dir d) {
  return d == Dir::In ? "in" : "out";
}
const char* kindName(RelayKind k) {
  return k == RelayKind::Http ? "http" : "openapi";
}
// The names stand in the order of the TunnelEnd values, since TunnelEnded uses the value itself as
// c.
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

  // The index is not checked: the caller keeps i below N. `labels` runs only while the slot is
  // empty and must describe the same series each time for the same i; later calls reuse the cached
  // pointer and build no label strings.
  template <class MakeLabels>
  M& get(size_t i, MakeLabels&& labels) {
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // series behind it.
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
  // Ascending, because observe stops at the first bound that is not exceeded. A value equal to a
  // bound falls into that bound's bucket, as Prometheus's inclusive upper bounds ask: 0.03 and
  // 0.05 both go to index 3, and 45 goes to index 12, the extra bucket past the last bound.
  static constexpr std::array<double, 12> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10,  30};
  // Each holds only its own observations. Adding them up is left to collect, so observe touches
  // one bucket and not all the higher ones too.
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets{};  // last: above all
  std::atomic<uint64_t> sumMicros{0};

  void observe(double seconds) {
    // Negated on purpose: NaN compares false with everything, so `seconds < 0` would let it
    // through to llround, which has no defined result for it.
    if (!(seconds >= 0)) seconds = 0;  // also NaN
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets[i].fetch_add(1, std::memory_order_relaxed);
    // Whole microseconds make the sum an integer that fetch_add can update: 0.03 s adds 30000. A
    // duration under half a microsecond adds 0 here but is still counted in its bucket.
    sumMicros.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e6)),
                        std::memory_order_relaxed);
  }

  // Takes no lock against observe, so an observation made meanwhile may show in its bucket and not
  // yet in the sum, or the other way round; a later scrape has both.
  prometheus::ClientMetric collect(const Labels& labels) const {
    prometheus::ClientMetric m;
    m.label.reserve(labels.size());
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
      // Prometheus expects cumulative buckets: own counts of 2, 0 and 3 go out as 2, 2 and 5.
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

// A family of LatencyHistograms, one per label set of a small index (as Slots): a series
// is on the page from its first use (State's constructor uses those that should show from
// the start, at zero). The page collects it beside the registry (both are Collectables).
template <size_t N>
class HistogramFamily : public prometheus::Collectable {
 public:
  HistogramFamily(std::string name, std::string help)
      : name_(std::move(name)), help_(std::move(help)) {}

  // Series i, labelled by `labels()` (called once, when the series first appears).
  template <class MakeLabels>
  LatencyHistogram& get(size_t i, MakeLabels&& labels) {
    // The flag is set only after the labels are written, so whoever sees it set may rely on them.
    // Once a series has appeared, this load is all that get costs and the mutex is left alone.
    if (!shown_[i].load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mu_);
      // A thread that lost the race and waited for the lock finds the labels here and does not
      // build them again.
      if (labels_[i].empty()) labels_[i] = labels();
      shown_[i].store(true, std::memory_order_release);
    }
    return series_[i];
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f;
    f.name = name_;
    f.help = help_;
    f.type = prometheus::MetricType::Histogram;
    // Holds back the first use of a series, not observe: series already shown go on counting while
    // they are collected.
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < N; ++i) {
      // Series never used are left out of the page, not shown at zero.
      if (shown_[i].load(std::memory_order_acquire))
        f.metric.push_back(series_[i].collect(labels_[i]));
    }
    return {std::move(f)};
  }

 private:
  const std::string name_, help_;
  std::array<LatencyHistogram, N> series_;
  std::array<std::atomic<bool>, N> shown_{};
  mutable std::mutex mu_;  // guards labels_ while a series first appears
  std::array<Labels, N> labels_;
};

struct LinkRecord {
  LinkStatus status;
};

// The family type `State::family<M>` makes: the registry's Family<M> for its counters and
// gauges, the type itself for our histogram families.
template <class M>
struct FamilyOf {
  using type = M;
};
template <>
struct FamilyOf<Counter> {
  using type = Family<Counter>;
};
template <>
struct FamilyOf<Gauge> {
  using type = Family<Gauge>;
};

// Member order matters: registry, page and histograms are used by family() in the initializers of
// the members after them, so a family declared above them would work on objects not yet built. As
// family() is called only from those initializers, page and histograms no longer change after
// construction, and Scrape walks page without a lock.
struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // What the page shows, in this order: the registry's families, then our histograms.
  std::vector<const prometheus::Collectable*> page{registry.get()};

  // The one way a family is made and put on the page: a counter or gauge family in the
  // registry, or one of our histogram families (held here, for the life of the process).
  template <class M>
  typename FamilyOf<M>::type& family(const char* name, const char* help) {
    if constexpr (std::is_same_v<M, Counter>) {
      return prometheus::BuildCounter().Name(name).Help(help).Register(*registry);
    } else if constexpr (std::is_same_v<M, Gauge>) {
      return prometheus::BuildGauge().Name(name).Help(help).Register(*registry);
    } else {
      // Held by pointer, so the address put on the page and the reference returned stay good when
      // the vector grows.
      auto& h = *histograms.emplace_back(std::make_unique<M>(name, help));
      page.push_back(&h);
      return static_cast<M&>(h);
    }
  }
  std::vector<std::unique_ptr<prometheus::Collectable>> histograms;

  Family<Gauge>& buildInfo =
      family<Gauge>("orvix_build_info", "Version and build time (Unix seconds) of this build");
  Gauge& residentBytes =
      family<Gauge>("orvix_process_resident_memory_bytes", "Resident memory size in bytes").Add({});
  Gauge& threads = family<Gauge>("orvix_process_threads", "Threads of the process").Add({});
  Gauge& openFds = family<Gauge>("orvix_process_open_fds", "Open file descriptors").Add({});
  Gauge& startTime =
      family<Gauge>("orvix_process_start_time_seconds", "Start time of the process, Unix seconds")
          .Add({});

  Slots<Gauge, kPeers> peerState{&family<Gauge>("orvix_peer_state",
                                                "Cloud client state per peer: 0 connect failed, 1 "
                                                "connected, 2 reconnecting, 3 joining, 4 join "
                                                "failed, 5 upgrade, 6 online")};
  Slots<Counter, kPeers> attempts{&family<Counter>("orvix_peer_connect_attempts_total",
                                                   "Connection attempts to the peer's broker")};
  Slots<Counter, kPeers> attemptFailures{
      &family<Counter>("orvix_peer_connect_failures_total",
                       "Failed connection attempts to the peer's "
                       "broker")};
  // Each peer has kCodes + 1 slots, the extra one for a join without an answer: 3 * 257 + 3 = 774
  // in all.
  Slots<Counter, kPeers * kCodes + kPeers> joins{&family<Counter>(
      "orvix_peer_joins_total", "Join answers by result code (\"none\": no answer)")};
  Slots<Counter, kPeers> tokenRefreshes{
      &family<Counter>("orvix_peer_token_refreshes_total", "Token requests that got a token")};
  Slots<Counter, kPeers> tokenFailures{&family<Counter>("orvix_peer_token_refresh_failures_total",
                                                        "Token requests that got no token")};
  Slots<Counter, kPeers * 2 * kMsgIDs> peerMessages{&family<Counter>(
      "orvix_peer_messages_total", "Messages over the peer's broker by direction and message ID")};

  Slots<Counter, 2 * kCodes> relays{&family<Counter>("orvix_relays_total",
                                                     "Relays (http) and open-API calls (openapi) "
                                                     "by result code")};
  Slots<Gauge, 2> relaysInFlight{
      &family<Gauge>("orvix_relays_in_flight", "Relays and open-API calls running now")};
  HistogramFamily<2>& relayLatency = family<HistogramFamily<2>>(
      "orvix_relay_duration_seconds", "Time from a relay's or open-API call's start to its answer");
  Family<Counter>& rejected = family<Counter>("orvix_dispatch_rejected_total",
                                              "Requests turned away, by the bound that was full");

  Slots<Gauge, kPeers> tunnelsOpen{
      &family<Gauge>("orvix_tunnel_sessions_open", "Tunnel sessions open now")};
  Slots<Counter, kPeers> tunnelsOpened{
      &family<Counter>("orvix_tunnel_sessions_opened_total", "Tunnel sessions opened")};
  Slots<Counter, kPeers * kCauses> tunnelsEnded{
      &family<Counter>("orvix_tunnel_sessions_ended_total", "Tunnel sessions ended, by cause")};
  Slots<Counter, 2> tunnelFrames{&family<Counter>(
      "orvix_tunnel_frames_total", "Tunnel frames by direction (in: from the peer)")};
  Slots<Counter, 2> tunnelBytes{
      &family<Counter>("orvix_tunnel_bytes_total", "Tunnel payload bytes by direction")};
  Gauge& tunnelUnacked = family<Gauge>("orvix_tunnel_frames_unacked",
                                       "Tunnel frames sent and not yet acknowledged by the broker")
                             .Add({});

  Gauge& localUp = family<Gauge>("orvix_local_link_up",
                                 "1 while the WebSocket link to the local server is connected")
                       .Add({});
  Counter& localReconnects = family<Counter>("orvix_local_link_reconnections_total",
                                             "Connections to the local server after the first")
                                 .Add({});
  Slots<Counter, 2> localMessages{&family<Counter>("orvix_local_link_messages_total",
                                                   "Messages over the local link by direction")};
  Gauge& localQueue = family<Gauge>("orvix_local_link_queue_depth",
                                    "Messages waiting to be written to the local server")
                          .Add({});

  Gauge& seqInUse = family<Gauge>("orvix_sequence_numbers_in_use",
                                  "Request sequence numbers taken and not yet given back")
                        .Add({});
  Counter& seqNoWaiter = family<Counter>("orvix_sequence_unmatched_answers_total",
                                         "Answers that found no request waiting for them")
                             .Add({});
  HistogramFamily<kPeers>& joinDuration =
      family<HistogramFamily<kPeers>>("orvix_peer_join_duration_seconds",
                                      "Time from a join request to its answer (or its time-out)");
  Slots<Counter, kOutcomes> upgrades{
      &family<Counter>("orvix_upgrade_attempts_total", "Self-upgrade attempts by outcome")};

  // Local link state.
  std::atomic<bool> localConnectedOnce{false};
  // One half of the link's state: it counts as up only while this is set and localStalled is not.
  std::atomic<bool> localIsUp{false};
  std::atomic<bool> localStalled{false};
  // Kept as clock ticks, not as a time_point, to be a plain integer atomic; LocalLinkSince and
  // LocalLinkSinceWall turn them back with the same clock's duration. Until the link first changes
  // they hold the time State was built.
  std::atomic<int64_t> localSince{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<int64_t> localSinceWall{std::chrono::system_clock::now().time_since_epoch().count()};

  std::mutex mutex;  // guards links, localError
  std::array<LinkRecord, kPeers> links;
  std::string localError;

  State() {
    // The series an alert rule looks at exist from the start (at zero).
    for (Peer p : {Peer{1}, Peer{2}}) {
      size_t i = peerIndex(p);
      // These calls are made for their side effect: get creates the series when its slot is still
      // empty. Peer 0 is not in the list, so the "other" series appear only once something is
      // recorded for them.
      attemptsOf(p);
      failuresOf(p);
      tokenOk(p);
      tokenFailed(p);
      tunnelsOpen.get(i, [&] { return Labels{{"peer", PeerName(p)}}; });
      tunnelsOpened.get(i, [&] { return Labels{{"peer", PeerName(p)}}; });
      joinLatency(p);
    }
    for (RelayKind k : {RelayKind::Http, RelayKind::OpenAPI}) {
      inFlight(k);
      relayLatencyOf(k);
    }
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
  LatencyHistogram& joinLatency(Peer p) {
    return joinDuration.get(peerIndex(p), [&] { return Labels{{"peer", PeerName(p)}}; });
  }
  LatencyHistogram& relayLatencyOf(RelayKind k) {
    return relayLatency.get(static_cast<size_t>(k), [&] { return Labels{{"kind", kindName(k)}}; });
  }
  // The enum value is the slot index itself, here and in the accessors by direction below, so
  // RelayKind and Dir have to keep the values 0 and 1 for these arrays of two.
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

// The static local is initialized once even if several threads make the first call together; the
// others wait until State is complete.
State& S() {
  // Never destroyed: figures are taken on tasks that may outlive static destruction.
  static State* s = new State();
  return *s;
}

// Skips names that begin with a dot, and so "." and ".." too. Gives 0 when the directory cannot be
// opened.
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
  // statm counts in pages: 5000 resident pages of 4096 bytes make 20480000 bytes. If the two
  // numbers cannot be read, the gauge keeps its last value.
  if (statm >> size >> resident) s.residentBytes.Set(static_cast<double>(resident) * page);
  s.threads.Set(static_cast<double>(countEntries("/proc/self/task")));
  s.openFds.Set(static_cast<double>(countEntries("/proc/self/fd")) - 1);  // less the dir's own
  // The start time does not change, so it is worked out until it has been found once. A gauge
  // still at 0 means not found yet, and the next scrape tries again.
  if (s.startTime.Value() == 0) {
    // Field 22 of /proc/self/stat (after the parenthesised name): start in clock ticks
    // since boot; /proc/stat's btime: boot in Unix seconds.
    std::string stat = utils::ReadSmallFile("/proc/self/stat");
    // The last parenthesis is the one that counts, as the process name may itself hold spaces and
    // parentheses. Two characters on, past ") ", the text begins with field 3, which is why the
    // loop counts from 3.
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
    // Either one stays at -1 when its field was not found, and the gauge is then left alone. For
    // example, 12345 ticks at 100 per second put the start 123.45 seconds after btime.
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

// The facts are in the labels and the value is a constant 1. A second call with other texts adds a
// series beside the first and does not replace it.
void SetBuildInfo(const std::string& version, const std::string& buildTimeUnix) {
  S().buildInfo.Add({{"version", version}, {"build_time", buildTimeUnix}}).Set(1);
}

void CloudLinkState(Peer p, int state, std::string_view name) {
  State& s = S();
  size_t i = peerIndex(p);
  s.peerState.get(i, [&] { return Labels{{"peer", PeerName(p)}}; }).Set(state);
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the state, its name and its times are replaced; the last error stays, so it can still be
  // read after the link has recovered.
  LinkStatus& st = s.links[i].status;
  st.known = true;
  st.state = state;
  st.stateName = std::string(name);
  st.since = std::chrono::steady_clock::now();
  st.sinceWall = std::chrono::system_clock::now();
}

// Leaves the state, its times and `known` untouched: an error by itself is not a change of state.
void CloudLinkError(Peer p, std::string_view text) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  LinkStatus& st = s.links[peerIndex(p)].status;
  st.lastError = std::string(text);
  st.lastErrorWall = std::chrono::system_clock::now();
}

LinkStatus CloudLinkStatus(Peer p) {
  State& s = S();
  // The copy is made under the lock, so the state, its name and its times belong to the same
  // report.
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
  // Below 0 (no answer) takes slot 257, 0 to 255 take their own, and anything higher takes 256.
  // The stride must be kCodes + 1: peer 2 with code -1 gives 2 * 258 + 257 = 773, the last slot,
  // while a stride of kCodes would put peer 0's "none" on peer 1's code 0.
  size_t ci = code < 0 ? kCodes : (code < 256 ? static_cast<size_t>(code) : kCodes - 1);
  S().joins
      .get(pi * (kCodes + 1) + ci,
           [&] {
             std::string c = code < 0 ? "none" : (code < 256 ? std::to_string(code) : "other");
             return Labels{{"peer", PeerName(p)}, {"code", c}};
           })
      .Increment();
}

void JoinDuration(Peer p, double seconds) {
  S().joinLatency(p).observe(seconds);
}

void TokenRefresh(Peer p, bool ok) {
  (ok ? S().tokenOk(p) : S().tokenFailed(p)).Increment();
}

void PeerMessage(Peer p, Dir d, uint32_t msgID) {
  size_t mi = msgID < 256 ? msgID : kMsgIDs - 1;
  // Laid out by peer, then direction, then message ID. Peer 2, direction value 1 and ID 300 give
  // (2 * 2 + 1) * 257 + 256 = 1541, the last of 1542 slots.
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

// Ends what RelayStarted began: one call per start, with the same kind, or the in-flight gauge
// drifts.
void RelayDone(RelayKind k, uint8_t code, double seconds) {
  State& s = S();
  s.inFlight(k).Decrement();
  // An 8-bit code is below kCodes without clamping, so the two kinds cannot overlap: the second
  // one starts at 257.
  size_t i = static_cast<size_t>(k) * kCodes + code;
  s.relays.get(i,
               [&] {
                 return Labels{{"kind", kindName(k)}, {"code", std::to_string(code)}};
               })
      .Increment();
  s.relayLatencyOf(k).observe(seconds);
}

// There is no small index to cache by, so each call looks the series up by its label text; a
// frequent caller can keep the reference, as nothing here removes a series. Every different text
// makes a series of its own, so `bound` should come from a small fixed set.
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

// Needs the peer that was given to TunnelOpened, since the open gauge is kept per peer.
void TunnelEnded(Peer p, TunnelEnd cause) {
  State& s = S();
  size_t i = peerIndex(p);
  // An unknown cause is counted under the last one, "other", and cannot spill into the next peer's
  // slots: peer 2 with cause 6 gives 2 * 7 + 6 = 20, the last of 21.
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

// Takes a change and not a level, unlike SetLocalQueueDepth, which sets its gauge outright.
void TunnelUnacked(int64_t delta) {
  S().tunnelUnacked.Increment(static_cast<double>(delta));
}

void LocalLinkConnected(bool up) {
  State& s = S();
  if (up) s.localStalled = false;
  bool was = s.localIsUp.exchange(up);
  // A report that repeats the known state stops here, so the two since times keep marking the last
  // real change.
  if (was == up) return;
  s.localSince = std::chrono::steady_clock::now().time_since_epoch().count();
  s.localSinceWall = std::chrono::system_clock::now().time_since_epoch().count();
  s.localUp.Set(up ? 1 : 0);
  // The first connection only sets the flag; up, down, up counts one reconnection. A report of
  // down does not reach the exchange.
  if (up && s.localConnectedOnce.exchange(true)) s.localReconnects.Increment();
}

void LocalLinkStalled(bool stalled) {
  State& s = S();
  s.localStalled = stalled;
  // The same condition as in LocalLinkUp, so the page and the status agree on a stalled link. The
  // since times are left alone: a stall is not counted as a change of connection.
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

// Returns a copy, since the text may be replaced as soon as the lock is released.
// LocalLinkConnected does not clear it, so it may be older than the present connection.
std::string LocalLinkLastError() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.localError;
}

void LocalMessage(Dir d) {
  S().local(d).Increment();
}

// Needs one SequenceFreed for each call, or the gauge drifts away from the numbers really in use.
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

void SetLocalQueueDepth(size_t n) {
  S().localQueue.Set(static_cast<double>(n));
}

std::string Scrape() {
  State& s = S();
  // Has to come before the collecting, or the page would show the process figures of the scrape
  // before.
  takeProcessFigures(s);
  std::vector<prometheus::MetricFamily> families;
  for (const prometheus::Collectable* c : s.page) {
    for (auto& f : c->Collect()) families.push_back(std::move(f));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace mqlib::metrics
