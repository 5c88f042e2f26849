// Parses arbitrary text as a topic: never crashes; an accepted topic starts with its first
// three levels, and the builders' output parses back to what they were given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/mq/topic/topic.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = mqlib::topic::GetTopicValue(in);
  if (v) {
    std::string prefix = v->Client + "/" + v->Direction_ + "/" + v->ClientID + "/";
    Check(in.substr(0, prefix.size()) == prefix);
    Check(v->Client.find('/') == std::string::npos);
    Check(v->Direction_.find('/') == std::string::npos);
    Check(v->ClientID.find('/') == std::string::npos);
  }

  // A client ID without "/" and a message ID from the input round-trip through the builders.
  std::string id(in.substr(0, in.find('/')));
  uint32_t msg = 0;
  for (size_t i = 0; i < size && i < 4; ++i) msg = msg << 8 | data[i];
  if (id != "#") {
    auto out = mqlib::topic::GetTopicValue(mqlib::topic::GetOutputTopic("s", id, msg));
    Check(msg == 0 ? !out
                   : (out && out->ClientID == id && out->MsgID == msg && out->Direction_ == "o"));
    // The input topic's builder takes a signed ID; a negative one names no message and is
    // refused by the reader.
    const auto signedID = static_cast<int32_t>(msg);
    auto inp = mqlib::topic::GetTopicValue(
        mqlib::topic::GetInputTopic("a", id, mqlib::utils::SomeInt(signedID)));
    Check(signedID < 0 ? !inp
                       : (inp && inp->ClientID == id && inp->MsgID == msg && inp->Client == "a"));
  }
  return 0;
}
