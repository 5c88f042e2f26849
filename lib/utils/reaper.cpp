/*
 * Runs a release in place, or queues it for one background task when the calling thread is marked
 * by a thread-local flag. Posters, the task and flushers share one mutex and condition variable.
 * Running counts of posted and finished work tell a flush when to return.
 */
#include "lib/utils/reaper.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/utils/task.h"

namespace mqlib::utils {

namespace {

thread_local bool tInReleaseScope = false;

class reaper {
 public:
  ~reaper() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Queued work still runs: run() returns only once the list is empty, and Join waits for
      // that.
      closed_ = true;
    }
    cv_.notify_all();
    task_.Join();
  }

  void Post(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) {
      // The process is ending: run it here rather than lose it.
      lock.unlock();
      fn();
      return;
    }
    items_.push_back(std::move(fn));
    ++posted_;
    if (!task_.Joinable()) task_ = Task("mq-reaper", [this] { run(); });
    cv_.notify_all();
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mu_);
    // Work runs in order, so with posted_ 5 and done_ 3 the wait ends at done_ 5, despite later
    // posts.
    const uint64_t target = posted_;
    cv_.wait(lock, [&] { return done_ >= target || closed_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return;
      auto fn = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      fn();
      // Destroys the captures while unlocked, since their destructors may call Post, and before
      // done_ counts the entry.
      fn = nullptr;
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;
  bool closed_ = false;
  Task task_;
};

reaper& theReaper() {
  static reaper r;
  return r;
}

}  // namespace

ReleaseScope::ReleaseScope() : prev_(tInReleaseScope) {
  tInReleaseScope = true;
}

ReleaseScope::~ReleaseScope() {
  // Leaving an inner scope keeps the outer one's mark.
  tInReleaseScope = prev_;
}

bool InReleaseScope() {
  return tInReleaseScope;
}

void ReleaseOffThread(std::function<void()> release) {
  if (!tInReleaseScope) {
    release();
    return;
  }
  theReaper().Post(std::move(release));
}

void FlushReleases() {
  theReaper().Flush();
}

}  // namespace mqlib::utils
