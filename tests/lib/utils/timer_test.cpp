#include "lib/utils/timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/utils/task.h"

namespace mqlib::utils {
namespace {
using namespace std::chrono_literals;

TEST(Timer, OneShotTicksOnce) {
  auto t = Timer::OneShot(10ms);
  EXPECT_TRUE(t->WaitTick(Clock::now() + 5s));
  EXPECT_FALSE(t->Active());
  EXPECT_FALSE(t->WaitTick(Clock::now() + 50ms));
}

TEST(Timer, PeriodicTicksRepeatedly) {
  auto t = Timer::Periodic(5ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t->WaitTick(Clock::now() + 5s));
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->WaitTick(Clock::now() + 30ms));
}

TEST(Timer, ResetPostponesAndStopCancels) {
  auto t = Timer::OneShot(1h);
  t->Reset(10ms);
  EXPECT_TRUE(t->WaitTick(Clock::now() + 5s));
  t->Reset(1h);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
}

// A timer reset or stopped long before its deadline, or destroyed, leaves no deadline
// behind in the timer task (a stale one would hold the timer's memory until it came: two
// hours for the token tick, reset at every new token).
TEST(Timer, ResetStopAndDestructionLeaveOneDeadlinePerArmedTimer) {
  const size_t before = TimersArmed();
  auto tick = Timer::Periodic(2h);
  for (int i = 0; i < 1000; ++i) tick->Reset(2h);
  EXPECT_EQ(TimersArmed(), before + 1);
  for (int i = 0; i < 1000; ++i) {
    auto once = Timer::AfterFunc(2h, [] {});
    if (i % 2) once->Stop();
  }
  EXPECT_EQ(TimersArmed(), before + 1);
  tick->Stop();
  EXPECT_EQ(TimersArmed(), before);
  // A stopped timer armed again still ticks, and so does a periodic one after a reset.
  tick->Reset(5ms);
  EXPECT_TRUE(tick->WaitTick(Clock::now() + 5s));
  EXPECT_TRUE(tick->WaitTick(Clock::now() + 5s));
  EXPECT_EQ(TimersArmed(), before + 1);
}

TEST(Timer, AfterFuncRunsCallbackAndStopPreventsIt) {
  std::atomic<int> runs{0};
  Chan<int> done(1);
  auto t = Timer::AfterFunc(5ms, [&] {
    ++runs;
    done.TryPut(1);
  });
  EXPECT_TRUE(done.GetFor(5s).has_value());
  auto never = Timer::AfterFunc(1h, [&] { ++runs; });
  EXPECT_TRUE(never->Stop());
  // The callback increments before it fills done, so the first run is already counted here.
  EXPECT_EQ(runs, 1);
}

TEST(Timer, CallbackMayStopItsOwnTimer) {
  Chan<int> done(1);
  std::unique_ptr<Timer> t;
  std::mutex m;
  {
    // Held until t is assigned: the callback takes the same lock, so it cannot use t while it is
    // still null.
    std::lock_guard<std::mutex> lock(m);
    t = Timer::EveryFunc(5ms, [&] {
      std::lock_guard<std::mutex> lock(m);
      t->Stop();
      done.TryPut(1);
    });
  }
  EXPECT_TRUE(done.GetFor(5s).has_value());
  std::lock_guard<std::mutex> lock(m);
  EXPECT_FALSE(t->Active());
}

TEST(Timer, SleepForEndsEarlyWhenCancelled) {
  Chan<int> cancel(1);
  std::thread c([&] { cancel.Close(); });
  EXPECT_FALSE(SleepFor(1h, &cancel));
  c.join();
  EXPECT_TRUE(SleepFor(1ms, nullptr));
}

TEST(TaskGroup, RunsAndJoinsTasks) {
  std::atomic<int> n{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) g.Go("worker", [&] { ++n; });
    g.JoinAll();
    EXPECT_EQ(g.Running(), 0u);
  }
  EXPECT_EQ(n, 8);
  Task t("one", [&] { ++n; });
  t.Join();
  EXPECT_EQ(n, 9);
}

TEST(TaskGroup, JoinAllWaitsForTasksStartedMeanwhile) {
  std::atomic<int> n{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      g.Go("outer", [&] {
        g.Go("inner", [&] { ++n; });
        ++n;
      });
    }
    // Inner tasks may join the group during this wait; 4 outer and 4 inner ones make 8.
    g.JoinAll();
    EXPECT_EQ(n, 8);
    EXPECT_EQ(g.Running(), 0u);
  }
}

}  // namespace
}  // namespace mqlib::utils
