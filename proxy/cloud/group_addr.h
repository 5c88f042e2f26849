#pragma once
// The group server's address as the local server reports it. It becomes the host of a
// broker URL ("tcps://" + address + ":1884"), so only an IP literal is taken: a name, a
// port or a path ("h:8883/x") would point the group server client at any host and port.

#include <string_view>

namespace proxy::cloud {

// True when `ip` may be used: empty (no group server) or an IPv4 or IPv6 literal. For any
// other text logs the warning "refuse group server address:<address>, not an ip address"
// and returns false; the caller then keeps what it has.
bool acceptGroupServerIP(std::string_view ip);

}  // namespace proxy::cloud
