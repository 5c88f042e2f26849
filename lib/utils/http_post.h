#pragma once
// HTTPS POST of a JSON body, as used for the load-balancer exchange.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/utils/ret_code.h"

namespace mqlib::utils {

// Limits of one HttpPost exchange.
//   - connection set-up (name lookup, TCP, proxy tunnel and TLS together): 30 s;
//   - the TLS handshake alone: 10 s, counted from the moment the TCP connection is up. libcurl
//     has no handshake time-out of its own, so a progress callback (called about once a
//     second while curl waits) aborts the exchange when the handshake has not finished in
//     time; the bound therefore holds to about a second;
//   - the whole exchange: 60 s. The peer answers with a few hundred bytes, so a bound that
//     long only cuts off a peer that has stopped answering; the exchange then fails like a
//     connection error and the caller's retry takes over;
//   - the answer body: at most 4 MiB (a larger one fails as an unreadable body).
inline constexpr std::chrono::seconds kHttpConnectTimeout{30};
inline constexpr std::chrono::seconds kHttpHandshakeTimeout{10};
inline constexpr std::chrono::seconds kHttpTotalTimeout{60};
inline constexpr size_t kHttpMaxBody = 4u << 20;

// Sends `post` as the body of a POST to `url` (https only) with content type
// "application/json" and reads the whole answer into `body`. The server certificate is
// checked against the system's trusted roots and the host name; the standard proxy
// environment variables apply; redirects are followed (https only, at most 10). The HTTP
// status is not looked at: any answer counts. Returns ReturnOk with the body, or
// ReturnError (body empty) when the exchange or the body read failed (logged at debug).
RetCode HttpPost(const std::string& url, std::string_view post, std::string& body);

}  // namespace mqlib::utils
