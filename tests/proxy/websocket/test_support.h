#pragma once
// Test doubles and helpers for the local link tests: a recording ICloud and client options
// with short intervals.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/utils/chan.h"
#include "lib/utils/log.h"
#include "proxy/manager/manager.h"
#include "proxy/websocket/websocket.h"
#include "tests/testutil/log_capture.h"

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
