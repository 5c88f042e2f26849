#pragma once
// The node status body (message 1), shared by the node status of school nodes and of apps.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/mq/client_info.h"
#include "lib/protocol/msg/msg.h"
#include "lib/utils/error.h"

namespace mqlib::msg {

// The node status members (shared by the node status of school nodes and of apps).
class nodeStatus : public Head {
 public:
  int64_t ClientID = 0;                // "client_id"
  OnlineStatus State = StatusOffline;  // "state"
  std::string BrokerIP;                // "broker"
  mq::ClientInfo Info;                 // embedded: "type" ... "version"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

}  // namespace mqlib::msg
