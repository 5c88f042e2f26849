#pragma once
// Where every double of the cloud link tests reports: one mutex and condition variable,
// on which a test waits (with a bound) for a condition to hold.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "tests/testutil/wait.h"

namespace cloudtest {

// Bound of every wait in these tests; far above what any step needs.
inline constexpr auto kWait = testutil::kWaitLimit;

// Where every double reports; tests wait on it.
class Recorder {
 public:
  std::mutex mu;
  std::condition_variable cv;

  void Notify() {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  // Waits until pred() (evaluated under mu) holds; false after `limit`. Conditions on
  // values that are not reported here (atomics of the code under test) are re-checked
  // every few milliseconds.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::steady_clock::duration limit = kWait) {
    std::unique_lock<std::mutex> lock(mu);
    return testutil::WaitUntil(pred, limit,
                               [&](std::chrono::milliseconds step) { cv.wait_for(lock, step); });
  }
  // Waits until pred() holds, evaluated without mu: for conditions on the code under test,
  // which may call into the doubles (and so take mu) while holding its own locks.
  bool WaitUntil(const std::function<bool()>& pred) {
    return testutil::WaitUntil(pred, kWait, [&](std::chrono::milliseconds step) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, step);
    });
  }
};

}  // namespace cloudtest
