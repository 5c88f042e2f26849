#pragma once
// A shared HTTP client: one libcurl multi handle, owned by one worker thread, that runs
// every exchange handed to it. An exchange that waits for its server occupies an easy
// handle and a socket, never a thread: a thousand slow exchanges cost a thousand easy
// handles.
//
// How it works:
//   - `Do` checks the request on the caller's thread the way a standard client does before
//     sending (method token, URL, header names and values: libcurl writes custom headers
//     verbatim, so a CR or LF in them would inject headers), parses its target and puts
//     the exchange on a bounded queue (the caller waits for room only when the worker is
//     that far behind; with `noWait` a full queue fails the exchange at once), then pokes
//     the worker through an eventfd.
//   - The worker waits in curl_multi_poll on the multi handle's sockets and that eventfd,
//     takes queued exchanges and makes each one's easy handle, drives the transfers and,
//     for each finished one, calls its callback on the worker thread. Callbacks must not
//     wait.
//   - Redirects are followed by the worker itself (301/302/303 turn the request into a GET
//     without body unless it was a GET or HEAD; 307/308 repeat it with its body; at most
//     `maxRedirects`), so that each hop gets its own TLS settings and what is left of the
//     exchange's time-out. With `sameOriginRedirects` a redirect to another scheme, host or
//     port is not followed: it is handed back as the response it is.
//   - Connections are kept in the multi handle's cache and reused. Idle ones are bounded
//     (the rules as pure functions: http_idle_policy.h):
//     the cache may hold one connection per exchange of the recent peak (the most running
//     at once within the last one to two seconds) plus maxIdlePerHost per host in use
//     (maxIdle at most); libcurl closes the oldest idle one when an exchange ends above
//     that. Once nothing runs, two seconds after a burst that has left more than the
//     allowance, the worker keeps the connections used last (maxIdlePerHost per host,
//     maxIdle in all) and shuts the others down (libcurl closes their sockets when it next
//     looks at them), then gives the burst's memory back to the system (malloc_trim); it
//     closes every idle connection once they have been idle for `idleTimeout` (libcurl also
//     drops an older one before it would reuse it).
//   - Proxies are never used (the proxy environment variables are ignored). The server
//     certificate is checked, except for https on 127.0.0.1 when `insecureLoopbackTLS`.
//   - The pool's destructor fails every exchange still queued or running with "http client
//     closed" and joins the worker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/utils/chan.h"
#include "lib/utils/error.h"
#include "lib/utils/task.h"

namespace mqlib::utils {

struct HttpPoolSettings {
  // Name lookup, TCP connect and TLS handshake together (libcurl has no handshake-only bound).
  std::chrono::milliseconds connectTimeout{10000};
  size_t maxIdle = 20;         // idle connections kept, all hosts together
  size_t maxIdlePerHost = 10;  // idle connections kept per host
  std::chrono::seconds idleTimeout{30};
  int maxRedirects = 10;
  // Redirects are followed only to the request's own origin (scheme, host and port); a
  // redirect elsewhere is the answer (status, body), with a warning.
  bool sameOriginRedirects = false;
  bool insecureLoopbackTLS = false;  // https://127.0.0.1 without certificate check
  size_t queueCapacity = 256;        // exchanges handed over but not yet taken by the worker
};

struct HttpRequest {
  std::string method;  // sent as it is (not upper-cased); HEAD reads no body
  std::string url;
  // Sent in this order, each as "Name: value" (an empty value is sent empty). The client
  // adds no Content-Type and no Expect of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with its length as Content-Length (except for HEAD)
  std::chrono::milliseconds timeout{30000};  // the whole exchange, redirects included
  // The largest response body read (0: no limit): a longer one ends the exchange as
  // ReadFailed ("response body exceeds N bytes") instead of being held in memory.
  size_t maxBody = 0;
  // The caller has made CheckHttpMethod and CheckHttpURL already: Do does not repeat them
  // (each parses the URL; this is the relay's hot path).
  bool checked = false;

  // Per-request departures from the pool's settings (a request to the outside world, such
  // as the load-balancer exchange, rather than to the local server):
  // the standard proxy environment variables apply (otherwise no proxy is ever used);
  bool environmentProxy = false;
  // https only, the redirects' targets too (a redirect elsewhere fails the exchange);
  bool httpsOnly = false;
  // redirects are followed to any origin, whatever sameOriginRedirects says;
  bool anyOriginRedirects = false;
  // "Accept-Encoding: gzip", the body handed over decoded;
  bool acceptGzip = false;
  // name lookup, TCP connect and TLS handshake together (0: the pool's connectTimeout);
  std::chrono::milliseconds connectTimeout{0};
  // the TLS handshake alone, counted from the moment the TCP connection is up (0: no bound
  // of its own). libcurl has none: a progress callback (called about once a second while
  // curl waits) ends the exchange ("TLS handshake timeout"), so it holds to about a second;
  std::chrono::milliseconds handshakeTimeout{0};
  // the server certificate is checked even for https on 127.0.0.1 (insecureLoopbackTLS);
  bool verifyLoopbackTLS = false;
  // Do never waits: when the hand-over queue is full the exchange fails at once ("http
  // client queue full"), for a caller that must not wait (an I/O context's handler).
  bool noWait = false;
};

struct HttpResult {
  enum Outcome {
    Ok,          // a response, with its whole body
    DoFailed,    // no response (refused, time-out, TLS failure, invalid header, ...)
    ReadFailed,  // the response's headers came, its body could not be read
  };
  Outcome outcome = DoFailed;
  std::string err;  // what failed (never the URL)
  long status = 0;
  std::string body;
};

// Called exactly once per exchange: on the worker thread, or on the caller's thread when
// the request is refused before it is handed over. Must not wait.
using HttpCallback = std::function<void(HttpResult)>;

// The checks of a new request, as a standard client makes them when the request is built:
// the method must be a token; the URL must have no control characters and its path no
// malformed %-escape, and must parse as an http or https URL.
Error CheckHttpMethod(std::string_view method);
Error CheckHttpURL(std::string_view url);
// The checks made when a request is sent: a header name must be a token, a value must not
// hold control characters other than horizontal tab.
Error CheckHttpHeader(std::string_view name, std::string_view value);
// "content-type" -> "Content-Type": first letter and each letter after a hyphen upper
// case, the rest lower case. A name that is not a token is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

class HttpPool {
 public:
  explicit HttpPool(HttpPoolSettings settings = {});
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // Runs one exchange; `cb` gets its result. Waits only for room in the hand-over queue.
  void Do(HttpRequest req, HttpCallback cb);

  // Exchanges handed over and not yet finished.
  size_t InFlight() const;

  const HttpPoolSettings& Settings() const { return settings_; }

  struct job;

 private:
  class worker;  // the worker thread's state and steps (http_pool.cpp)
  void run();

  const HttpPoolSettings settings_;
  int wakeFd_ = -1;
  Chan<std::unique_ptr<job>> queue_;
  std::atomic<size_t> inFlight_{0};
  Task worker_;
};

// The process's pool for exchanges of the library with the outside world (the load
// balancer): the one given to SetSharedHttpPool (the daemon gives its relays' pool at
// start-up, so that one worker and one multi handle serve every exchange), or else one with
// the default settings, created at the first call. Never destroyed.
HttpPool& SharedHttpPool();
// Makes `pool` (which must live as long as the process) the shared one. Meant for start-up,
// before the first SharedHttpPool(); a later call changes nothing for exchanges already
// handed over.
void SetSharedHttpPool(HttpPool& pool);

}  // namespace mqlib::utils
