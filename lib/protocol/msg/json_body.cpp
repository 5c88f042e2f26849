#include "lib/protocol/msg/json_body.h"

#include <tuple>

#include "lib/protocol/msg/json_members.h"

#include "lib/utils/json_read.h"
#include "lib/utils/json_writer.h"
#include "lib/utils/text.h"

namespace mqlib::msg {
namespace {

namespace jr = utils::jsonread;
using utils::Utf8SeqLen;

// The value of the four hex digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// At s[i] == '\\' inside a text value: the length of the escape, and whether it is a
// surrogate escape without its partner (`lone`). A malformed escape is left to the parser.
size_t EscapeLen(std::string_view s, size_t i, bool& lone) {
  lone = false;
  // A backslash that ends the text counts as one character, so the scan stops exactly at the end.
  if (i + 1 >= s.size()) return 1;
  // Skipping two characters keeps an escaped quote from being taken for the end of the text value.
  if (s[i + 1] != 'u') return 2;
  int u = Hex4(s, i + 2);
  if (u < 0) return 2;
  if (u >= 0xd800 && u <= 0xdbff) {
    if (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int lo = Hex4(s, i + 8);
      if (lo >= 0xdc00 && lo <= 0xdfff) return 12;
    }
    lone = true;
    return 6;
  }
  // A low surrogate seen here has no partner, because a proper pair is consumed whole by the
  // branch above.
  if (u >= 0xdc00 && u <= 0xdfff) lone = true;
  return 6;
}

struct Scan {
  // When set, the scan ended at that bracket, so the other flags cover only the text before it.
  bool tooDeep = false;
  bool needsRepair = false;   // invalid UTF-8 or a lone surrogate inside a text value
  bool negativeZero = false;  // an integer -0 outside text values
};

// Separates the integer -0 from "-0.5" and "-0e1", which are floats already, and from "-01", which
// is left to the parser.
bool IsNumberContinuation(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E';
}

// One pass over the text. With `out`, writes the repaired text (and, with `floatZero`, each
// integer -0 as -0.0).
Scan ScanText(std::string_view s, std::string* out, bool floatZero) {
  Scan r;
  size_t depth = 0;
  bool inString = false;
  size_t i = 0;
  size_t copied = 0;  // s[copied, i) still to be appended to *out
  // Appends the untouched stretch but does not advance `copied`; the caller must then set it just
  // past the piece being replaced.
  auto flush = [&](size_t upto) {
    if (out) out->append(s.data() + copied, upto - copied);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      switch (c) {
        case '"':
          inString = true;
          break;
        case '[':
        case '{':
          // Depth 10000 passes and 10001 is refused. Brackets inside text values never get here,
          // so they do not count.
          if (++depth > kMaxJsonDepth) {
            r.tooDeep = true;
            return r;
          }
          break;
        case ']':
        case '}':
          // A surplus closing bracket must not wrap the unsigned counter round to a huge depth;
          // the imbalance is left to the parser.
          if (depth > 0) --depth;
          break;
        case '-':
          // The last test leaves exponents alone: in "1e-0" the minus follows an "e". With
          // floatZero, "[-0,1]" becomes "[-0.0,1]".
          if (i + 1 < s.size() && s[i + 1] == '0' &&
              (i + 2 >= s.size() || !IsNumberContinuation(s[i + 2])) &&
              !(i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E'))) {
            r.negativeZero = true;
            if (out && floatZero) {
              flush(i + 2);
              *out += ".0";
              copied = i + 2;
            }
            i += 2;
            continue;
          }
          break;
        default:
          break;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      bool lone = false;
      size_t n = EscapeLen(s, i, lone);
      if (lone) {
        r.needsRepair = true;
        if (out) {
          flush(i);
          *out += "\\ufffd";
          copied = i + n;
        }
      }
      i += n;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    // Only the offending byte is replaced and the scan resumes at the next one, so two invalid
    // bytes in a row can give two U+FFFD.
    if (n == 0) {
      r.needsRepair = true;
      if (out) {
        flush(i);
        *out += "\xef\xbf\xbd";
        copied = i + 1;
      }
      n = 1;
    }
    i += n;
  }
  // Appends what follows the last replacement, or the whole text when nothing was replaced.
  if (out) flush(s.size());
  return r;
}

utils::Error ParseText(std::string_view text, std::string_view record, nlohmann::json& out,
                       bool& isNull) {
  utils::Error err = jr::Parse(text, out);
  if (err) return err;
  return jr::ExpectObject(out, record, isNull);
}

}  // namespace

utils::Error ParseJsonBody(std::string_view text, std::string_view record, ParsedBody& out,
                           bool& isNull) {
  // Cleared up front because the early returns and a failed parse do not set it.
  isNull = false;
  // nlohmann's parser skips a leading byte-order mark silently, so it has to be refused before
  // parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xef\xbb\xbf") {
    return utils::Error("invalid character 'ï' looking for beginning of value");
  }
  Scan scan = ScanText(text, nullptr, false);
  if (scan.tooDeep) return utils::Error("exceeded max depth");

  std::string repaired;
  std::string_view body = text;
  if (scan.needsRepair) {
    repaired.reserve(text.size() + 16);
    ScanText(text, &repaired, false);
    // From here on `body` points into `repaired`, which must stay unchanged until the last parse
    // is done.
    body = repaired;
  }
  ParsedBody result;
  utils::Error err = ParseText(body, record, result.doc, isNull);
  if (err) return err;
  // The body is parsed a second time because integer and generic members need different readings.
  // For {"client_id":-0,"data":-0}, `doc` keeps plain integer zeros for ReadInt, while `generic`
  // holds -0.0 with its sign. The rewrite starts from `body`, so earlier repairs are kept.
  if (scan.negativeZero && !isNull) {
    std::string floatZero;
    floatZero.reserve(body.size() + 16);
    ScanText(body, &floatZero, true);
    nlohmann::json generic;
    bool ignored = false;
    err = ParseText(floatZero, record, generic, ignored);
    if (err) return err;
    result.generic = std::move(generic);
  }
  out = std::move(result);
  return {};
}

void ReadGeneric(nlohmann::json& object, std::string_view key, GenericValue& out) {
  // The cast is needed to move the value out; it is sound because `object` itself is not const.
  auto* v = const_cast<nlohmann::json*>(jr::Find(object, key));
  if (!v) return;
  if (v->is_null()) {
    out.Value = nullptr;
    out.Present = false;
    return;
  }
  out.Value = std::move(*v);
  out.Present = true;
}

}  // namespace mqlib::msg
