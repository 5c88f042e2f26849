#include "proxy/cloud/dispatch.h"

#include "lib/protocol/school_client.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/service.h"

namespace proxy::cloud {

namespace log = mqlib::log;

std::shared_ptr<mqWSClient> getMQWSClient(mqlib::mq::Client* mqClient, const std::string& key) {
  auto svc = gService;
  auto c = svc ? svc->getClient(mqClient) : nullptr;
  if (!c) {
    log::Errorf("can not find mqtt client :{}", mqClient ? mqClient->GetClientID() : 0u);
    return nullptr;
  }
  return c->getMQWSClient(key);
}

// ---- inbound requests ----

namespace {

// Sends a reply without waiting: the publish is queued on the messaging client and its
// outcome logged when the broker has answered.
void sendReply(const std::shared_ptr<const mqMsgRequest>& req, mqMsgReply reply) {
  if (!reply.body) return;
  mqlib::protocol::SendResponseMsgAsync(req->mqClient.get(), req->peer, reply.code, reply.id,
                                        reply.body.get(), [](const mqlib::utils::Error& err) {
                                          if (err)
                                            log::Warnf("send response msg err:{}", err.Text());
                                        });
}

}  // namespace

mqlib::utils::Error msgProcess(mqLink& link, mqlib::mq::Client* mqClient,
                               const mqlib::topic::Value& topic, std::string_view body,
                               const std::optional<mqlib::mq::PeerInfo>& peer) {
  // Masking and escaping a body cost a copy of it: only when the line is written.
  if (log::Enabled(log::Level::Debug)) {
    log::Debugf("recv msg id:{} {}", topic.MsgID,
                mqlib::utils::PrintableForLog(mqlib::utils::MaskJsonTokens(body)));
  }
  if (topic.Client != mqlib::topic::kSchool) {
    log::Warnf("no need process m from :{}", mqlib::utils::PrintableForLog(topic.Client));
    return {};
  }
  service& svc = link.svc();
  const uint32_t mqID = mqClient ? mqClient->GetClientID() : 0u;
  const auto& table = svc.handlers();
  auto h = table.find(topic.MsgID);
  if (h != table.end()) {
    // Answered on the connection it came on, whether or not the cloud client has recorded
    // that messaging client yet; the request keeps it alive. Dropped only once the
    // messaging client is torn down.
    auto mq = mqClient && link.live() ? mqClient->weak_from_this().lock() : nullptr;
    if (!mq) {
      log::Warnf("mqtt client:{} has no owner, drop msg:{}", mqID, topic.MsgID);
      return {};
    }
    auto req = std::make_shared<mqMsgRequest>();
    req->svc = &svc;
    req->mqClient = std::move(mq);
    req->owner = link.ownerWeak();
    req->peerType = link.peerType();
    req->link = link.shared_from_this();
    req->id = topic.MsgID;
    req->body = std::string(body);
    req->peer = peer;
    const mqMsgEntry& e = h->second;
    if (e.where == runOn::now) {
      // Never waits: in arrival order, on this thread.
      e.handler(req, [req](mqMsgReply reply) { sendReply(req, std::move(reply)); });
      return {};
    }
    svc.postCommand(e.where, link.peerType(), topic.MsgID, req->body.size(),
                    [req, handler = e.handler] {
                      handler(req, [req](mqMsgReply reply) { sendReply(req, std::move(reply)); });
                    });
    return {};
  }
  if (!link.live() || !link.owner()) {
    log::Warnf("can not find peer type, drop it:{}", topic.MsgID);
    return {};
  }
  // The local server may make us wait for room: never here, on the receive path.
  link.Post(mqID, topic.MsgID, std::string(body));
  return {};
}

}  // namespace proxy::cloud
