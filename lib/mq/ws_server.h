#pragma once
// The cloud-bound side of one tunnelled WebSocket session: it answers the conversation that
// the session's connect request opened (its response topic and sequence number), so that
// every frame of the session reaches the requester under that one sequence number.
//
// Write never waits for the broker: it queues the publish on the messaging client (in
// order behind earlier ones) and reports the outcome later through its callback. The
// writer holds the messaging client weakly: once the client's owner has let go of it, a
// write fails with "peer is nil" instead of keeping a dead connection alive.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/mq/client.h"
#include "lib/mq/payload.h"
#include "lib/utils/error.h"

namespace mqlib::mq {

class WSServer {
 public:
  using Done = std::function<void(const utils::Error&)>;

  // Publishes `data` with result code `code` to peerTopic + `id` (QoS 1, message expiry of
  // the request time-out) and returns at once. The returned error covers what fails before
  // the send ("peer is nil", "no peer info"); `onDone`, when given, gets the outcome of a
  // send that was started (on a thread of the messaging library: short, never waiting).
  utils::Error Write(uint8_t code, uint32_t id, std::string_view data, Done onDone = {}) const;

  payload payloadM;                  // response head: version 1, the connect request's seqID
  std::string peerTopic;             // the connect request's response topic
  std::weak_ptr<Client> mqttClient;  // the client the connect request arrived on
};

// The writer for the conversation of `peer`, on `client`.
std::shared_ptr<WSServer> NewWSServer(const std::shared_ptr<Client>& client, const PeerInfo& peer);

}  // namespace mqlib::mq
