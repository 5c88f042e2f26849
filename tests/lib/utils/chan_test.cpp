/*
 * Exercises a bounded queue that passes items between threads, and a spill in front of it that
 * accepts items even when the queue is full. An empty optional from a get means no item came:
 * nothing was there, or the queue is closed and drained. Items the spill keeps reach the queue
 * through Refill, so the taker calls it before each take. The 5s waits bound a run that would
 * otherwise hang.
 */
#include "lib/utils/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace mqlib::utils {
namespace {
using namespace std::chrono_literals;

TEST(Chan, BoundedPutAndGetKeepOrder) {
  Chan<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_FALSE(q.PutFor(3, 10ms));
  EXPECT_EQ(q.Get(), 1);
  EXPECT_EQ(q.TryGet(), 2);
  EXPECT_EQ(q.TryGet(), std::nullopt);
}

TEST(Chan, FullQueueMakesPutWaitForRoom) {
  Chan<int> q(1);
  ASSERT_TRUE(q.Put(1));
  std::atomic<bool> put{false};
  std::thread t([&] {
    q.Put(2);
    put = true;
  });
  EXPECT_EQ(q.Get(), 1);
  EXPECT_EQ(q.GetFor(5s), 2);
  // Joined before the flag is read, because the thread sets it after the blocked Put has returned,
  // which may be later than the second take.
  t.join();
  EXPECT_TRUE(put);
}

TEST(Chan, CloseWakesTakersAndDrains) {
  Chan<int> q(3);
  q.Put(7);
  q.Close();
  EXPECT_FALSE(q.Put(8));
  EXPECT_EQ(q.Get(), 7);
  EXPECT_EQ(q.Get(), std::nullopt);

  Chan<int> empty(1);
  std::thread t([&] { EXPECT_EQ(empty.Get(), std::nullopt); });
  empty.Close();
  t.join();
}

TEST(Chan, HandOverQueueWaitsForTaker) {
  Chan<int> q(0);
  EXPECT_FALSE(q.TryPut(1));  // nobody takes
  std::thread taker([&] { EXPECT_EQ(q.Get(), 5); });
  EXPECT_TRUE(q.Put(5));  // returns once taken
  taker.join();
  EXPECT_EQ(q.Size(), 0u);
}

TEST(Chan, WaitAnyReturnsReadySourceOrTimesOut) {
  Chan<int> a(1), b(1);
  EXPECT_EQ(WaitAny({&a, &b}, Clock::now() + 20ms), -1);
  std::thread t([&] { b.Put(3); });
  int idx = WaitAny({&a, &b}, Clock::now() + 5s);
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(b.TryGet(), 3);
  a.Close();
  // A closed source counts as ready, so index 0 comes back although neither queue holds an item.
  EXPECT_EQ(WaitAny({&a, &b}), 0);
}

TEST(Chan, ManyProducersOneConsumerUnderContention) {
  Chan<int> q(4);
  constexpr int kPer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) q.Put(1);
    });
  }
  int sum = 0;
  for (int i = 0; i < 4 * kPer; ++i) sum += *q.Get();
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4 * kPer);
}

TEST(Spill, KeepsInOrderWhatDoesNotFitAndRefillsAsRoomAppears) {
  Chan<int> q(2);
  Spill<int> spill(q);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(spill.Put(i));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(spill.Kept(), 3u);
  std::vector<int> got;
  // The taker's turns: refill, take one.
  while (true) {
    spill.Refill();
    auto v = q.TryGet();
    if (!v) break;
    got.push_back(*v);
    if (*v == 2) {
      // At this point the queue holds just 3 and has room, yet 6 has to line up behind the kept 4
      // and 5.
      EXPECT_TRUE(spill.Put(6));  // a producer puts while items are kept
    }
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  q.Close();
  EXPECT_FALSE(spill.Put(7));
}

TEST(Spill, ConcurrentProducersLoseNothingAndNeverWait) {
  Chan<int> q(3);
  Spill<int> spill(q);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      // The value carries its producer: 2005 / 2000 gives producer 1, which lets the taker check
      // order per producer.
      for (int i = 0; i < kPerProducer; ++i) spill.Put(p * kPerProducer + i);
    });
  }
  std::vector<int> last(3, -1);
  int taken = 0;
  while (taken < 3 * kPerProducer) {
    spill.Refill();
    auto v = q.GetFor(5s);
    ASSERT_TRUE(v) << "a kept item was never moved in";
    int p = *v / kPerProducer;
    EXPECT_GT(*v, last[p]) << "items of one producer stay in order";
    last[p] = *v;
    ++taken;
  }
  for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace mqlib::utils
