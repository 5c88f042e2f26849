/*
 * Runs posted jobs on one worker that takes from the queue until it is closed and drained;
 * destruction closes the queue before joining.
 */
#include "lib/utils/executor.h"

#include <utility>

namespace mqlib::utils {

SerialExecutor::SerialExecutor(std::string name, size_t capacity)
    : queue_(capacity), worker_(std::move(name), [this] {
        while (auto job = queue_.Get()) {
          busy_ = true;
          (*job)();
          busy_ = false;
        }
      }) {}

SerialExecutor::~SerialExecutor() {
  queue_.Close();
  worker_.Join();
}

bool SerialExecutor::TryPost(std::function<void()> job) {
  return queue_.TryPut(std::move(job));
}

}  // namespace mqlib::utils
