#include "lib/mq/topic/topic.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/utils/log.h"
#include "lib/utils/text.h"

namespace mqlib::topic {
namespace {

constexpr const char* kOutput = "o";
constexpr const char* kInput = "i";
constexpr const char* kResponse = "r";

// A signed decimal integer: optional sign, at least one digit, nothing else, in 64 bits.
bool ParseDecimal(std::string_view s, int64_t& out) {
  // std::from_chars takes a leading minus but no plus, so the plus is dropped by hand; the digit
  // check then keeps "+-5" from being read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, out, 10);
  // Both tests are needed: a number beyond 64 bits sets ec, while "12a" parses as 12 and shows
  // only in ptr.
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

std::string GetOutputTopic(std::string_view clientType, std::string_view clientID, int64_t msgID) {
  // MQTT allows "#" only as the last level, so this case ends the filter there, as in "s/o/#", and
  // ignores msgID.
  if (clientID == "#") return fmt::format("{}/{}/#", clientType, kOutput);
  if (msgID != 0) return fmt::format("{}/{}/{}/{}", clientType, kOutput, clientID, msgID);
  return fmt::format("{}/{}/{}/#", clientType, kOutput, clientID);
}

std::string GetInputTopic(std::string_view clientType, std::string_view clientID,
                          utils::Int msgID) {
  if (clientID == "#") return fmt::format("{}/{}/#", clientType, kInput);
  // Valid decides here, not the number: a valid 0 ends the topic in "/0", whereas GetOutputTopic
  // turns 0 into the wildcard.
  if (msgID.Valid) return fmt::format("{}/{}/{}/{}", clientType, kInput, clientID, msgID.Value);
  return fmt::format("{}/{}/{}/#", clientType, kInput, clientID);
}

std::string GetResponseTopicBase(std::string_view clientType, std::string_view clientID) {
  // The trailing slash lets a message ID be appended directly.
  return fmt::format("{}/{}/{}/", clientType, kResponse, clientID);
}

std::optional<std::string> TopicNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > kMaxTopicLen) return "is longer than 65535 bytes";
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '+' || c == '#') return "holds a wildcard (+ or #)";
    if (c == 0) return "holds a NUL byte";
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = utils::Utf8SeqLen(name, i);
    if (len == 0) return "is not valid UTF-8";
    i += len;
  }
  return std::nullopt;
}

std::optional<Value> GetTopicValue(std::string_view topic) {
  std::string_view levels[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos > topic.size()) return std::nullopt;  // fewer than four levels
    size_t slash = topic.find('/', pos);
    size_t end = slash == std::string_view::npos ? topic.size() : slash;
    levels[i] = topic.substr(pos, end - pos);
    pos = end + 1;  // past the end when there was no further "/"
  }
  // The message ID is unsigned 32-bit: a number outside that range (past 32 bits, or
  // negative) names no message and is refused, not taken modulo 2^32.
  int64_t id = 0;
  if (!ParseDecimal(levels[3], id) || id < 0 || id > int64_t{UINT32_MAX}) {
    log::Warnf("invalid msg id :{}", utils::PrintableForLog(levels[3]));
    return std::nullopt;
  }
  Value v;
  v.Client = std::string(levels[0]);
  v.Direction_ = std::string(levels[1]);
  v.ClientID = std::string(levels[2]);
  v.MsgID = static_cast<uint32_t>(id);
  return v;
}

}  // namespace mqlib::topic
