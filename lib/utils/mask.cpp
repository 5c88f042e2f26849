#include "lib/utils/mask.h"

#include <cctype>

#include "lib/utils/text.h"

namespace mqlib::utils {

namespace {

constexpr std::string_view kMask = "***";

// Names whose value is a secret wherever they appear: exactly these (any case) ...
constexpr std::string_view kSecretNames[] = {"authorization", "proxy-authorization", "cookie",
                                             "set-cookie"};
// ... and any name that holds one of these (any case): token, access_token, password,
// passwd, client_secret, api_key ...
constexpr std::string_view kSecretParts[] = {"token",  "password", "passwd",  "pwd",
                                             "secret", "apikey",   "api_key", "api-key"};

bool containsFold(std::string_view s, std::string_view part) {
  if (part.size() > s.size()) return false;
  for (size_t i = 0; i + part.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, part.size()), part)) return true;
  }
  return false;
}

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The backslashes right before s[i].
size_t backslashesBefore(std::string_view s, size_t i, size_t from) {
  size_t n = 0;
  while (i > from + n && s[i - 1 - n] == '\\') ++n;
  return n;
}

// How deeply a quote preceded by `b` backslashes is escaped: a JSON text inside a JSON string
// has its quotes as \" (level 1), one inside that as \\\" (level 2), and so on. `b` backslashes
// before a quote are b/2 escaped backslashes and, when b is odd, an escaped quote: the level
// is the number of trailing one bits of b.
int quoteLevel(size_t b) {
  int level = 0;
  while (b & 1) {
    ++level;
    b >>= 1;
  }
  return level;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  for (auto n : kSecretNames) {
    if (EqualFold(name, n)) return true;
  }
  for (auto p : kSecretParts) {
    if (containsFold(name, p)) return true;
  }
  return false;
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  return std::string(kMask);
}

std::string MaskJsonTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text[0, copied) is in out
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    // A quote that may open a member name, at the escape level its backslashes say.
    const size_t q = backslashesBefore(text, i, 0);
    const int level = quoteLevel(q);
    const size_t open = (size_t{1} << level) - 1;  // backslashes of a quote at that level
    // A member name is short: a long run of name characters (a base64 value) is none, and
    // is not searched for secret names.
    constexpr size_t kMaxName = 64;
    size_t k = i + 1;
    while (k < text.size() && k - i <= kMaxName && isNameChar(text[k])) ++k;
    const std::string_view name = text.substr(i + 1, k - i - 1);
    // The closing quote of the name: the same level's backslashes, then the quote.
    size_t j = k;
    if (name.empty() || !IsSecretName(name) || j + open >= text.size() ||
        text.substr(j, open) != std::string(open, '\\') || text[j + open] != '"') {
      ++i;
      continue;
    }
    j += open + 1;
    while (j < text.size() && isBlank(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') {
      ++i;
      continue;
    }
    ++j;
    while (j < text.size() && isBlank(text[j])) ++j;
    // The value's opening quote at the same level.
    if (j + open >= text.size() || text.substr(j, open) != std::string(open, '\\') ||
        text[j + open] != '"') {
      ++i;
      continue;
    }
    const size_t valueStart = j + open + 1;
    // The value ends at the first quote whose backslashes (within the value) close it at
    // this level: b = 2^level - 1 modulo 2^(level + 1).
    const size_t period = size_t{1} << (level + 1);
    size_t end = valueStart;
    bool closed = false;
    for (; end < text.size(); ++end) {
      if (text[end] != '"') continue;
      const size_t b = backslashesBefore(text, end, valueStart);
      if (b % period == open) {
        closed = true;
        break;
      }
    }
    // The value without the closing quote's own backslashes.
    const size_t valueEnd = closed ? end - open : text.size();
    out.append(text.substr(copied, valueStart - copied));
    out += MaskSecret(text.substr(valueStart, valueEnd > valueStart ? valueEnd - valueStart : 0));
    copied = valueEnd > valueStart ? valueEnd : valueStart;
    i = closed ? end + 1 : text.size();
  }
  out.append(text.substr(copied));
  return out;
}

std::string MaskUrlQuery(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  size_t pos = 0;
  bool first = true;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!first) out += '&';
    first = false;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (eq != std::string_view::npos && IsSecretName(name)) {
      out.append(part.substr(0, eq + 1));
      out += MaskSecret(part.substr(eq + 1));
    } else {
      out.append(part);
    }
    pos = amp + 1;
  }
  return out;
}

std::string MaskQuotedInput(std::string_view text) {
  // nlohmann-json's parse errors end with the input they stopped at, quoted: "last read:
  // '<what it read last>'" or "number overflow parsing '<number>'". The piece of a string
  // being read when the error came may be a secret whose name is not in sight.
  size_t at = std::string_view::npos, start = at;
  for (std::string_view marker :
       {std::string_view("last read: '"), std::string_view("parsing '")}) {
    at = text.find(marker);
    if (at != std::string_view::npos) {
      start = at + marker.size();
      break;
    }
  }
  const size_t end = at == std::string_view::npos ? at : text.rfind('\'');
  if (at == std::string_view::npos || end == std::string_view::npos || end < start) {
    return MaskJsonTokens(text);
  }
  std::string out = MaskJsonTokens(text.substr(0, start));
  const std::string_view quoted = text.substr(start, end - start);
  constexpr size_t kMaxQuoted = 64;
  if (!quoted.empty() && quoted[0] == '"') {
    out += '"';
    out += kMask;
  } else if (quoted.size() > kMaxQuoted) {
    // Anything else read last (a number, a literal) is shown, cut to a bound.
    out.append(quoted.substr(0, kMaxQuoted));
    out += "...";
  } else {
    out.append(quoted);
  }
  out.append(text.substr(end));
  return out;
}

std::string MaskedForLog(std::string_view text) {
  return PrintableForLog(MaskJsonTokens(text));
}

std::string MaskedForLog(std::string_view text, size_t max) {
  return PrintableForLog(MaskJsonTokens(text), max);
}

}  // namespace mqlib::utils
