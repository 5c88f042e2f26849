// Reads arbitrary bytes as every message of the local link: never crashes or reads out of
// bounds; an accepted message packs to a form that reads back and packs to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/protocol/ws_msg/ws_msg.h"

using fuzzsupport::RoundTrip;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

// The first byte picks the record; the rest is the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace mqlib::ws_msg;
  switch (data[0] % 14) {
    case 0:
      RoundTrip<ConnectInitData>(in);
      break;
    case 1:
      RoundTrip<GetServerInfo>(in);
      break;
    case 2:
      RoundTrip<ServerInfo>(in);
      break;
    case 3:
      RoundTrip<CloudInfo>(in);
      break;
    case 4:
      RoundTrip<GetToken>(in);
      break;
    case 5:
      RoundTrip<CommonConfigList>(in);
      break;
    case 6:
      RoundTrip<SupportState>(in);
      break;
    case 7:
      RoundTrip<GroupServerInfo>(in);
      break;
    case 8:
      RoundTrip<ForwardCloudMsg>(in);
      break;
    case 9:
      RoundTrip<GroupServerState>(in);
      break;
    case 10:
      RoundTrip<SetGroupServerIP>(in);
      break;
    case 11:
      RoundTrip<CloudRequestMsg>(in);
      break;
    default:
      RoundTrip<Head>(in);
      break;
  }
  return 0;
}
