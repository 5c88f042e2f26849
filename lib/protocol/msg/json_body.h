#pragma once
// Reading of the JSON bodies of cloud messages, shared by the body types of `school` and
// `app` and by the local link's records (`ws_msg`), each described by the table of its
// members (json_members.h). Uses only lib/utils/, so that the local link's records stay
// free of the messaging library.
//
// Bodies are read the way our peers' readers read them: before the text reaches the JSON
// parser, text values with invalid UTF-8 or unpaired surrogate escapes get U+FFFD in their
// place (as our peers' readers do, instead of refusing the body), a byte-order mark or
// nesting deeper than 10000 levels is refused, and a generic value keeps the sign of a
// negative zero written as an integer ("-0" reads back as the float -0).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/utils/error.h"
#include "lib/utils/json_writer.h"

namespace mqlib::msg {

// Deepest nesting of arrays and objects that a body may have.
inline constexpr size_t kMaxJsonDepth = 10000;

struct ParsedBody {
  nlohmann::json doc;  // the whole body
  // Set only when the body holds an integer "-0": the same body with that number read as
  // a float, for members kept as generic values. Use GenericDoc().
  std::optional<nlohmann::json> generic;
  const nlohmann::json& GenericDoc() const { return generic ? *generic : doc; }
  nlohmann::json& GenericDoc() { return generic ? *generic : doc; }
};

// Parses a body as JSON; the top level must be an object or null (`isNull` tells which).
utils::Error ParseJsonBody(std::string_view text, std::string_view record, ParsedBody& out,
                           bool& isNull);

// A generic JSON member: the value and whether one was given (absent or null: not given).
struct GenericValue {
  nlohmann::json Value;
  bool Present = false;
};
// Reads member `key` as a generic value, moving it out of `object` (a deeply nested value
// is never copied: copying recurses): missing leaves `out` as it is, null clears it.
void ReadGeneric(nlohmann::json& object, std::string_view key, GenericValue& out);

}  // namespace mqlib::msg
