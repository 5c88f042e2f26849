// Reads arbitrary bytes as every message of the local link: never crashes or reads out of
// bounds; an accepted message packs to a form that reads back and packs to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/log.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void RoundTrip(std::string_view in) {
  T first;
  if (first.UnPackMessage(in)) return;
  std::string packed;
  Check(!first.PackMessage(packed));
  T second;
  Check(!second.UnPackMessage(packed));
  std::string again;
  Check(!second.PackMessage(again));
  Check(again == packed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mqlib::log::SetSink([](mqlib::log::Level, std::string_view) {});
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
