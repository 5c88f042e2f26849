#pragma once
// Handlers of the messages that the local server sends, and the table that dispatches
// received messages to them by ID.

#include <map>
#include <string>
#include <string_view>

#include "lib/protocol/ws_msg/pack.h"
#include "proxy/system/utils/ret_code.h"

namespace proxy::websocket {

// Takes the whole received message; runs on the link's strand, one at a time.
using WSMsgHandler = utils::RetCode (*)(const std::string& msg);

// ID 5: the local server's UUID and version; reports every peer's state back.
utils::RetCode serverInfoMsgProcess(const std::string& msg);
// ID 10: the local server wants a new token for a peer.
utils::RetCode getTokenMsgProcess(const std::string& msg);
// ID 15: the group server's address.
utils::RetCode groupServerInfoProcess(const std::string& msg);
// ID 16: a body to publish to a peer, on a task of its own.
utils::RetCode forwardCloudMsgProcess(const std::string& msg);

// False for a UUID that holds '#', '+', '/' or a control character: it would change the
// meaning of the broker topics it becomes part of.
bool acceptableUUID(std::string_view uuid);

// Built once, never changed.
extern const std::map<mqlib::ws_msg::ID, WSMsgHandler> gWSMsgMap;

}  // namespace proxy::websocket
