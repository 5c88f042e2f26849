#pragma once
// Masking of secrets for log lines. Every line that shows a token, a URL with a query or a
// raw message goes through one of these.

#include <string>
#include <string_view>

namespace mqlib::utils {

// A secret value as it may be shown: empty stays empty, a short one becomes "***", a
// longer one keeps its first three characters: "abc***".
std::string MaskSecret(std::string_view secret);
// A text that may hold JSON: the string value of every "token" member (any case of the
// key, with or without escapes around it) is masked.
std::string MaskJsonTokens(std::string_view text);
// A URL: the value of every query parameter named token or access_token is masked.
std::string MaskUrlQuery(std::string_view url);

}  // namespace mqlib::utils
