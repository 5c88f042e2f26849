#pragma once
// Test doubles and helpers for the local link tests: a recording ICloud, a log capture
// that can wait for a line, and client options with short intervals.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/utils/chan.h"
#include "lib/utils/log.h"
#include "proxy/manager/manager.h"
#include "proxy/websocket/websocket.h"

namespace testws {

using namespace std::chrono_literals;

// Records every call as one text line, e.g. "SchoolInfoChanged(u-1,1.0)".
class FakeCloud : public proxy::manager::ICloud {
 public:
  proxy::utils::RetCode ForwardMsgToCloud(uint32_t id, const std::string& data,
                                          proxy::manager::PeerType peer) override {
    calls.TryPut(fmt::format("ForwardMsgToCloud({},{},{})", id, data, static_cast<int>(peer)));
    if (forwardGate) forwardGate->Get();  // held until the test lets it go
    return proxy::utils::ReturnOk;
  }
  std::vector<proxy::manager::CloudInfo> GetCloudState() override {
    calls.TryPut("GetCloudState()");
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  void GetNewToken(proxy::manager::PeerType peer) override {
    calls.TryPut(fmt::format("GetNewToken({})", static_cast<int>(peer)));
  }
  void Run() override {}
  std::string Name() const override { return "fake cloud"; }
  void SchoolInfoChanged(const std::string& uuid, const std::string& version) override {
    calls.TryPut(fmt::format("SchoolInfoChanged({},{})", uuid, version));
  }
  void UpdateGroupServerInfo(const std::string& ip) override {
    calls.TryPut(fmt::format("UpdateGroupServerInfo({})", ip));
  }

  void SetStates(std::vector<proxy::manager::CloudInfo> s) {
    std::lock_guard<std::mutex> lock(mutex);
    states = std::move(s);
  }
  // The next call, or "" when none comes within the limit.
  std::string NextCall(std::chrono::milliseconds limit = 10s) {
    auto c = calls.GetFor(limit);
    return c ? *c : std::string();
  }

  mqlib::utils::Chan<std::string> calls{10000};
  // When set, every forward waits for an item (or the close) of this queue.
  std::shared_ptr<mqlib::utils::Chan<int>> forwardGate;

 private:
  std::mutex mutex;
  std::vector<proxy::manager::CloudInfo> states;
};

// Captures log lines (level and message, without the time stamp).
class Logs {
 public:
  // ORVIX_TEST_LOGS=1 in the environment echoes every line to standard error.
  explicit Logs(mqlib::log::Level level = mqlib::log::Level::Debug) {
    const char* echo = getenv("ORVIX_TEST_LOGS");
    echo_ = echo && *echo == '1';
    saved_ = mqlib::log::GetLevel();
    mqlib::log::SetLevel(level);
    mqlib::log::SetSink([this](mqlib::log::Level l, std::string_view line) {
      std::string_view rest = line.size() > 20 ? line.substr(20) : std::string_view();
      std::string_view name = mqlib::log::LevelName(l);
      if (rest.substr(0, name.size()) == name && rest.size() > name.size()) {
        rest.remove_prefix(name.size() + 1);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (echo_) fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      lines_.push_back({l, std::string(rest)});
      cv_.notify_all();
    });
  }
  ~Logs() {
    mqlib::log::ResetSink();
    mqlib::log::SetLevel(saved_);
  }

  struct Line {
    mqlib::log::Level level;
    std::string text;
  };

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(text, false);
  }
  size_t CountPrefix(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(prefix, true);
  }
  bool Has(mqlib::log::Level level, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : lines_) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  // Waits (bounded) until `text` was logged `n` times (prefix: lines starting with it).
  bool WaitFor(std::string_view text, size_t n = 1, std::chrono::milliseconds limit = 10s,
               bool prefix = false) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return CountLocked(text, prefix) >= n; });
  }
  bool WaitForPrefix(std::string_view text, size_t n = 1, std::chrono::milliseconds limit = 10s) {
    return WaitFor(text, n, limit, true);
  }
  // Index of the first line equal to `text` at or after `from`, or -1.
  int IndexOf(std::string_view text, size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  size_t CountLocked(std::string_view text, bool prefix) {
    size_t n = 0;
    for (auto& l : lines_) {
      if (prefix ? l.text.rfind(text, 0) == 0 : l.text == text) ++n;
    }
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  mqlib::log::Level saved_;
  bool echo_ = false;
};

// Options for a test server on `port`: short intervals, except where a test needs its own.
inline proxy::websocket::clientOptions FastOptions(uint16_t port) {
  proxy::websocket::clientOptions o;
  o.port = port;
  o.dialRetryWait = 50ms;
  o.readWait = 10s;
  o.reconnectDelay = 50ms;
  o.serverInfoInterval = 1h;  // tests that want the repeated request set their own
  o.handshakeTimeout = 5s;
  return o;
}

}  // namespace testws
