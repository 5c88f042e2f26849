#pragma once
// The handlers of the requests that the peers send over the broker, and the table that
// maps a message ID to its handler and to where it runs. Requests whose ID is not in the
// table are passed to the local server unchanged.
//
// Each handler family lives in a file of its own (relay, tunnel, commands) that lists its
// message IDs at the top and adds its entries to the table in mq_msg.cpp. Every handler
// gets the same context, which carries everything it acts on: the request (its messaging
// client, kept alive until the request is answered, its body and requester), the cloud
// client that owns the connection (held weakly) with its peer type, the connection's link,
// and the cloud service (protocol functions, command executors). No handler looks anything
// up in the service's registry or waits for the cloud client's strand.
//
// Where a handler runs is its table entry's `where` (see docs/ARCHITECTURE.md):
//   - runOn::now: on the receive path itself, in arrival order. Such a handler never waits:
//     it hands its waits to something that holds no thread (the HTTP worker, the tunnel's
//     I/O context) and answers later through `done`, or answers at once;
//   - runOn::local, runOn::broker, runOn::upgrade: on the service's command executor of
//     that name, in arrival order, within the requesting peer's own share of its bound:
//     `local` and `broker` are a strand of the I/O context per peer (their handlers only
//     queue: to the local link, a publish, a DISCONNECT); `upgrade` is a worker of one
//     thread, started at the first upgrade, where an attempt may wait for apt-get.
// Either way a reply with a body is sent to the requester once; a reply without a body
// sends nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/mq/client.h"
#include "lib/protocol/msg/msg.h"
#include "lib/protocol/ws_msg/pack.h"

namespace proxy::cloud {

class client;
class mqLink;
class service;

// What a handler answers: a result code, the answer's message ID and its body. Without a
// body nothing is sent back.
struct mqMsgReply {
  mqlib::msg::Code code = mqlib::msg::ReturnSuccess;
  mqlib::msg::ID id = 0;
  std::unique_ptr<mqlib::msg::Pack> body;
};

// A reply that carries `body` (the relay's, the tunnel's and the dispatch's answers are
// made here).
template <typename Body>
mqMsgReply makeReply(mqlib::msg::Code code, mqlib::msg::ID id, Body body = Body{}) {
  return mqMsgReply{code, id, std::make_unique<Body>(std::move(body))};
}

// One inbound request, as its handler sees it.
struct mqMsgRequest {
  service* svc = nullptr;                       // protocol functions, command workers
  std::shared_ptr<mqlib::mq::Client> mqClient;  // the connection it came on; never null
  std::weak_ptr<client> owner;                  // the cloud client of that connection
  mqlib::ws_msg::PeerType peerType{};           // the peer of that cloud client
  std::shared_ptr<mqLink> link;                 // the connection's link (may be null)
  mqlib::msg::ID id = 0;                        // its message ID
  std::string body;                             // the payload after the head
  std::optional<mqlib::mq::PeerInfo> peer;      // the requester; none without a response topic
};

// Answers a request. Call it exactly once, from any thread; it never waits for the broker:
// the reply is queued on the messaging client before it returns (so it goes out before
// anything the caller publishes there afterwards), and its acknowledgement is handled off
// the caller's thread.
using mqMsgDone = std::function<void(mqMsgReply)>;

// A handler in its general form: `req` stays valid until `done` has been called.
using mqMsgHandler = std::function<void(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done)>;

// The synchronous form: (messaging client the request came on, body, requester or none).
using mqMsgSyncHandler =
    std::function<mqMsgReply(mqlib::mq::Client* mqClient, std::string_view body,
                             const std::optional<mqlib::mq::PeerInfo>& peer)>;

// Wraps a synchronous handler: it runs where its entry says and its reply is sent.
mqMsgHandler syncHandler(mqMsgSyncHandler fn);

// Where a handler runs (see above).
enum class runOn : uint8_t { now, local, broker, upgrade };

// One line of the table: a handler and where it runs. There is no default place: every
// entry names its own, so a handler that may wait cannot land on the receive path or on
// the local strand by omission.
struct mqMsgEntry {
  mqMsgEntry(mqMsgHandler h, runOn r) : handler(std::move(h)), where(r) {}
  mqMsgHandler handler;
  runOn where;
};

using schoolMsgMap = std::map<mqlib::msg::ID, mqMsgEntry>;

struct relayConfig;  // relay.h
struct mqWSConfig;   // mq_ws_client.h

// The handler table, built once from the settings of the handlers that have any: the
// relays' endpoints and waits, the tunnel sessions' settings (the product's are those
// records' defaults: relayConfig{}, mqWSConfig{}). The cloud service is given it at its
// creation (service::Deps::handlers) and never changes it. New handlers are added in its
// definition (mq_msg.cpp).
schoolMsgMap makeSchoolMsgMap(const relayConfig& relay, const mqWSConfig& tunnel);

}  // namespace proxy::cloud
