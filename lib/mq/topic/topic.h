#pragma once
// Topic strings: client type / direction / client ID / message ID.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/optional_int.h"

namespace mqlib::topic {

using ClientType = std::string;  // "s" school node, "a" app
using Direction = std::string;   // "o", "i", "r"

inline constexpr const char* kSchool = "s";
inline constexpr const char* kApp = "a";

struct Value {
  ClientType Client;
  Direction Direction_;  // key: direction
  std::string ClientID;
  uint32_t MsgID = 0;
};

std::string GetOutputTopic(std::string_view clientType, std::string_view clientID, int64_t msgID);
std::string GetInputTopic(std::string_view clientType, std::string_view clientID, utils::Int msgID);
std::string GetResponseTopicBase(std::string_view clientType, std::string_view clientID);
// MQTT's longest topic (a two-byte length).
inline constexpr size_t kMaxTopicLen = 65535;
// Why `name` cannot be the topic of a PUBLISH under MQTT's rules, or nothing when it can:
// "is empty", "is longer than 65535 bytes", "holds a wildcard (+ or #)", "holds a NUL byte",
// "is not valid UTF-8". A broker ends the connection of a client that sends one.
std::optional<std::string> TopicNameProblem(std::string_view name);

// Parses a received topic; nothing for a malformed one (fewer than four levels, or a fourth
// level that is no decimal number from 0 to 4294967295: a warning then).
std::optional<Value> GetTopicValue(std::string_view topic);

}  // namespace mqlib::topic
