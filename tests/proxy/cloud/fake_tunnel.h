#pragma once
// Stands in for a cloud tunnel (the messaging-over-WebSocket client) where a test only
// needs to see it told to stop.

#include <atomic>

#include "proxy/cloud/mq_ws_client.h"

namespace cloudtest {

// A tunnel that counts its stop requests.
class FakeTunnel : public proxy::cloud::mqWSClient {
 public:
  using mqWSClient::mqWSClient;
  void stopNow() override { ++stops; }
  std::atomic<int> stops{0};
};

}  // namespace cloudtest
