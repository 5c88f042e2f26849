/*
 * Turns protocol values and raw bytes into strings for the tool's output. Result codes are looked
 * up by position in one constant table, message IDs go through a switch, and in both cases a value
 * without an entry still gets a fallback text. PrintableText only judges a body and Hex can render
 * one that fails the test; the choice between them is left to the caller. The functions keep no
 * state between calls.
 */
#include "tools/cloudctl/format.h"

#include <fmt/format.h>

#include <array>

#include "lib/protocol/msg/msg.h"
#include "lib/utils/log.h"
#include "lib/utils/text.h"

namespace cloudctl {

namespace {

struct codeInfo {
  const char* name;
  const char* meaning;
};

// The position is the result code: code 12 reads the thirteenth row, ReturnUUIDIsOffline.
// Inserting or reordering rows therefore renames every code after that point. Keep the array size
// equal to the number of rows, since a missing row would leave null pointers that CodeName and
// CodeMeaning turn into strings.
constexpr std::array<codeInfo, 14> kCodes = {{
    {"ReturnSuccess", "done"},
    {"ReturnFailed", "the call could not be made, or its answer not read"},
    {"ReturnParamInvalid", "the request was not understood"},
    {"ReturnRedirect", "redirected"},
    {"ReturnUpgradeProxy", "the proxy must upgrade itself"},
    {"ReturnHTTPReqFailed", "the school's server did not answer the HTTP call"},
    {"ReturnWSConnectFailed", "the tunnel could not be opened"},
    {"ReturnWSKeyExist", "a tunnel with this key exists already"},
    {"ReturnWSUnConnected", "no such tunnel"},
    {"ReturnProtocolErr", "protocol error"},
    {"ReturnNotFindUUID", "the school's UUID is unknown"},
    {"ReturnUUIDIsOnline", "the school is online already"},
    {"ReturnUUIDIsOffline", "the school is offline"},
    {"ReturnMACValidateFailed", "the hardware addresses were refused"},
}};

}  // namespace

std::string CodeName(uint8_t code) {
  return code < kCodes.size() ? kCodes[code].name : "unknown";
}

std::string CodeMeaning(uint8_t code) {
  return code < kCodes.size() ? kCodes[code].meaning : "a result code this tool does not know";
}

std::string ResultLine(uint8_t code) {
  // fmt prints a uint8_t as a number, not as a character, so no cast is needed.
  return fmt::format("result {} {}: {}", code, CodeName(code), CodeMeaning(code));
}

std::string MessageName(uint32_t id) {
  namespace m = mqlib::msg;
  switch (id) {
    case m::IDAllMsg:
      return "IDAllMsg";
    case m::IDNodeStatus:
      return "IDNodeStatus";
    case m::IDJoinRequest:
      return "IDJoinRequest";
    case m::IDJoinResponse:
      return "IDJoinResponse";
    case m::IDHTTPRequest:
      return "IDHTTPRequest";
    case m::IDHTTPResponse:
      return "IDHTTPResponse";
    case m::IDWSConnect:
      return "IDWSConnect";
    case m::IDWSConnectRes:
      return "IDWSConnectRes";
    case m::IDWSClose:
      return "IDWSClose";
    case m::IDWSCloseRes:
      return "IDWSCloseRes";
    case m::IDWSTextMsg:
      return "IDWSTextMsg";
    case m::IDWSTextMsgRes:
      return "IDWSTextMsgRes";
    case m::IDWSPing:
      return "IDWSPing";
    case m::IDWSPingRes:
      return "IDWSPingRes";
    case m::IDGetNodeStatus:
      return "IDGetNodeStatus";
    case m::IDUpgrade:
      return "IDUpgrade";
    case m::IDOpenAPIRequest:
      return "IDOpenAPIRequest";
    case m::IDOpenAPIResponse:
      return "IDOpenAPIResponse";
    case m::IDTokenRequest:
      return "IDTokenRequest";
    case m::IDSchoolToken:
      return "IDSchoolToken";
    case m::IDProjectorList:
      return "IDProjectorList";
    case m::IDEnvList:
      return "IDEnvList";
    case m::IDSensorVendor:
      return "IDSensorVendor";
    case m::IDSupportState:
      return "IDSupportState";
    case m::IDDeleteSchool:
      return "IDDeleteSchool";
    default:
      // An ID without a case keeps its number in the text, so it can still be identified.
      return fmt::format("message {}", id);
  }
}

bool PrintableText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Unsigned, so that bytes from 0x80 up don't turn negative and pass the ASCII test below.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t n = mqlib::utils::Utf8SeqLen(s, i);
    // Zero means no valid sequence starts here; returning also keeps the loop from standing still.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps both table indexes within 0 to 15: 0xAF gives 10 and 15,
  // hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string LocalTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Whole seconds go to the log's formatter and the remainder is zero-padded: 45 ms past the
  // second prints as ".045".
  return fmt::format("{}.{:03d}", mqlib::log::FormatLocalTime(ms / 1000),
                     static_cast<int>(ms % 1000));
}

}  // namespace cloudctl
