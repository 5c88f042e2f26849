#pragma once
// A serial executor: one long-lived worker thread that runs posted jobs one at a time, in
// the order they were posted, fed by a bounded queue.
//
// It is where work goes that may wait (for the local server, for a broker's answer, for a
// child process) and must not wait where it arrives: the receive path posts and returns.
// TryPost never waits: when the queue is full it refuses, and the caller answers the
// refusal (a result code, a warning). Our jobs do not throw; should one throw all the same
// (a third-party library's exception that escaped its call), the worker catches it, logs
// "job on <name> threw, err:<what>" as an error and goes on with the next job: a bug in
// one job never ends the process or stops the jobs queued behind it.
//
// Close stops taking jobs; the jobs already queued still run, and the destructor waits for
// them and for the worker.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "lib/utils/chan.h"
#include "lib/utils/task.h"

namespace mqlib::utils {

class SerialExecutor {
 public:
  // Starts the worker, named `name` (for the thread list).
  SerialExecutor(std::string name, size_t capacity);
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `job`; false, at once, when the queue is full or closed.
  bool TryPost(std::function<void()> job);
  // Jobs queued and not yet started.
  size_t Queued() { return queue_.Size(); }
  // True while a job runs.
  bool Busy() const { return busy_.load(); }
  size_t Capacity() const { return queue_.Capacity(); }
  void Close() { queue_.Close(); }

 private:
  Chan<std::function<void()>> queue_;
  std::atomic<bool> busy_{false};
  Task worker_;
};

}  // namespace mqlib::utils
