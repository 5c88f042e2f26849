#include "lib/utils/text.h"

namespace mqlib::utils {

size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms. Like a stray continuation byte (0x80 to 0xbf),
  // they match no branch and end in the final 0.
  if (c >= 0xc2 && c <= 0xdf) {
    return (n >= 2 && (b(i + 1) & 0xc0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xc0) != 0x80 || (b(i + 2) & 0xc0) != 0x80) return 0;
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xc0) != 0x80 || (b(i + 2) & 0xc0) != 0x80 || (b(i + 3) & 0xc0) != 0x80) return 0;
    if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xf4 && c1 > 0x8f) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendPrintable(std::string& out, std::string_view s, bool escapeQuotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c >= 0x80 ? Utf8SeqLen(s, i) : 0;
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (c == '\\' || (escapeQuotes && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    ++i;
  }
}

std::string PrintableForLog(std::string_view s, size_t max) {
  if (max > kMaxLoggedText) max = kMaxLoggedText;
  // Sequences are checked within the bound: one that it cuts is escaped, never half written.
  const std::string_view shown = s.substr(0, max);
  std::string out;
  out.reserve(shown.size() + 24);
  AppendPrintable(out, shown);
  if (shown.size() < s.size())
    out += "...(" + std::to_string(s.size() - shown.size()) + " more bytes)";
  return out;
}

}  // namespace mqlib::utils
