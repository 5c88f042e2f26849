#pragma once
// The HTTP and open-API relay: the handlers of messages
//   4  IDHTTPRequest     -> 5  IDHTTPResponse     (newHTTPRequestHandler)
//   16 IDOpenAPIRequest  -> 17 IDOpenAPIResponse  (newOpenAPIRequestHandler)
//
// A peer describes an HTTP call in JSON; the handler rebuilds it against the local
// server's loopback API (the token as the access_token query parameter, the data
// re-encoded as the body, the headers under their canonical names) and answers with the
// raw response body and a result code: 0 answered (whatever the status), 1 the request
// could not be built or its body not read, 2 the message could not be decoded, 5 the
// exchange failed.
//
// Both handlers run on the receive path (runOn::now) and never wait: they check and build
// the request, hand it to the shared HTTP client (gHTTPClientPool: one libcurl multi handle
// on one worker thread, lib/utils/http_pool.h) and return. The worker calls `done` when the
// exchange ends, and `done` queues the reply on the messaging client (it never waits for
// the broker). No lock of ours is held while the local server is waited for.
//
// Each peer (the cloud, the group server) has its own share of the relays in flight:
// kMaxRelaysInFlight relays of both kinds and kMaxRelayBytesInFlight bytes of their requests
// (bounds.h); past it a request of that peer is answered 5 at once, with a warning, and the
// other peer's relays are not touched. A response body is read up to what its reply can
// carry: the broker's Maximum Packet Size (kMaxInboundPacket, what the box holds, when the
// broker names none or a larger one) less the reply's topic, properties and head
// (replyRoom); a longer one is answered 1, so the daemon never publishes a packet its
// broker refuses.
//
// Header names and values are checked before anything is sent: a name that is not a token,
// or a value with CR, LF, NUL or another control character, would let the message inject
// headers or a second request; such a request fails like a failed exchange (code 5) and
// nothing reaches the local server. Every log line shows URLs and raw messages with the
// access token masked.
//
// What a peer's message may not make the relay do: leave the API's prefix (a path with a
// "." or ".." segment, raw or %-encoded, also with ";" parameters as in "..;"), speak for
// another peer (a path with a fragment, or for the open API its own peer parameter; the
// token itself is %-encoded into the query) - such a message is refused with code 2 and a
// warning, and nothing else about a path changes: it goes out as given (an access_token
// parameter of its own included: the same sender writes the token member). A redirect is followed
// only to the request's own origin; one elsewhere is the answer (code 0, its body), with a warning.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/http_pool.h"
#include "proxy/cloud/bounds.h"
#include "proxy/cloud/mq_msg.h"

namespace proxy::cloud {

class service;

// Where the relays go and how long they wait. The defaults are the product's; tests point
// the endpoints at their own servers.
struct relayConfig {
  std::string apiBase = "http://127.0.0.1:18089";  // the local HTTP API ...
  std::string apiPrefix = "/api2";                 // ... under this prefix
  std::string systemBase = "https://127.0.0.1";    // requests with a non-empty `system`
  std::string openAPIBase = "http://127.0.0.1:18090";
  std::chrono::milliseconds httpTimeout{30000};      // one HTTP relay exchange
  std::chrono::milliseconds openAPITimeout{3000};    // one open-API exchange
  mqlib::utils::HttpPool* pool = nullptr;            // gHTTPClientPool() when none
  size_t maxInFlight = kMaxRelaysInFlight;           // relays in flight per peer, both kinds
  size_t maxInFlightBytes = kMaxRelayBytesInFlight;  // their requests' bytes, per peer
};

// The settings of the shared client.
mqlib::utils::HttpPoolSettings httpClientPoolSettings();
// The process's shared HTTP client, made at its first use and never replaced or destroyed
// (it serves request tasks until the process ends).
mqlib::utils::HttpPool& gHTTPClientPool();

// The handlers of the table with the configuration `cfg` (table entries, run on the receive
// path; makeSchoolMsgMap gives them the product's).
mqMsgEntry newHTTPRequestHandler(relayConfig cfg);
mqMsgEntry newOpenAPIRequestHandler(relayConfig cfg);
// Relays of both kinds in flight now: of all peers, of one peer (PeerCloud, or any other
// for the group server's share).
size_t relaysInFlight();
size_t relaysInFlight(mqlib::ws_msg::PeerType peer);

// The size of the PUBLISH that carries a reply of `bodyLen` bytes to a topic of `topicLen`
// bytes (QoS 1, the Message Expiry Interval, the response head), and the largest body whose
// reply fits into `maxPacket` bytes (0 when not even an empty one does).
size_t replyPacketSize(size_t topicLen, size_t bodyLen);
size_t replyRoom(size_t maxPacket, size_t topicLen);

// The URL of an HTTP relay: the token (%-encoded) appended to the path as access_token, then the
// API base and prefix (empty `system`) or the system base, with a "/" between base and target when
// the target does not begin with one.
std::string httpRequestUrl(const relayConfig& cfg, std::string_view path, std::string_view token,
                           std::string_view system);

// The open-API URL for a request of the peer `peerType`: base, path, token and the peer
// (PeerGroup for anything but PeerCloud).
std::string getUrl(mqlib::ws_msg::PeerType peerType, std::string_view path, std::string_view token,
                   std::string_view base = "http://127.0.0.1:18090");

}  // namespace proxy::cloud
