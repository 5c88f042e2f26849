#pragma once
// Captures the logger's lines in a test: each line as (level, message) without the time
// stamp. Thread-safe; restores the standard sink and level when it goes away.
// ORVIX_TEST_LOGS=1 in the environment also echoes every line to standard error.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/log.h"

namespace testutil {

class LogCapture {
 public:
  using Line = std::pair<mqlib::log::Level, std::string>;
  using Level = mqlib::log::Level;

  explicit LogCapture(Level level = Level::Trace) {
    const char* echo = std::getenv("ORVIX_TEST_LOGS");
    echo_ = echo && *echo == '1';
    saved_ = mqlib::log::GetLevel();
    mqlib::log::SetLevel(level);
    mqlib::log::SetSink([this](Level l, std::string_view line) {
      // "YYYY-MM-DD HH:MM:SS <level> <message>"
      std::string_view rest = line.size() > 20 ? line.substr(20) : std::string_view();
      std::string_view name = mqlib::log::LevelName(l);
      if (rest.substr(0, name.size()) == name && rest.size() > name.size()) {
        rest.remove_prefix(name.size() + 1);
      }
      std::lock_guard<std::mutex> lk(mu_);
      if (echo_) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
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
  // The messages (at `level` when given).
  std::vector<std::string> Messages(std::optional<Level> level = std::nullopt) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (!level || l.first == *level) out.push_back(l.second);
    }
    return out;
  }
  // The lines as written after their time stamp: "<level> <message>".
  std::vector<std::string> Written() {
    std::vector<std::string> out;
    for (auto& l : Lines())
      out.push_back(std::string(mqlib::log::LevelName(l.first)) + " " + l.second);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }
  // Lines whose message equals `message` (at `level` when given).
  size_t Count(std::string_view message, std::optional<Level> level = std::nullopt) {
    std::lock_guard<std::mutex> lk(mu_);
    return CountLocked(
        [&](const Line& l) { return l.second == message && (!level || l.first == *level); });
  }
  size_t CountPrefix(std::string_view prefix) {
    std::lock_guard<std::mutex> lk(mu_);
    return CountLocked([&](const Line& l) { return l.second.rfind(prefix, 0) == 0; });
  }
  size_t CountContaining(std::string_view part) {
    std::lock_guard<std::mutex> lk(mu_);
    return CountLocked([&](const Line& l) { return l.second.find(part) != std::string::npos; });
  }
  bool Has(Level level, std::string_view message) { return Count(message, level) > 0; }
  // Waits (bounded) until `message` has been logged at least `n` times (at `level` when
  // given).
  bool WaitFor(std::string_view message, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::optional<Level> level = std::nullopt) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return CountLocked([&](const Line& l) {
               return l.second == message && (!level || l.first == *level);
             }) >= n;
    });
  }
  // Waits (bounded) until `n` messages starting with `prefix` have been logged.
  bool WaitForPrefix(std::string_view prefix, size_t n = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return CountLocked([&](const Line& l) { return l.second.rfind(prefix, 0) == 0; }) >= n;
    });
  }
  // Index of the first line whose message equals `message` at or after `from`, or -1.
  int IndexOf(std::string_view message, size_t from = 0) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].second == message) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  template <typename Match>
  size_t CountLocked(const Match& match) const {
    size_t n = 0;
    for (auto& l : lines_) n += match(l) ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  Level saved_;
  bool echo_ = false;
};

}  // namespace testutil
