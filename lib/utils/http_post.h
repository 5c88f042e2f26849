#pragma once
// HTTPS POST of a JSON body, as used for the load-balancer exchange, run on a shared HTTP
// pool (http_pool.h): the exchange occupies a libcurl handle there, never a thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/utils/ret_code.h"

namespace mqlib::utils {

class HttpPool;

// Limits of one HttpPost exchange.
//   - connection set-up (name lookup, TCP, proxy tunnel and TLS together): 30 s;
//   - the TLS handshake alone: 10 s, counted from the moment the TCP connection is up
//     (HttpRequest::handshakeTimeout: it holds to about a second);
//   - the whole exchange: 60 s. The peer answers with a few hundred bytes, so a bound that
//     long only cuts off a peer that has stopped answering; the exchange then fails like a
//     connection error and the caller's retry takes over;
//   - the answer body: at most 4 MiB (a larger one fails as an unreadable body).
inline constexpr std::chrono::seconds kHttpConnectTimeout{30};
inline constexpr std::chrono::seconds kHttpHandshakeTimeout{10};
inline constexpr std::chrono::seconds kHttpTotalTimeout{60};
inline constexpr size_t kHttpMaxBody = 4u << 20;

// The outcome of an HttpPost: ReturnOk with the whole answer body, or ReturnError (body
// empty) when the exchange or the body read failed (logged at debug).
using HttpPostDone = std::function<void(RetCode, std::string body)>;

// Sends `post` as the body of a POST to `url` (https only) with content type
// "application/json" and reads the whole answer. The server certificate is checked against
// the system's trusted roots and the host name; the standard proxy environment variables
// apply; redirects are followed (https only, at most the pool's maxRedirects, 10 by
// default). The HTTP status is not looked at: any answer counts. Returns at once, never
// waiting, also for room in the pool's hand-over queue (a full one fails the exchange at
// once); `done` runs once, on the pool's worker (or on the caller's thread when the request
// is refused before it is handed over): short, never waiting. The certificate is checked
// also for https on 127.0.0.1, whatever the pool's insecureLoopbackTLS.
void HttpPostAsync(HttpPool& pool, const std::string& url, std::string_view post,
                   HttpPostDone done);

// The same, waiting for the outcome (on SharedHttpPool). Never on the pool's worker.
RetCode HttpPost(const std::string& url, std::string_view post, std::string& body);

}  // namespace mqlib::utils
