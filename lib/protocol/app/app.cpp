/*
 * Creates the online status of an app node and builds its output topics by fixing the client type
 * to "a".
 */
#include "lib/protocol/app/app.h"

#include "lib/mq/topic/topic.h"

namespace mqlib::app {

Status NewNodeStatus(const std::string& uuid) {
  Status s;
  s.State = msg::StatusOnline;
  s.Info.UUID = uuid;
  return s;
}

std::string GetOutputTopic(std::string_view clientID, msg::ID msgID) {
  return topic::GetOutputTopic(topic::kApp, clientID, static_cast<int64_t>(msgID));
}

}  // namespace mqlib::app
