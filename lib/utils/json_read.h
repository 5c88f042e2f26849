#pragma once
// Lenient reading of JSON objects into records, the way our peers' readers behave:
//   - a member is found by its key without regard to case, an exact match winning;
//   - unknown members are ignored; a missing member leaves the field as it is;
//   - null leaves a string or number field as it is (and empties a byte field);
//   - a value of the wrong JSON type, a fraction or an out-of-range number for an integer,
//     or bad base64 for a byte field is an error, and the whole record is invalid.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/utils/error.h"

namespace mqlib::utils::jsonread {

using Json = nlohmann::json;

// Parses text as JSON; the error carries the parser's text.
Error Parse(std::string_view text, Json& out);

// The member for `key`: exact key first, then the first key equal without regard to case.
const Json* Find(const Json& object, std::string_view key);

// The error for a value of the wrong type: "json: cannot unmarshal <json type> into Go
// struct field ... of type <type>" in the readers our peers use; ours says the same shortly.
Error TypeError(std::string_view key, const Json& value, std::string_view want);

Error ReadString(const Json& object, std::string_view key, std::string& out);
// Byte field given as base64 text; null empties it.
Error ReadBytes(const Json& object, std::string_view key, std::string& out);
// A list of strings; null leaves it absent (present = false).
Error ReadStringList(const Json& object, std::string_view key, std::vector<std::string>& out,
                     bool* present = nullptr);
// An object whose values are strings.
Error ReadStringMap(const Json& object, std::string_view key,
                    std::vector<std::pair<std::string, std::string>>& out);

// Integer of type T; JSON numbers only, no fractions, in range of T.
Error ReadIntValue(std::string_view key, const Json& v, int64_t min, uint64_t max,
                   int64_t* as_signed, uint64_t* as_unsigned);

template <typename T>
Error ReadInt(const Json& object, std::string_view key, T& out) {
  static_assert(std::is_integral_v<T>);
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return {};
  int64_t s = 0;
  uint64_t u = 0;
  Error err = ReadIntValue(key, *v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                           static_cast<uint64_t>(std::numeric_limits<T>::max()), &s, &u);
  if (err) return err;
  if constexpr (std::is_signed_v<T>) {
    out = static_cast<T>(s);
  } else {
    out = static_cast<T>(u);
  }
  return {};
}

// The record must be a JSON object; null is accepted and leaves the record as it is.
// Returns an error for any other JSON type; `is_null` tells the caller to stop.
Error ExpectObject(const Json& value, std::string_view record, bool& is_null);

}  // namespace mqlib::utils::jsonread
