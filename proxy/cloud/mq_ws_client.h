#pragma once
// One WebSocket session tunnelled over the broker, as its cloud client sees it: a key in
// the client's tunnel map and a way to end it. The session itself (local connection,
// writer loop and reader) lives with the tunnel handlers.

#include <string>
#include <utility>

namespace proxy::cloud {

class mqWSClient {
 public:
  explicit mqWSClient(std::string key) : key_(std::move(key)) {}
  virtual ~mqWSClient() = default;
  mqWSClient(const mqWSClient&) = delete;
  mqWSClient& operator=(const mqWSClient&) = delete;

  // The session key: the response topic of the cloud's connect request followed by its
  // sequence number.
  const std::string& key() const { return key_; }

  // Asks the session to end; never waits.
  virtual void stopNow() {}

 private:
  std::string key_;
};

}  // namespace proxy::cloud
