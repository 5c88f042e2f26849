/*
 * Checks on which thread released work runs: the caller's own when no scope is open, another one
 * for an object reset inside a scope.
 */
#include "lib/utils/reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mqlib::utils {
namespace {

TEST(Reaper, ReleasesAtOnceOutsideAScopeAndOffThreadInsideOne) {
  std::thread::id ranOn;
  ReleaseOffThread([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  struct counted {
    std::atomic<int>* n;
    std::thread::id* on;
    ~counted() {
      *on = std::this_thread::get_id();
      ++*n;
    }
  };
  std::atomic<int> n{0};
  std::thread::id destroyedOn;
  {
    ReleaseScope scope;
    EXPECT_TRUE(InReleaseScope());
    { ReleaseScope nested; }
    // The end of the nested scope must leave the outer one in force.
    EXPECT_TRUE(InReleaseScope());
    auto p = MakeReleasedOffThread(new counted{&n, &destroyedOn});
    p.reset();
  }
  EXPECT_FALSE(InReleaseScope());
  // destroyedOn is a plain variable written on another thread, so it is read after the flush.
  FlushReleases();
  EXPECT_EQ(n.load(), 1);
  EXPECT_NE(destroyedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace mqlib::utils
