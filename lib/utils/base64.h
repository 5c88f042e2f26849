#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace mqlib::utils {

std::string Base64Encode(std::string_view bytes);
// Decoding of padded standard base64 (bits under the padding are not checked); carriage returns and
// line feeds are skipped (as JSON readers of byte fields commonly do). Nothing on malformed input.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace mqlib::utils
