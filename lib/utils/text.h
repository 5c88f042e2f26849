// ASCII text helpers: case folding that does not depend on the locale.
#pragma once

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

// `s` fit for one log line: control bytes (line breaks included) and bytes that are not
// part of valid UTF-8 as \xNN, a backslash as \\, printable ASCII and valid UTF-8 as they
// are; at most `max` bytes of `s`, followed by "...(<size> bytes)" when it is longer.
inline std::string PrintableForLog(std::string_view s, size_t max = 1024) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = s.size() < max ? s.size() : max;
  std::string out;
  out.reserve(n + 16);
  auto cont = [&](size_t i) { return i < n && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;  // length of a valid multi-byte sequence starting here
    if (c >= 0xc2 && c <= 0xdf) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = cont(i + 1) && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    ++i;
  }
  if (n < s.size()) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace mqlib::utils
