#pragma once
// What orvix-cloudctl prints: result codes and message IDs with their names, bodies as text
// or hex, times.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace cloudctl {

// "ReturnSuccess", ... ("unknown" outside the table).
std::string CodeName(uint8_t code);
// What the code means, in plain words.
std::string CodeMeaning(uint8_t code);
// "result 5 ReturnHTTPReqFailed: the school's server did not answer the HTTP call".
std::string ResultLine(uint8_t code);

// "IDNodeStatus", ... ("message <n>" outside the table).
std::string MessageName(uint32_t id);

// True when `s` is valid UTF-8 without control characters other than tab, CR and LF: it
// can be printed as it is.
bool PrintableText(std::string_view s);
// Lower-case hex, two digits per byte.
std::string Hex(std::string_view bytes);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time.
std::string LocalTime(std::chrono::system_clock::time_point t);

}  // namespace cloudctl
