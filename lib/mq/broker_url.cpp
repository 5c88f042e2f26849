/*
 * Turns a configured broker URL into the URI that Paho is given, and works out the TCP port such a
 * URI leads to. Parsing narrows one view of the text step by step, and what is left is joined to
 * the mapped scheme. A URL that cannot be used comes back with its error set and an empty URI, so
 * the error has to be looked at first.
 */
#include "lib/mq/broker_url.h"

#include <fmt/format.h>

#include "lib/utils/text.h"

namespace mqlib::mq {

// Gives 0 when the port is empty, holds a non-digit or exceeds 65535.
int brokerPort(std::string_view uri) {
  auto sep = uri.find("://");
  std::string scheme =
      sep == std::string_view::npos ? std::string() : utils::ToLowerAscii(uri.substr(0, sep));
  std::string_view rest = sep == std::string_view::npos ? uri : uri.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  auto colon = rest.rfind(':');
  auto bracket = rest.rfind(']');
  // A last colon before the bracket belongs to an IPv6 address: "[::1]" gets the default port,
  // "[::1]:1884" gives 1884.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    int port = 0;
    for (char c : rest.substr(colon + 1)) {
      if (c < '0' || c > '9') return 0;
      port = port * 10 + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow the int.
      if (port > 65535) return 0;
    }
    return port;
  }
  if (scheme == "ssl" || scheme == "mqtts") return 8883;
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  return 1883;
}

brokerURL parseBrokerURL(std::string_view url) {
  brokerURL out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    out.invalid = utils::Error(fmt::format("unsupported broker url \"{}\"", url));
    return out;
  }
  std::string scheme = utils::ToLowerAscii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string mapped;
  bool websocket = false;
  if (scheme == "tcp" || scheme == "mqtt") {
    mapped = "tcp";
  } else if (scheme == "tcps" || scheme == "ssl" || scheme == "tls" || scheme == "mqtts" ||
             scheme == "mqtt+ssl") {
    mapped = "ssl";
    out.tls = true;
  } else if (scheme == "ws") {
    mapped = "ws";
    websocket = true;
  } else if (scheme == "wss") {
    mapped = "wss";
    websocket = true;
    out.tls = true;
  } else {
    out.invalid = utils::Error(fmt::format("unsupported scheme \"{}\"", scheme));
    return out;
  }
  // A WebSocket URL keeps its path and query, which its HTTP handshake requests.
  if (!websocket) {
    // Only host and port matter on a plain socket; drop a path, query or fragment.
    auto end = rest.find_first_of("/?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
  }
  // User information is not passed on (credentials come from the options).
  auto at = rest.find('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  // No host: nothing, or only a port ("tcps://", "tcps://:1884", "tcps://user@").
  if (rest.empty() || rest.front() == ':' || rest.front() == '/' || rest.front() == '?' ||
      rest.front() == '#') {
    out.invalid = utils::Error(fmt::format("broker url \"{}\" has no host", url));
    return out;
  }
  out.uri = mapped + "://" + std::string(rest);
  return out;
}

}  // namespace mqlib::mq
