// Reads arbitrary bytes as every cloud message body: never crashes or reads out of bounds;
// an accepted body packs to a form that reads back and packs to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/protocol/app/app.h"
#include "lib/protocol/school/school.h"

using fuzzsupport::RoundTrip;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace mqlib::school;
  switch (data[0] % 14) {
    case 0:
      RoundTrip<JoinRequest>(in);
      break;
    case 1:
      RoundTrip<JoinResponse>(in);
      break;
    case 2:
      RoundTrip<TokenRequest>(in);
      break;
    case 3:
      RoundTrip<TokenInfo>(in);
      break;
    case 4:
      RoundTrip<HTTPRequest>(in);
      break;
    case 5:
      RoundTrip<HTTPResponse>(in);
      break;
    case 6:
      RoundTrip<OpenAPIRequest>(in);
      break;
    case 7:
      RoundTrip<OpenAPIResponse>(in);
      break;
    case 8:
      RoundTrip<WSConnectResponse>(in);
      break;
    case 9:
      RoundTrip<WSPingResponse>(in);
      break;
    case 10:
      RoundTrip<WSCloseResponse>(in);
      break;
    case 11:
      RoundTrip<Status>(in);
      break;
    case 12:
      RoundTrip<mqlib::app::Status>(in);
      break;
    default:
      RoundTrip<mqlib::msg::Head>(in);
      break;
  }
  return 0;
}
