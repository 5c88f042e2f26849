/*
 * Turns JSON text and values into C++ fields, reporting failures through returned Error values. A
 * caller gets a Json from Parse, can check its shape with ExpectObject, and then calls one reader
 * per field, which looks its member up through Find. The readers share no state, so fields may be
 * read in any order. Each reader assigns its output only after the whole value has been checked,
 * so a failed read leaves that field as it was, while fields read earlier keep their new values.
 */
#include "lib/utils/json_read.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/utils/base64.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"

namespace mqlib::utils::jsonread {
namespace {

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Binary and discarded values have no JSON type name of their own and end up here.
    default:
      return "value";
  }
}

}  // namespace

// The first pass runs without exceptions, so valid text is parsed once and only bad text pays for
// a second pass. On failure out has already been overwritten with a discarded value; its former
// content is gone.
Error Parse(std::string_view text, Json& out) {
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) {
    // Re-parse with exceptions to get the parser's own text.
    try {
      Json again = Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      // The parser's text quotes what it read last: a secret of the input must not reach a
      // log line or a peer through it.
      return Error(MaskQuotedInput(e.what()));
    }
    return Error("invalid json");
  }
  return {};
}

// Returns a pointer into object, valid only while object lives and is not changed. Null means
// either that the member is missing or that object is not a JSON object, so the readers treat both
// as an absent field.
const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  // With {"ID":1,"Id":2} and key "id" no exact match exists, and the walk in key order yields the
  // value of "ID", since 'D' sorts before 'd'. A missing key costs a walk over every member.
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

Error TypeError(std::string_view key, const Json& value, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                           JsonTypeName(value), key, want));
}

Error ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Find(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Error ReadBytes(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Find(object, key);
  if (!v) return {};
  // Unlike in ReadString, null differs from a missing member here: null empties out, a missing
  // member keeps it.
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_string()) return TypeError(key, *v, "[]uint8");
  auto decoded = Base64Decode(v->get_ref<const std::string&>());
  if (!decoded) return Error("illegal base64 data in field " + std::string(key));
  out = std::move(*decoded);
  return {};
}

Error ReadStringList(const Json& object, std::string_view key, std::vector<std::string>& out,
                     bool* present) {
  // A missing member leaves *present untouched as well, so the caller must initialise it.
  const Json* v = Find(object, key);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    if (present) *present = false;
    return {};
  }
  if (!v->is_array()) return TypeError(key, *v, "[]string");
  // Collected in a local list so that a bad element late in the array does not leave out half
  // filled.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    // A null element keeps its place as an empty string: ["a",null,"b"] gives three entries.
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return TypeError(key, e, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  if (present) *present = true;
  return {};
}

Error ReadStringMap(const Json& object, std::string_view key,
                    std::vector<std::pair<std::string, std::string>>& out) {
  const Json* v = Find(object, key);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return TypeError(key, *v, "map[string]string");
  // Pairs follow the key order of the JSON object. Keys are taken exactly as written, so "A" and
  // "a" stay two entries; only the lookup of the field itself ignores case.
  std::vector<std::pair<std::string, std::string>> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      m.emplace_back(it.key(), std::string());
      continue;
    }
    if (!it.value().is_string()) return TypeError(key, it.value(), "string");
    m.emplace_back(it.key(), it.value().get<std::string>());
  }
  out = std::move(m);
  return {};
}

// Does the range check for ReadInt, which passes the limits of its type and then takes the signed
// or the unsigned result to match. For int8_t the limits are -128 and 127, so 200 and -129 are
// refused. Both outputs are set on success and neither on failure.
Error ReadIntValue(std::string_view key, const Json& v, int64_t min, uint64_t max,
                   int64_t* as_signed, uint64_t* as_unsigned) {
  auto range = [&](std::string_view text) {
    return Error(
        fmt::format("json: cannot unmarshal number {} into field {}: out of range", text, key));
  };
  // This test must come first, because is_number_integer is also true for unsigned values, and one
  // above the int64_t maximum would not survive being read as signed.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return range(std::to_string(u));
    *as_unsigned = u;
    *as_signed = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    // The s >= 0 test keeps negatives out of the unsigned comparison: -1 converted to uint64_t is
    // the largest value there is and would always exceed max. For unsigned types min is 0, so the
    // first test refuses negatives.
    if (s < min || (s >= 0 && static_cast<uint64_t>(s) > max)) return range(std::to_string(s));
    *as_signed = s;
    *as_unsigned = static_cast<uint64_t>(s);
    return {};
  }
  // Whole numbers too large for 64 bits also arrive here, since the parser stores them as floats.
  // The message shows the parsed value, not the source text: 1e2 appears as 100.0.
  if (v.is_number_float()) {
    // A fraction or exponent form is not an integer, even when its value is whole
    // (our peers' readers reject "1.0" and "1e2" for integer fields alike).
    return Error(
        fmt::format("json: cannot unmarshal number {} into field {} of type int", v.dump(), key));
  }
  return TypeError(key, v, "int");
}

Error ExpectObject(const Json& value, std::string_view record, bool& is_null) {
  // Set on every path, so the caller can read is_null whatever Error comes back.
  is_null = value.is_null();
  if (is_null || value.is_object()) return {};
  return Error(
      fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(value), record));
}

}  // namespace mqlib::utils::jsonread
