#include "lib/configure/yaml_fields.h"

#include <yaml-cpp/eventhandler.h>
#include <cctype>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "lib/utils/text.h"

namespace mqlib::configure {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// A plain number as YAML readers take it: digits with an optional fraction and exponent
// ("08" too, which is no octal integer), or one of the infinities and NaNs.
bool LooksFloat(std::string_view s) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                ".nan", ".NaN", ".NAN"}))
    return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) int_digits += IsDigit(s[i++]) ? 1 : 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) frac_digits += IsDigit(s[i++]) ? 1 : 0;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++e;
    if (e == 0) return false;
  }
  return i == s.size();
}

bool LooksTimestamp(std::string_view s) {
  // yyyy-m-d, optionally followed by a time.
  if (s.size() < 8) return false;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return s[4] == '-' && IsDigit(s[5]);
}

std::string ShortTag(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull()) return "!!null";
  const std::string& tag = n.Tag();
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.rfind(kCore, 0) == 0) return "!!" + tag.substr(kCore.size());
  if (tag == "!") return "!!str";
  if (tag != "?" && !tag.empty()) return tag;
  switch (ResolvePlain(n.Scalar())) {
    case PlainKind::Null:
      return "!!null";
    case PlainKind::Bool:
      return "!!bool";
    case PlainKind::Int:
      return "!!int";
    case PlainKind::Float:
      return "!!float";
    case PlainKind::Timestamp:
      return "!!timestamp";
    case PlainKind::Merge:
      return "!!merge";
    case PlainKind::Str:
      break;
  }
  return "!!str";
}

}  // namespace

PlainKind ResolvePlain(std::string_view s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return PlainKind::Null;
  if (OneOf(s, {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
                "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"}))
    return PlainKind::Bool;
  if (s == "<<") return PlainKind::Merge;
  int64_t i;
  if (ParseYamlInt(s, i)) return PlainKind::Int;
  if (LooksFloat(s)) return PlainKind::Float;
  if (LooksTimestamp(s)) return PlainKind::Timestamp;
  return PlainKind::Str;
}

bool PlainChangesType(std::string_view s) {
  if (ResolvePlain(s) != PlainKind::Str) return true;
  if (s == "=") return true;  // the YAML 1.1 value key
  // Anything that starts like a number (integers out of range, sexagesimal 1:30, 1.2.3,
  // .5, -1e) is quoted: some reader may take it for one.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && (IsDigit(s[i]) || s[i] == '.')) return true;
  // Case variants of the words above (tRuE, nULL) are strings everywhere, but cost nothing
  // to quote.
  return OneOf(utils::ToLowerAscii(s),
               {"null", "true", "false", "yes", "no", "on", "off", "y", "n"});
}

bool ParseYamlInt(std::string_view s, int64_t& out) {
  std::string t;
  for (char c : s) {
    if (c != '_') t += c;
  }
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  std::string_view body(t.data() + i, t.size() - i);
  if (body.empty()) return false;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;
    body.remove_prefix(1);
  }
  // Underscores only between digits in the original text: "_1" and "1_" are no integers.
  if (s.front() == '_' || s.back() == '_') return false;
  uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  for (char c : body) {
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    if (v > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool IsSecretKey(std::string_view key) {
  return key == "broker_password" || key == "group_broker_password" || key == "lb_request_salt" ||
         key == "lb_response_salt" || key == "password" || key == "passwd" || key == "secret";
}

utils::Error ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return utils::Error("open " + path + ": " + utils::SysError(errno).Text(), errno);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      out.clear();
      return utils::Error("read " + path + ": " + utils::SysError(err).Text(), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

void YamlDecoder::Fail(const YAML::Node& n, std::string_view into, bool showValue) {
  std::string value;
  if (showValue && n.IsScalar()) {
    const std::string& v = n.Scalar();
    value = v.size() > 10 ? " `" + v.substr(0, 7) + "...`" : " `" + v + "`";
  }
  errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1,
                                ShortTag(n), value, into));
  std::string key;
  for (const auto& part : path_) {
    if (!key.empty() && part.front() != '[') key += '.';
    key += part;
  }
  keyed_.push_back({key.empty() ? "(document)" : key, errors_.back()});
}

utils::Error YamlDecoder::Result() const {
  if (errors_.empty()) return {};
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors_) text += "\n  " + e;
  return utils::Error(text);
}

namespace {

// Follows the events of a stream to find where a document starts.
class DocumentStarts : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
  YAML::Mark start;
};

// The parser of yaml-cpp 0.7 can stop making progress on a stray "," where a document
// should start: it then reports empty documents at the same place for ever (reading the
// first one as empty, LoadAll never returning). Such a stream is refused before it is
// loaded. Syntax errors come out as the parser's exception.
utils::Error CheckStream(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentStarts events;
  bool first = true;
  YAML::Mark last;
  while (parser.HandleNextDocument(events)) {
    if (!first && events.start.pos == last.pos)
      return utils::Error(
          fmt::format("yaml: line {}: did not find expected node content", events.start.line + 1));
    first = false;
    last = events.start;
  }
  return {};
}

}  // namespace

utils::Error LoadYaml(const std::string& text, YAML::Node& out) {
  // A YAML stream is printable Unicode text: bytes that are no UTF-8 and control characters
  // other than tab and line breaks are refused, as a standard reader does (yaml-cpp would take
  // them into a value that cannot be written back as read).
  for (size_t i = 0; i < text.size();) {
    size_t n = utils::Utf8SeqLen(text, i);
    if (n == 0) return utils::Error("yaml: invalid leading UTF-8 octet");
    const auto c = static_cast<unsigned char>(text[i]);
    const auto c1 = n == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
    const bool control =
        (n == 1 && ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)) ||
        (n == 2 && c == 0xc2 && c1 >= 0x80 && c1 <= 0x9f && c1 != 0x85) ||
        (n == 3 && text.compare(i, 2, "\xef\xbf") == 0 &&
         static_cast<unsigned char>(text[i + 2]) >= 0xbe);
    if (control) return utils::Error("yaml: control characters are not allowed");
    i += n;
  }
  try {
    if (auto err = CheckStream(text)) return err;
    out = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    return utils::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return utils::Error(std::string("yaml: ") + e.what());
  }
  return {};
}

void ZeroValue(std::string& v) {
  v.clear();
}
void ZeroValue(int64_t& v) {
  v = 0;
}

bool Utf8Scalar(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (size_t n = utils::Utf8SeqLen(raw, i)) {
      out.append(raw, i, n);
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c != 0x85 && c != 0xa0) return false;
    out += '\xc2';
    out += static_cast<char>(c);
    ++i;
  }
  return true;
}

void DecodeValue(YamlDecoder& d, const YAML::Node& n, std::string& out) {
  if (n.IsNull()) {
    out.clear();
  } else if (n.IsScalar()) {
    // U+FFFE and U+FFFF, refused in the text, can still come in through an escape
    // ("\uFFFE"); the emitter writes them as U+FFFD, so such a value could not be written
    // back. It is refused, without showing it (it may be a secret).
    std::string v;
    if (!Utf8Scalar(n.Scalar(), v) || v.find("\xef\xbf\xbe") != std::string::npos ||
        v.find("\xef\xbf\xbf") != std::string::npos) {
      d.Fail(n, "string", false);
    } else {
      out = std::move(v);
    }
  } else {
    d.Fail(n, "string");
  }
}

void DecodeValue(YamlDecoder& d, const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return;
  }
  if (!n.IsScalar()) {
    d.Fail(n, "int64");
    return;
  }
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  const bool plain = tag == "?";
  int64_t v;
  if ((plain || tag == "tag:yaml.org,2002:int") && ParseYamlInt(s, v)) {
    out = v;
    return;
  }
  if ((plain || tag == "tag:yaml.org,2002:float") && LooksFloat(s)) {
    std::string t;
    for (char c : s) {
      if (c != '_') t += c;
    }
    errno = 0;
    char* end = nullptr;
    double f = std::strtod(t.c_str(), &end);
    // A number without fraction that fits: 1e3, 19001.0 (.inf and .nan do not parse).
    if (errno == 0 && end && *end == '\0' && std::isfinite(f) && f == std::trunc(f) &&
        f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
      out = static_cast<int64_t>(f);
      return;
    }
  }
  d.Fail(n, "int64");
}

void AppendDescribed(std::string& out, const std::string& v) {
  out += v;
}
void AppendDescribed(std::string& out, int64_t v) {
  out += std::to_string(v);
}

void EmitString(YAML::Emitter& e, const std::string& v) {
  // In plain style the emitter writes a carriage return as it is, which a reader then takes
  // for a line break or trims at the end: a string with a control character goes
  // double-quoted, where the emitter escapes it. Even there it writes DEL as it is (which
  // LoadYaml refuses) unless asked to escape everything beyond ASCII, for this value only.
  bool control = std::any_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  // The next-line character and the line and paragraph separators are line breaks to a
  // YAML 1.1 reader, though not to yaml-cpp: written as they are, another reader of the file
  // would see a broken line. They go escaped too.
  const bool breaks = v.find("\xc2\x85") != std::string::npos ||
                      v.find("\xe2\x80\xa8") != std::string::npos ||
                      v.find("\xe2\x80\xa9") != std::string::npos;
  if (control || breaks || PlainChangesType(v)) e << YAML::DoubleQuoted;
  if (breaks || v.find('\x7f') != std::string::npos) e << YAML::EscapeNonAscii;
  e << v;
}

// ---------------------------------------------------------------------------------------
// Masking of the file's text.

namespace {

// Bounds of the walks below: aliases can make a small text a huge (or cyclic) tree.
constexpr size_t kMaxVisits = 100000;
constexpr int kMaxDepth = 200;

// Collects every scalar below `n` (keys included). False when the tree is too large.
bool CollectScalars(const YAML::Node& n, std::set<std::string>& out, size_t& visits,
                    int depth = 0) {
  if (++visits > kMaxVisits || depth > kMaxDepth) return false;
  if (n.IsScalar()) {
    out.insert(n.Scalar());
  } else if (n.IsSequence()) {
    for (const auto& item : n) {
      if (!CollectScalars(item, out, visits, depth + 1)) return false;
    }
  } else if (n.IsMap()) {
    for (const auto& entry : n) {
      if (!CollectScalars(entry.first, out, visits, depth + 1)) return false;
      if (!CollectScalars(entry.second, out, visits, depth + 1)) return false;
    }
  }
  return true;
}

// The secret values of one document: everything under a secret key of any mapping
// (cloud_server's broker password and salts, the databases' and the cache's passwords).
bool CollectSecrets(const YAML::Node& n, std::set<std::string>& out, size_t& visits,
                    int depth = 0) {
  if (++visits > kMaxVisits || depth > kMaxDepth) return false;
  if (n.IsSequence()) {
    for (const auto& item : n) {
      if (!CollectSecrets(item, out, visits, depth + 1)) return false;
    }
  } else if (n.IsMap()) {
    for (const auto& entry : n) {
      bool secret = entry.first.IsScalar() && IsSecretKey(entry.first.Scalar());
      if (!(secret ? CollectScalars(entry.second, out, visits, depth + 1)
                   : CollectSecrets(entry.second, out, visits, depth + 1)))
        return false;
    }
  }
  return true;
}

// Secrets this long are also looked for inside the text (in comments, inside other
// values); shorter ones would match ordinary words.
constexpr size_t kMinSearchedSecret = 4;

// True when no scalar of the documents equals a non-empty secret and no secret long enough
// to search for appears anywhere in the text.
bool FreeOfSecrets(std::string_view text, const std::vector<YAML::Node>& docs,
                   const std::set<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() >= kMinSearchedSecret && text.find(s) != std::string_view::npos) return false;
  }
  size_t visits = 0;
  std::set<std::string> seen;
  for (const auto& doc : docs) {
    if (!CollectScalars(doc, seen, visits)) return false;
  }
  for (const auto& s : secrets) {
    if (!s.empty() && seen.count(s)) return false;
  }
  return true;
}

// Blanks the secrets in place (aliases share the node, so they are blanked too).
bool BlankSecrets(YAML::Node n, const std::set<std::string>& secrets, size_t& visits,
                  int depth = 0) {
  if (++visits > kMaxVisits || depth > kMaxDepth) return false;
  if (n.IsScalar()) {
    if (!n.Scalar().empty() && secrets.count(n.Scalar())) n = std::string();
  } else if (n.IsSequence()) {
    for (auto item : n) {
      if (!BlankSecrets(item, secrets, visits, depth + 1)) return false;
    }
  } else if (n.IsMap()) {
    for (auto entry : n) {
      if (entry.first.IsScalar() && IsSecretKey(entry.first.Scalar())) {
        YAML::Node v = entry.second;
        v = std::string();
        continue;
      }
      if (!BlankSecrets(entry.second, secrets, visits, depth + 1)) return false;
    }
  }
  return true;
}

size_t Indent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

bool Blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

// Blanks "<indent>[- ]*<secret key>:" lines and every more-indented line that follows
// them (values written over several lines).
std::string MaskLines(std::string_view text) {
  std::string out;
  bool skipping = false;
  size_t key_col = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? text.size() + 1 : nl + 1;

    if (skipping) {
      if (Blank(line) || Indent(line) > key_col) continue;
      skipping = false;
    }
    size_t i = Indent(line);
    while (i + 1 < line.size() && line[i] == '-' && (line[i + 1] == ' ' || line[i + 1] == '\t')) {
      i += 2;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    }
    size_t col = i;
    char quote = 0;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) quote = line[i++];
    size_t start = i;
    while (i < line.size() && line[i] != ':' && line[i] != quote && line[i] != ' ' &&
           line[i] != '\t')
      ++i;
    std::string_view key = line.substr(start, i - start);
    bool match = IsSecretKey(key);
    if (match && quote) {
      match = i < line.size() && line[i] == quote;
      ++i;
    }
    while (match && i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    match =
        match && i < line.size() && line[i] == ':' &&
        (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t' || line[i + 1] == '\r');
    if (match) {
      out.append(line.substr(0, i + 1));
      out += " \"\"";
      skipping = true;
      key_col = col;
    } else {
      out.append(line);
    }
    if (!last) out += '\n';
  }
  return out;
}

// Blanks the value of every "<secret key>: value" anywhere in a line (flow style, "{a: 1,
// broker_password: x}"), up to the next ",", "}", "]" or line end: for text that is no
// YAML, where neither the document nor the line starts can be trusted.
std::string MaskFlow(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t colon = text.find(':', i);
    if (colon == std::string_view::npos) break;
    size_t k = colon;
    if (k > i && (text[k - 1] == '"' || text[k - 1] == '\'')) --k;
    size_t start = k;
    while (start > i &&
           (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_'))
      --start;
    size_t v = colon + 1;
    const bool secret = IsSecretKey(text.substr(start, k - start)) &&
                        (v == text.size() || text[v] == ' ' || text[v] == '\t');
    out.append(text.substr(i, v - i));
    i = v;
    if (!secret) continue;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t end = text.find_first_of(",}]\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    out += " \"\"";
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

bool LoadAll(std::string_view text, std::vector<YAML::Node>& docs) {
  try {
    if (CheckStream(std::string(text))) return false;
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::string MaskConfigText(std::string_view text) {
  std::string masked = MaskLines(text);
  std::vector<YAML::Node> docs;
  if (!LoadAll(text, docs)) {
    // Some document is no YAML. The first one may still be (it is the one that is read):
    // its secrets must not show anywhere in the text.
    YAML::Node first;
    try {
      first = YAML::Load(std::string(text));
    } catch (const YAML::Exception&) {
      // No YAML at all: blank secret values wherever they stand, in lines and in flows.
      return MaskFlow(masked);
    }
    std::set<std::string> secrets;
    size_t visits = 0;
    if (!CollectSecrets(first, secrets, visits)) return "";
    for (const auto& s : secrets) {
      if (!s.empty() && masked.find(s) != std::string::npos) return "";
    }
    return masked;
  }

  std::set<std::string> secrets;
  size_t visits = 0;
  bool bounded = true;
  for (const auto& doc : docs) bounded = bounded && CollectSecrets(doc, secrets, visits);
  if (!bounded) return "";

  std::vector<YAML::Node> masked_docs;
  if (LoadAll(masked, masked_docs) && FreeOfSecrets(masked, masked_docs, secrets)) return masked;

  // Write the documents out again with the secrets blanked.
  try {
    YAML::Emitter e;
    visits = 0;
    for (auto& doc : docs) {
      if (!BlankSecrets(doc, secrets, visits)) return "";
      e << doc;
    }
    std::string again = e.c_str();
    std::vector<YAML::Node> again_docs;
    if (e.good() && LoadAll(again, again_docs) && FreeOfSecrets(again, again_docs, secrets))
      return again;
  } catch (const YAML::Exception&) {
  }
  return "";
}

}  // namespace mqlib::configure
