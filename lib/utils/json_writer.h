#pragma once
// The one JSON writer of the code base. It writes compact JSON (no white space) in the
// form that our peers expect, byte for byte:
//   - object keys in the order the caller writes them;
//   - strings with \" and \\, \n \r \t, other control characters as \u00XX (lower-case
//     hex), "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, and
//     every byte of invalid UTF-8 as \ufffd;
//   - integers in plain decimal; floating-point numbers in the shortest form that reads
//     back to the same value (fixed notation from 1e-6 up to 1e21, exponent form outside);
//   - byte strings as padded standard base64.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mqlib::utils {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next value's key (inside an object).
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Bytes(std::string_view bytes);  // as base64 text
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A list of strings; `present` false writes null (an absent list), an empty one [].
  JsonWriter& StringList(const std::vector<std::string>& list, bool present = true);
  // Already-encoded JSON, written as it is.
  JsonWriter& Raw(std::string_view json);

  // Shorthands for one member.
  JsonWriter& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  JsonWriter& Field(std::string_view key, unsigned v) { return Key(key).Uint(v); }

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: whether it already holds a member.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string with the escapes above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a number in the floating-point form above.
void AppendJsonDouble(std::string& out, double v);

// Re-encodes a generic JSON value: object keys sorted by their bytes, every number written
// as a 64-bit float in the form above, strings escaped as above. This is how decoded
// "any JSON" request data is written out again.
std::string EncodeGenericJson(const nlohmann::json& value);
void AppendGenericJson(std::string& out, const nlohmann::json& value);

}  // namespace mqlib::utils
