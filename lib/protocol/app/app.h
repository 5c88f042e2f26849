#pragma once
// Message bodies and topics of app nodes.

#include <string>
#include <string_view>

#include "lib/protocol/msg/msg.h"
#include "lib/protocol/msg/node_status.h"

namespace mqlib::app {

// Node status of an app node (message 1): the same members and keys as the node status of
// a school node.
class Status : public msg::nodeStatus {};

// A status with State 1 (online) for the node of `uuid`.
Status NewNodeStatus(const std::string& uuid);

// "a/o/<clientID>/<msgID>", or "a/o/<clientID>/#" for message ID 0.
std::string GetOutputTopic(std::string_view clientID, msg::ID msgID);

}  // namespace mqlib::app
