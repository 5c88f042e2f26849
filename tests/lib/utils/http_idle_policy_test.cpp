#include "lib/utils/http_idle_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mqlib::utils::httpidle {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kT0 = Clock::time_point() + 1000h;

TEST(HttpIdlePolicy, AllowanceIsPerHostInUseCappedByTheTotal) {
  EXPECT_EQ(IdleAllowance(0, 20, 10), 10u);  // no host in use yet: one host's share
  EXPECT_EQ(IdleAllowance(1, 20, 10), 10u);
  EXPECT_EQ(IdleAllowance(2, 20, 10), 20u);
  EXPECT_EQ(IdleAllowance(5, 20, 10), 20u);
  EXPECT_EQ(IdleAllowance(3, 100, 2), 6u);
}

// A peak holds for the rest of its window and the whole next one, then is forgotten.
TEST(HttpIdlePolicy, PeakHoldsForOneToTwoWindows) {
  PeakWindow w{0, 0, kT0};
  EXPECT_EQ(w.Observe(kT0, 15), 15u);
  EXPECT_EQ(w.Observe(kT0 + 500ms, 1), 15u);   // same window
  EXPECT_EQ(w.Observe(kT0 + 1200ms, 2), 15u);  // the next window remembers it
  EXPECT_EQ(w.Observe(kT0 + 2300ms, 0), 2u);   // two windows on: only the last one's
  EXPECT_EQ(w.Observe(kT0 + 5000ms, 0), 0u);   // after a long pause: nothing
}

struct StepCase {
  std::string name;
  IdleView view;
  IdleStep::Action action;
  std::chrono::milliseconds wait;
};

class NextStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(NextStep, Decides) {
  const auto& c = GetParam();
  IdleStep step = NextIdleStep(c.view, 30s);
  EXPECT_EQ(step.action, c.action);
  EXPECT_EQ(step.wait, c.wait);
}

IdleView View(bool running, bool idle, size_t open, size_t allowance, Clock::duration sinceDone,
              bool trimmed = false) {
  IdleView v;
  v.running = running;
  v.idleConns = idle;
  v.openConns = open;
  v.allowance = allowance;
  v.lastDone = kT0;
  v.trimmedFor = trimmed ? kT0 : Clock::time_point();
  v.now = kT0 + sinceDone;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextStep,
    ::testing::Values(
        // Work runs, or nothing sits in the cache: sleep until woken.
        StepCase{"Running", View(true, true, 30, 10, 5s), IdleStep::Wait, 1h},
        StepCase{"NoIdleConnections", View(false, false, 0, 10, 5s), IdleStep::Wait, 1h},
        // Within the allowance: kept until the idle time-out.
        StepCase{"WithinAllowance", View(false, true, 10, 10, 5s), IdleStep::Wait, 25001ms},
        // A burst left more: wait for two windows after it, then close the surplus once.
        StepCase{"BurstNotYetDue", View(false, true, 15, 10, 500ms), IdleStep::Wait, 1501ms},
        StepCase{"BurstDue", View(false, true, 15, 10, 2s), IdleStep::CloseSurplus, 28001ms},
        StepCase{"BurstAlreadyTrimmed", View(false, true, 15, 10, 3s, true), IdleStep::Wait,
                 27001ms},
        // Idle for the whole time-out: everything goes.
        StepCase{"IdleTimeout", View(false, true, 10, 10, 30s), IdleStep::CloseAll, 1h},
        StepCase{"IdleTimeoutAfterBurst", View(false, true, 15, 10, 31s), IdleStep::CloseAll, 1h}),
    [](const auto& info) { return info.param.name; });

// After a burst the connections used last stay: per host and in all.
TEST(HttpIdlePolicy, SurplusIsAllButTheConnectionsUsedLast) {
  std::vector<ReturnedConn> conns;
  for (int i = 0; i < 5; ++i) conns.push_back({10 + i, "http://a:80", kT0 + i * 1s});
  for (int i = 0; i < 3; ++i) conns.push_back({20 + i, "http://b:80", kT0 + i * 1s});
  // Two per host, three in all: a's 13, 14 (latest) and b's 22 (latest after them).
  std::vector<int> surplus = SurplusConnections(conns, 3, 2);
  std::sort(surplus.begin(), surplus.end());
  EXPECT_EQ(surplus, (std::vector<int>{10, 11, 12, 20, 21}));
  EXPECT_TRUE(SurplusConnections(conns, 20, 10).empty());
  EXPECT_TRUE(SurplusConnections({}, 0, 0).empty());
}

}  // namespace
}  // namespace mqlib::utils::httpidle
