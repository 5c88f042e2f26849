/*
 * Builds compact JSON by appending to a string, either step by step through JsonWriter or from a
 * whole nlohmann value through AppendGenericJson. Both routes share the same string and
 * floating-point encoders, so their escapes and number forms agree. JsonWriter places commas from
 * two pieces of state: a stack with one flag per open container, and a mark that a key is waiting
 * for its value. The writer does not check the order of calls: inside an object each value needs a
 * Key before it, and each End call needs its matching Begin.
 */
#include "lib/utils/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/utils/base64.h"
#include "lib/utils/text.h"

namespace mqlib::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// An integer in plain decimal.
template <typename T>
void AppendDecimal(std::string& out, T v) {
  // The longest 64-bit values, the int64_t minimum and the uint64_t maximum, take 20 characters,
  // so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

// Bytes as a string of padded standard base64.
void AppendBase64(std::string& out, std::string_view bytes) {
  // The base64 alphabet holds no character that needs a JSON escape, so the text goes between the
  // quotes directly.
  out += '"';
  out += Base64Encode(bytes);
  out += '"';
}

}  // namespace

// Copies unescaped stretches in one append: start is the first byte not yet copied, i the byte
// under test. Each escape first flushes start to i and then moves start past the escaped input;
// forgetting either step would lose or repeat bytes.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      ++i;
      start = i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    // Only one byte is skipped after invalid UTF-8, so a valid character right behind it is still
    // recognised.
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xf];
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no form for these; never produced by a decoded value
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of this branch, as it is below 1e-6 but must print as 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view text(buf, r.ptr - buf);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    auto e = text.find("e-0");
    // The length test makes sure that exactly one digit follows "e-0". For "1e-07", e is 1 and the
    // size is 5, so "1e-" and "7" are appended.
    if (e != std::string_view::npos && text.size() == e + 4) {
      out.append(text.substr(0, e + 2));
      out += text.back();
      return;
    }
    out.append(text);
    return;
  }
  // Fixed notation from the shortest digits (the library's fixed form would print the
  // exact binary value of large numbers instead of padding the shortest digits with zeros).
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, r.ptr - buf);
  size_t e = text.find('e');
  // atoi accepts the sign that to_chars writes, so "+03" gives 3 and "-04" gives -4.
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string digits;
  bool negative = false;
  for (char c : text.substr(0, e)) {
    if (c == '-')
      negative = true;
    else if (c != '.')
      digits += c;
  }
  if (negative) out += '-';
  // Three cases follow. 0.00012 has digits 12 and point -3, giving "0." plus three zeros plus
  // "12". 1e20 has digit 1 and point 21, so 20 zeros are added. 1234.5 has digits 12345 and point
  // 4, which splits them into "1234" and "5".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

// Called before every value. After a key no comma is due, because Key has already written it and
// marked the container; otherwise the value is an array element and takes a comma unless it is the
// first. At top level the stack is empty and nothing is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // The new container's flag goes on only after BeforeValue has updated the parent's flag. In
  // {"a":[1,2]} the array thus counts as the value of "a", and its own first element gets no
  // comma.
  has_member_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Uncovers the parent's flag, already true if the parent is a container, so the next sibling
  // gets its comma. Popping with no container open is undefined behaviour.
  has_member_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}
JsonWriter& JsonWriter::Bytes(std::string_view bytes) {
  BeforeValue();
  AppendBase64(out_, bytes);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  AppendDecimal(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  AppendDecimal(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::StringList(const std::vector<std::string>& list, bool present) {
  // No BeforeValue here: Null and BeginArray each call it, and a second call would add a stray
  // comma.
  if (!present) return Null();
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}
// The text is not checked. It must be exactly one complete value, since the comma state counts it
// as one.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

namespace {

// Writes a value that is neither an array nor an object.
void AppendGenericScalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      // Going through double rounds integers beyond 2^53: 9007199254740993 is written as
      // 9007199254740992. JsonWriter::Int keeps all digits.
      AppendJsonDouble(out, static_cast<double>(v.get<int64_t>()));
      break;
    case T::number_unsigned:
      AppendJsonDouble(out, static_cast<double>(v.get<uint64_t>()));
      break;
    case T::number_float:
      AppendJsonDouble(out, v.get<double>());
      break;
    case T::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      break;
    case T::binary:
      AppendBase64(out, std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                                         v.get_binary().size()));
      break;
    default:  // null, discarded
      out += "null";
      break;
  }
}

}  // namespace

// Keeps an explicit stack of open containers. Each turn of the loop either closes the top
// container or writes its next child; scalars are written at once, containers are pushed.
// {"b":[1,2],"a":null} comes out as {"a":null,"b":[1,2]}. The stack holds pointers into root,
// which must not change meanwhile.
void AppendGenericJson(std::string& out, const nlohmann::json& root) {
  // Without recursion: a value may be nested thousands of levels deep.
  struct Open {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Open> open;
  auto begin = [&](const nlohmann::json& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      open.push_back(Open{&v, v.cbegin(), true});
    } else {
      AppendGenericScalar(out, v);
    }
  };
  begin(root);
  while (!open.empty()) {
    Open& top = open.back();
    // An empty container is at its end from the start, so it closes at once as [] or {}.
    if (top.next == top.value->cend()) {
      out += top.value->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    // nlohmann::json keeps object members in a std::map: already sorted by key bytes.
    if (top.value->is_object()) {
      AppendJsonString(out, top.next.key());
      out += ':';
    }
    const nlohmann::json& child = *top.next;
    // Advanced before begin, because a push may move the stack's storage and leave top dangling.
    // child stays valid, as it refers to the JSON tree and not to the stack.
    ++top.next;
    begin(child);  // may grow `open`: `top` is not used after this
  }
}

std::string EncodeGenericJson(const nlohmann::json& value) {
  std::string out;
  AppendGenericJson(out, value);
  return out;
}

}  // namespace mqlib::utils
