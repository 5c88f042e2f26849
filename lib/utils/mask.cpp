/*
 * Shortens secrets in text meant for display and leaves what surrounds them as it was.
 * MaskJsonTokens and MaskUrlQuery each scan for the values to hide, copy the rest and pass each
 * value found to MaskSecret, which alone decides how much stays visible.
 */
#include "lib/utils/mask.h"

#include <cctype>

#include "lib/utils/text.h"

namespace mqlib::utils {

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  // Counts bytes: abcdefghijk (11) gives ***, abcdefghijkl (12) gives abc***.
  if (secret.size() < 12) return "***";
  return std::string(secret.substr(0, 3)) + "***";
}

std::string MaskJsonTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Look for a quoted key "token" (any case) followed by ':' and a string value.
    if (text[i] == '"' && i + 7 <= text.size() && EqualFold(text.substr(i + 1, 5), "token") &&
        text[i + 6] == '"') {
      size_t j = i + 7;
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && text[j] == ':') {
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == '"') {
          size_t k = j + 1;
          while (k < text.size() && text[k] != '"') k += (text[k] == '\\') ? 2 : 1;
          // A backslash as the last byte makes the two-byte step overshoot by one.
          if (k > text.size()) k = text.size();
          out.append(text.substr(i, j + 1 - i));
          out += MaskSecret(text.substr(j + 1, k - j - 1));
          // A value cut off before its closing quote is still masked up to the end of the text,
          // and no quote is added.
          if (k < text.size()) out += '"';
          i = k + 1;
          continue;
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string MaskUrlQuery(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  size_t pos = 0;
  bool first = true;
  // The <= keeps an empty last part: for ?a=1& the loop runs once more with pos equal to the size
  // and writes the final &.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!first) out += '&';
    first = false;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (eq != std::string_view::npos &&
        (EqualFold(name, "token") || EqualFold(name, "access_token"))) {
      out.append(part.substr(0, eq + 1));
      out += MaskSecret(part.substr(eq + 1));
    } else {
      out.append(part);
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace mqlib::utils
