#pragma once
// Captures the logger's lines in a test: each line as (level, message) without the time
// stamp. Thread-safe; restores the standard sink and level when it goes away.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/log.h"

namespace testutil {

class LogCapture {
 public:
  using Line = std::pair<mqlib::log::Level, std::string>;

  explicit LogCapture(mqlib::log::Level level = mqlib::log::Level::Trace) {
    saved_ = mqlib::log::GetLevel();
    mqlib::log::SetLevel(level);
    mqlib::log::SetSink([this](mqlib::log::Level l, std::string_view line) {
      // "YYYY-MM-DD HH:MM:SS <level> <message>"
      std::string_view rest = line.size() > 20 ? line.substr(20) : std::string_view();
      std::string_view name = mqlib::log::LevelName(l);
      if (rest.substr(0, name.size()) == name && rest.size() > name.size()) {
        rest.remove_prefix(name.size() + 1);
      }
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l, std::string(rest));
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    mqlib::log::ResetSink();
    mqlib::log::SetLevel(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.second);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }
  size_t Count(std::string_view message) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (auto& l : lines_) n += l.second == message ? 1 : 0;
    return n;
  }
  bool Has(mqlib::log::Level level, std::string_view message) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& l : lines_) {
      if (l.first == level && l.second == message) return true;
    }
    return false;
  }
  // Waits (bounded) until `message` has been logged at least `n` times.
  bool WaitFor(std::string_view message, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t c = 0;
      for (auto& l : lines_) c += l.second == message ? 1 : 0;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  mqlib::log::Level saved_;
};

}  // namespace testutil
