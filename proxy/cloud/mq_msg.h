#pragma once
// The handlers of the requests that the peers send over the broker, and the table that
// maps a message ID to its handler. Requests whose ID is not in the table are passed to
// the local server unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/mq/client.h"
#include "lib/protocol/msg/msg.h"

namespace proxy::cloud {

// What a handler answers: a result code, the answer's message ID and its body. Without a
// body nothing is sent back.
struct mqMsgReply {
  mqlib::msg::Code code = mqlib::msg::ReturnSuccess;
  mqlib::msg::ID id = 0;
  std::unique_ptr<mqlib::msg::Pack> body;
};

// Handles one inbound request on a task of its own: (messaging client the request came
// on, body, requester or none).
using mqMsgHandler = std::function<mqMsgReply(mqlib::mq::Client* mqClient, std::string_view body,
                                              const std::optional<mqlib::mq::PeerInfo>& peer)>;

using schoolMsgMap = std::map<mqlib::msg::ID, mqMsgHandler>;

// The process-wide handler table; filled before start-up and never changed. New handlers
// are added in its definition (mq_msg.cpp).
extern const schoolMsgMap gSchoolMsgMap;

}  // namespace proxy::cloud
