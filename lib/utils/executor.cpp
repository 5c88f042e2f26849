/*
 * Jobs go from the posting threads through a bounded queue to one worker, whose loop ends only
 * when Get returns empty.
 */
#include "lib/utils/executor.h"

#include <exception>
#include <utility>

#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"

namespace mqlib::utils {

namespace {

// Runs one job; an exception that escapes it is logged and goes no further.
void runJob(const std::string& name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::Errorf("job on {} threw, err:{}", name, PrintableForLog(MaskQuotedInput(e.what())));
  } catch (...) {
    log::Errorf("job on {} threw, err:unknown exception", name);
  }
}

}  // namespace

// worker_ is declared last, so queue_ and busy_ exist before its thread can use them.
SerialExecutor::SerialExecutor(std::string name, size_t capacity)
    : queue_(capacity), worker_(name, [this, name] {
        while (auto job = queue_.Get()) {
          busy_ = true;
          runJob(name, *job);
          busy_ = false;
        }
      }) {}

SerialExecutor::~SerialExecutor() {
  // Without Close first, the worker could wait in Get forever and Join would never return.
  queue_.Close();
  worker_.Join();
}

bool SerialExecutor::TryPost(std::function<void()> job) {
  return queue_.TryPut(std::move(job));
}

}  // namespace mqlib::utils
