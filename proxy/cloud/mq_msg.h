#pragma once
// The handlers of the requests that the peers send over the broker, and the table that
// maps a message ID to its handler. Requests whose ID is not in the table are passed to
// the local server unchanged.
//
// Each handler family lives in a file of its own (relay, tunnel, commands) that lists its
// message IDs at the top and adds its entries to the table in mq_msg.cpp. Every handler
// gets the same context: the request (its messaging client, kept alive until the request
// is answered, its body and requester) and the cloud service (the client registry, the
// protocol functions, the service's tasks).
//
// A handler starts on a task of its own (one per request, started by the dispatcher). It
// either answers there and returns the reply (the synchronous form, `mqMsgSyncHandler`),
// or hands the work over to something that holds no thread while it waits (an I/O loop)
// and answers later through `done` (the asynchronous form). Either way a reply with a body
// is sent to the requester once; a reply without a body sends nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mq/client.h"
#include "lib/protocol/msg/msg.h"

namespace proxy::cloud {

class service;

// What a handler answers: a result code, the answer's message ID and its body. Without a
// body nothing is sent back.
struct mqMsgReply {
  mqlib::msg::Code code = mqlib::msg::ReturnSuccess;
  mqlib::msg::ID id = 0;
  std::unique_ptr<mqlib::msg::Pack> body;
};

// One inbound request, as its handler sees it.
struct mqMsgRequest {
  service* svc = nullptr;                       // the registry, protocol, tasks
  std::shared_ptr<mqlib::mq::Client> mqClient;  // the connection it came on; never null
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

// Wraps a synchronous handler: it runs on the request's task and its reply is sent.
mqMsgHandler syncHandler(mqMsgSyncHandler fn);

using schoolMsgMap = std::map<mqlib::msg::ID, mqMsgHandler>;

// The process-wide handler table; filled before start-up and never changed. New handlers
// are added in its definition (mq_msg.cpp).
extern const schoolMsgMap gSchoolMsgMap;

}  // namespace proxy::cloud
