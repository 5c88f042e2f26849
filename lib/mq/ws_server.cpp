#include "lib/mq/ws_server.h"

#include <utility>

namespace mqlib::mq {

utils::Error WSServer::Write(uint8_t code, uint32_t id, std::string_view data, Done onDone) const {
  auto c = mqttClient.lock();
  if (!c) return peerIsEmpty();
  if (peerTopic.empty()) return utils::Error("no peer info");
  // The head (version, response flag, sequence number, code) is packed by the client.
  c->SendResponseMessageAsync(PeerInfo{peerTopic, payloadM.seqID}, code, id, data,
                              std::move(onDone));
  return {};
}

std::shared_ptr<WSServer> NewWSServer(const std::shared_ptr<Client>& client, const PeerInfo& peer) {
  auto s = std::make_shared<WSServer>();
  s->payloadM = newResponsePayload(0, peer.seqID);
  s->peerTopic = peer.responseTopic;
  s->mqttClient = client;
  return s;
}

}  // namespace mqlib::mq
