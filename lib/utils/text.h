// Text helpers: ASCII case folding that does not depend on the locale, UTF-8 checks, text
// fit for a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mqlib::utils {

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when the bytes there
// are not one (overlong forms, surrogates and values above U+10FFFF are not).
size_t Utf8SeqLen(std::string_view s, size_t i);

// The most of one piece of outside text that a log line quotes, whatever a caller asks for:
// a body or path of megabytes would otherwise become a line of megabytes.
inline constexpr size_t kMaxLoggedText = 4096;

// `s` fit for one log line: control bytes (line breaks included) and bytes that are not
// part of valid UTF-8 as \xNN, a backslash as \\, printable ASCII and valid UTF-8 as they
// are; at most `max` bytes of `s` (never more than kMaxLoggedText), followed by
// "...(<n> more bytes)" with the number of bytes left out when it is longer.
std::string PrintableForLog(std::string_view s, size_t max = 1024);

// Appends `s` to `out` escaped as PrintableForLog does, without a bound; with
// `escapeQuotes` a double quote as \" too (for a quoted text: QuoteForError, error.h).
void AppendPrintable(std::string& out, std::string_view s, bool escapeQuotes = false);

}  // namespace mqlib::utils
