#pragma once
// Masking of secrets for log lines and error texts. Every line that shows a token, a URL
// with a query, a raw message or an error that quotes outside input goes through one of
// these. A secret is replaced by the fixed mask "***", whatever its length: nothing of it
// is kept.

#include <cstddef>
#include <string>
#include <string_view>

namespace mqlib::utils {

// Whether a member, header or query parameter of this name (any case) holds a secret:
// Authorization, Proxy-Authorization, Cookie, Set-Cookie, and every name that holds token,
// password, passwd, pwd, secret or api key (access_token, client_secret, ...).
bool IsSecretName(std::string_view name);
// A secret value as it may be shown: empty stays empty (there is nothing to hide), any
// other becomes "***".
std::string MaskSecret(std::string_view secret);
// A text that may hold JSON: the string value of every member with a secret name is
// masked, in plain JSON and in JSON carried inside a JSON string, at any depth of escaping
// ({"data":"{\"token\":\"...\"}"}). Whatever is not such a value is kept byte for byte.
std::string MaskJsonTokens(std::string_view text);
// A URL: the value of every query parameter with a secret name is masked.
std::string MaskUrlQuery(std::string_view url);
// An error text that quotes outside input (a JSON parser's error): MaskJsonTokens, and the
// parser's "last read: '...'" shows no string it was reading ('"***'), and any other token
// cut to a bound.
std::string MaskQuotedInput(std::string_view text);

// Outside text that may hold JSON (a raw message, a body), as a log line shows it: its
// secrets masked (MaskJsonTokens), then made one line (PrintableForLog, with its bound or
// at most `max` bytes).
std::string MaskedForLog(std::string_view text);
std::string MaskedForLog(std::string_view text, size_t max);

}  // namespace mqlib::utils
