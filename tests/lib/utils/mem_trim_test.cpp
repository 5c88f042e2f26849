#include "lib/utils/mem_trim.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace {

using mqlib::utils::MemoryTrimmer;
using namespace std::chrono_literals;

MemoryTrimmer::Settings quick(int* trims) {
  MemoryTrimmer::Settings s;
  s.period = 20ms;
  s.burstBytes = 1000;
  s.trim = [trims] { ++*trims; };
  return s;
}

// Runs `io` until `cond` holds, for at most 5 s.
template <typename Cond>
bool runUntil(boost::asio::io_context& io, Cond cond) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(10ms);
  }
  return cond();
}

// A burst arms the timer; memory is given back once, in the first period with less work,
// and a second burst gives it back once more.
TEST(MemoryTrimmer, GivesBackOnceAfterEachBurst) {
  boost::asio::io_context io;
  int trims = 0;
  MemoryTrimmer t(io, quick(&trims));
  for (int i = 0; i < 20; ++i) t.Note(100);
  ASSERT_TRUE(runUntil(io, [&] { return trims == 1; }));
  EXPECT_EQ(t.Trims(), 1u);
  // Quiet: nothing more is given back.
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(trims, 1);

  for (int i = 0; i < 20; ++i) t.Note(100);
  ASSERT_TRUE(runUntil(io, [&] { return trims == 2; }));
}

// Work that goes on period after period holds the giving back off until it ends.
TEST(MemoryTrimmer, ABurstThatGoesOnIsWaitedFor) {
  boost::asio::io_context io;
  int trims = 0;
  MemoryTrimmer t(io, quick(&trims));
  t.Note(5000);
  for (int period = 0; period < 5; ++period) {
    const auto end = std::chrono::steady_clock::now() + 25ms;
    while (std::chrono::steady_clock::now() < end) {
      t.Note(2000);
      io.restart();
      io.run_for(5ms);  // the armed timer is work: this paces the burst
    }
  }
  EXPECT_EQ(trims, 0);
  ASSERT_TRUE(runUntil(io, [&] { return trims == 1; }));
}

// Work below a burst's size in every period never arms anything, however long it goes on.
TEST(MemoryTrimmer, ATrickleNeverArms) {
  boost::asio::io_context io;
  int trims = 0;
  MemoryTrimmer t(io, quick(&trims));
  const auto end = std::chrono::steady_clock::now() + 100ms;
  while (std::chrono::steady_clock::now() < end) {
    t.Note(100);  // about four a period: 400 bytes
    io.restart();
    io.poll();
    std::this_thread::sleep_for(5ms);  // the trickle's pace
  }
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(trims, 0);
}

// The allocator settings: a large buffer is a mapping of its own, whatever was freed
// before it, so it leaves nothing behind in the heap when freed.
TEST(MemoryTrimmer, LargeBuffersAreGivenBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator serves the process";
#endif
  mqlib::utils::TuneAllocator();
  {
    // Without the fixed threshold, freeing this one would raise it to 16 MiB.
    std::unique_ptr<char[]> first(new char[16 << 20]);
    first[0] = 1;
  }
  const size_t before = ::mallinfo2().uordblks + ::mallinfo2().fordblks;
  std::vector<std::unique_ptr<char[]>> bufs;
  for (int i = 0; i < 8; ++i) {
    bufs.emplace_back(new char[4 << 20]);
    bufs.back()[0] = 1;
  }
  EXPECT_GE(::mallinfo2().hblkhd, 8u * (4u << 20));  // mapped, not from an arena
  bufs.clear();
  const size_t after = ::mallinfo2().uordblks + ::mallinfo2().fordblks;
  EXPECT_LT(after, before + (1u << 20));
}

}  // namespace
