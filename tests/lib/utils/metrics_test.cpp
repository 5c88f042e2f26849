/*
 * Checks the process-wide metrics by scraping the exposition text before and after some recording
 * calls and comparing single series. Samples() parses a scrape into a map and Get() reads one
 * series from it; where a test has a local delta, it subtracts the earlier map from the later one.
 * Differences are needed because tests share the same counters and leave them moved: one tunnel
 * session, for instance, stays open after its test. Gauges that are set outright, such as a peer's
 * state or the build info, are compared as they stand.
 */
#include "lib/utils/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mqlib::metrics {
namespace {

// The samples of the exposition text: "name{labels}" -> value. The metrics are process-wide,
// so the tests look at how values move, not at their absolute values.
std::map<std::string, double> Samples() {
  std::map<std::string, double> out;
  std::istringstream in(Scrape());
  for (std::string line; std::getline(in, line);) {
    // The # lines carry HELP and TYPE texts, which have no value to parse; std::stod would throw
    // on them.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space. Searching from the front could cut the key inside a label
    // value that holds a space.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// A series that is not on the page reads as 0, so one created by its first update still gives the
// right difference. The key must match the page's text exactly, label order included: code comes
// before kind, and le comes last.
double Get(const std::map<std::string, double>& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? 0 : it->second;
}

TEST(Metrics, RelaysCountByCodeWithLatencyAndInFlight) {
  auto before = Samples();
  RelayStarted(RelayKind::Http);
  RelayStarted(RelayKind::Http);
  RelayStarted(RelayKind::OpenAPI);
  auto during = Samples();
  // Three relays have started, but the gauge is kept per kind, so the OpenAPI one does not show
  // here.
  EXPECT_EQ(Get(during, "orvix_relays_in_flight{kind=\"http\"}") -
                Get(before, "orvix_relays_in_flight{kind=\"http\"}"),
            2);
  RelayDone(RelayKind::Http, 0, 0.003);
  RelayDone(RelayKind::Http, 7, 0.7);
  RelayDone(RelayKind::OpenAPI, 0, 100);  // above every bound: only +Inf
  auto after = Samples();
  auto delta = [&](const std::string& k) { return Get(after, k) - Get(before, k); };
  EXPECT_EQ(delta("orvix_relays_in_flight{kind=\"http\"}"), 0);
  EXPECT_EQ(delta("orvix_relays_in_flight{kind=\"openapi\"}"), 0);
  EXPECT_EQ(delta("orvix_relays_total{code=\"0\",kind=\"http\"}"), 1);
  EXPECT_EQ(delta("orvix_relays_total{code=\"7\",kind=\"http\"}"), 1);
  EXPECT_EQ(delta("orvix_relays_total{code=\"0\",kind=\"openapi\"}"), 1);
  // Buckets are cumulative. The 0.003 s relay is in le="0.005" and every wider bucket; the 0.7 s
  // one first appears at le="1". So le="0.5" still moves by 1, le="1" by 2, and +Inf equals the
  // count.
  EXPECT_EQ(delta("orvix_relay_duration_seconds_bucket{kind=\"http\",le=\"0.005\"}"), 1);
  EXPECT_EQ(delta("orvix_relay_duration_seconds_bucket{kind=\"http\",le=\"0.5\"}"), 1);
  EXPECT_EQ(delta("orvix_relay_duration_seconds_bucket{kind=\"http\",le=\"1\"}"), 2);
  EXPECT_EQ(delta("orvix_relay_duration_seconds_bucket{kind=\"http\",le=\"+Inf\"}"), 2);
  EXPECT_EQ(delta("orvix_relay_duration_seconds_count{kind=\"http\"}"), 2);
  // 0.003 + 0.7, compared with a tolerance because the sum is a floating-point total that other
  // tests may have added to.
  EXPECT_NEAR(delta("orvix_relay_duration_seconds_sum{kind=\"http\"}"), 0.703, 1e-6);
  EXPECT_EQ(delta("orvix_relay_duration_seconds_bucket{kind=\"openapi\",le=\"30\"}"), 0);
  EXPECT_EQ(delta("orvix_relay_duration_seconds_bucket{kind=\"openapi\",le=\"+Inf\"}"), 1);
}

// The join's duration is a histogram family like the relay's: its series per peer are on
// the page from the start (at zero, for the alert rules), and an observation lands in its
// peer's buckets only.
TEST(Metrics, JoinDurationIsAHistogramPerPeer) {
  auto before = Samples();
  EXPECT_EQ(before.count("orvix_peer_join_duration_seconds_count{peer=\"cloud\"}"), 1u);
  EXPECT_EQ(before.count("orvix_peer_join_duration_seconds_count{peer=\"group\"}"), 1u);
  // Peer 2 is labelled "cloud" and peer 1 "group". The cloud's 0.04 falls within le="0.05" and its
  // 3 only within le="5", which then holds both.
  JoinDuration(2, 0.04);
  JoinDuration(2, 3);
  JoinDuration(1, 0.2);
  auto after = Samples();
  auto delta = [&](const std::string& k) { return Get(after, k) - Get(before, k); };
  EXPECT_EQ(delta("orvix_peer_join_duration_seconds_bucket{peer=\"cloud\",le=\"0.05\"}"), 1);
  EXPECT_EQ(delta("orvix_peer_join_duration_seconds_bucket{peer=\"cloud\",le=\"5\"}"), 2);
  EXPECT_EQ(delta("orvix_peer_join_duration_seconds_count{peer=\"cloud\"}"), 2);
  EXPECT_NEAR(delta("orvix_peer_join_duration_seconds_sum{peer=\"cloud\"}"), 3.04, 1e-6);
  EXPECT_EQ(delta("orvix_peer_join_duration_seconds_bucket{peer=\"group\",le=\"0.05\"}"), 0);
  EXPECT_EQ(delta("orvix_peer_join_duration_seconds_count{peer=\"group\"}"), 1);
  EXPECT_EQ(after.size(), before.size());  // no new series
  EXPECT_NE(Scrape().find("# TYPE orvix_peer_join_duration_seconds histogram"), std::string::npos);
}

// Label values come from closed sets: a peer cannot make new series by sending new IDs.
TEST(Metrics, LabelValuesAreBounded) {
  auto before = Samples();
  PeerMessage(2, Dir::In, 4);
  PeerMessage(2, Dir::In, 4);
  PeerMessage(2, Dir::Out, 5);
  // IDs outside the known set share the label "other". The second one, 4000000000, also exceeds a
  // signed 32-bit integer.
  PeerMessage(2, Dir::In, 1000);
  PeerMessage(2, Dir::In, 4000000000u);
  PeerMessage(9, Dir::In, 4);  // no such peer
  JoinResult(1, 0);
  // Join codes are folded too: -1 becomes "none" and 300 becomes "other", while 0 keeps its own
  // number.
  JoinResult(1, -1);
  JoinResult(1, 300);
  auto after = Samples();
  auto delta = [&](const std::string& k) { return Get(after, k) - Get(before, k); };
  EXPECT_EQ(delta("orvix_peer_messages_total{direction=\"in\",msg_id=\"4\",peer=\"cloud\"}"), 2);
  EXPECT_EQ(delta("orvix_peer_messages_total{direction=\"out\",msg_id=\"5\",peer=\"cloud\"}"), 1);
  EXPECT_EQ(delta("orvix_peer_messages_total{direction=\"in\",msg_id=\"other\",peer=\"cloud\"}"),
            2);
  EXPECT_EQ(delta("orvix_peer_messages_total{direction=\"in\",msg_id=\"4\",peer=\"other\"}"), 1);
  EXPECT_EQ(delta("orvix_peer_joins_total{code=\"0\",peer=\"group\"}"), 1);
  EXPECT_EQ(delta("orvix_peer_joins_total{code=\"none\",peer=\"group\"}"), 1);
  EXPECT_EQ(delta("orvix_peer_joins_total{code=\"other\",peer=\"group\"}"), 1);
  // Four message series and three join series. The count holds only if none of them was on the
  // page before, so a test that runs earlier in the same process must not use these label sets.
  EXPECT_EQ(after.size() - before.size(), 7u);  // the new series, no more
}

TEST(Metrics, TunnelsLocalLinkSequenceAndUpgrades) {
  auto before = Samples();
  TunnelOpened(2);
  TunnelOpened(2);
  // Ending a session lowers the open gauge (2 - 1 = 1) but leaves the opened total at 2.
  TunnelEnded(2, TunnelEnd::Idle);
  TunnelFrame(Dir::In, 10);
  TunnelFrame(Dir::Out, 3);
  TunnelFrame(Dir::Out, 4);
  // Takes a signed change, not a new value: +2 and then -1 leave the gauge one higher.
  TunnelUnacked(+2);
  TunnelUnacked(-1);
  LocalMessage(Dir::Out);
  SequenceTaken();
  SequenceTaken();
  SequenceFreed();
  // Counts an answer nobody waits for; the numbers in use stay at 2 taken - 1 freed = 1.
  SequenceNoWaiter();
  Upgrade(UpgradeOutcome::Newest);
  auto& rejected = DispatchRejectedCounter("requests_in_flight");
  // The same bound must give the same counter object, so a caller can hold the reference.
  // Incrementing it directly and calling DispatchRejected() by name move one series, hence the 2
  // below.
  EXPECT_EQ(&rejected, &DispatchRejectedCounter("requests_in_flight"));
  rejected.Increment();
  DispatchRejected("requests_in_flight");
  auto after = Samples();
  auto delta = [&](const std::string& k) { return Get(after, k) - Get(before, k); };
  EXPECT_EQ(delta("orvix_tunnel_sessions_open{peer=\"cloud\"}"), 1);
  EXPECT_EQ(delta("orvix_tunnel_sessions_opened_total{peer=\"cloud\"}"), 2);
  EXPECT_EQ(delta("orvix_tunnel_sessions_ended_total{cause=\"idle\",peer=\"cloud\"}"), 1);
  EXPECT_EQ(delta("orvix_tunnel_frames_total{direction=\"in\"}"), 1);
  EXPECT_EQ(delta("orvix_tunnel_frames_total{direction=\"out\"}"), 2);
  EXPECT_EQ(delta("orvix_tunnel_bytes_total{direction=\"out\"}"), 7);
  EXPECT_EQ(delta("orvix_tunnel_frames_unacked"), 1);
  EXPECT_EQ(delta("orvix_local_link_messages_total{direction=\"out\"}"), 1);
  EXPECT_EQ(delta("orvix_sequence_numbers_in_use"), 1);
  EXPECT_EQ(delta("orvix_sequence_unmatched_answers_total"), 1);
  EXPECT_EQ(delta("orvix_upgrade_attempts_total{outcome=\"newest\"}"), 1);
  EXPECT_EQ(delta("orvix_dispatch_rejected_total{bound=\"requests_in_flight\"}"), 2);
}

TEST(Metrics, LocalLinkCountsReconnectionsAndKeepsSince) {
  // Brings the link up before the baseline is taken, so the result does not depend on the state an
  // earlier test left.
  LocalLinkConnected(true);
  auto before = Samples();
  auto since = LocalLinkSince();
  LocalLinkConnected(true);  // no change: nothing moves
  EXPECT_EQ(LocalLinkSince(), since);
  LocalLinkConnected(false);
  EXPECT_FALSE(LocalLinkUp());
  LocalLinkConnected(true);
  auto after = Samples();
  EXPECT_TRUE(LocalLinkUp());
  // The baseline precedes the repeated "connected" call, so a difference of 1 shows that only the
  // down-then-up change was counted.
  EXPECT_EQ(Get(after, "orvix_local_link_reconnections_total") -
                Get(before, "orvix_local_link_reconnections_total"),
            1);
  EXPECT_EQ(Get(after, "orvix_local_link_up"), 1);
}

TEST(Metrics, CloudLinkStatusKeepsStateSinceAndLastError) {
  CloudLinkState(1, 0, "connect_failed");
  // The error is stored apart from the state, so the later change to "online" does not clear it.
  CloudLinkError(1, "broker connection lost");
  auto st = CloudLinkStatus(1);
  EXPECT_TRUE(st.known);
  EXPECT_EQ(st.state, 0);
  EXPECT_EQ(st.stateName, "connect_failed");
  EXPECT_EQ(st.lastError, "broker connection lost");
  CloudLinkState(1, 6, "online");
  auto st2 = CloudLinkStatus(1);
  EXPECT_EQ(st2.stateName, "online");
  // Not strictly greater, since both changes can fall on the same clock reading.
  EXPECT_GE(st2.since, st.since);
  EXPECT_EQ(st2.lastError, "broker connection lost");  // kept: the last one there was
  EXPECT_EQ(Get(Samples(), "orvix_peer_state{peer=\"group\"}"), 6);
}

// Counts from many threads add up exactly (the counters are atomics; run under TSan too).
TEST(Metrics, ConcurrentUpdatesAddUpExactly) {
  auto before = Samples();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        TunnelFrame(Dir::In, 2);
        // Each start is paired with a done in the same thread, so the in-flight gauge must return
        // to its old value however the threads interleave.
        RelayStarted(RelayKind::OpenAPI);
        RelayDone(RelayKind::OpenAPI, 3, 0.01);
        PeerMessage(1, Dir::Out, 77);
      }
    });
  }
  // Scrapes while the counters move, to exercise reading alongside writing; the text itself is not
  // checked.
  std::thread scraper([] {
    for (int i = 0; i < 20; ++i) Scrape();
  });
  // All writers must have ended before the last scrape, or the totals would fall short of 4 * 5000
  // = 20000 per series, and 40000 for the bytes at 2 a frame.
  for (auto& t : threads) t.join();
  scraper.join();
  auto after = Samples();
  auto delta = [&](const std::string& k) { return Get(after, k) - Get(before, k); };
  constexpr double kAll = kThreads * kEach;
  EXPECT_EQ(delta("orvix_tunnel_frames_total{direction=\"in\"}"), kAll);
  EXPECT_EQ(delta("orvix_tunnel_bytes_total{direction=\"in\"}"), 2 * kAll);
  EXPECT_EQ(delta("orvix_relays_total{code=\"3\",kind=\"openapi\"}"), kAll);
  EXPECT_EQ(delta("orvix_relay_duration_seconds_count{kind=\"openapi\"}"), kAll);
  EXPECT_EQ(delta("orvix_relays_in_flight{kind=\"openapi\"}"), 0);
  EXPECT_EQ(delta("orvix_peer_messages_total{direction=\"out\",msg_id=\"77\",peer=\"group\"}"),
            kAll);
}

TEST(Metrics, ProcessFiguresAndBuildInfo) {
  SetBuildInfo("1.3.6", "1700000000");
  auto s = Samples();
  // The facts are in the labels; the sample's value is just 1.
  EXPECT_EQ(Get(s, "orvix_build_info{build_time=\"1700000000\",version=\"1.3.6\"}"), 1);
  EXPECT_GT(Get(s, "orvix_process_resident_memory_bytes"), 0);
  EXPECT_GE(Get(s, "orvix_process_threads"), 1);
  // A process normally has at least standard input, output and error open.
  EXPECT_GE(Get(s, "orvix_process_open_fds"), 3);
  // A Unix time in seconds; a start time counted from boot would be far below this bound.
  EXPECT_GT(Get(s, "orvix_process_start_time_seconds"), 1.6e9);
}

}  // namespace
}  // namespace mqlib::metrics
