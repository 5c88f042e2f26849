#include "proxy/cloud/tunnel.h"

#include <string>
#include <utility>

#include <prometheus/counter.h>
#include "lib/protocol/school/school.h"
#include "lib/utils/log.h"
#include "lib/utils/metrics.h"
#include "lib/utils/text.h"
#include "proxy/cloud/bounds.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/mq_link.h"
#include "proxy/cloud/mq_ws_client.h"

namespace proxy::cloud {

namespace log = mqlib::log;
namespace msg = mqlib::msg;
namespace school = mqlib::school;

namespace {

// False (and a warning) for a request that cannot be answered.
bool hasPeer(const mqMsgRequest& req) {
  if (req.peer) return true;
  log::Warnf("recv invaild ws msg with out response topic");
  return false;
}

// Opens a session with the settings `cfg` (see tunnel.h).
void wsConnect(const mqWSConfig& cfg, std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  auto failed = [&] {
    done(
        makeReply(msg::ReturnWSConnectFailed, msg::IDWSConnectRes, school::NewWSConnectResponse()));
  };
  auto c = req->owner.lock();
  if (!c) {
    log::Errorf("can not find mqtt client :{}", req->mqClient->GetClientID());
    return failed();
  }
  auto s = mqWSClient::newMQWSClient(req->mqClient, *req->peer, c, cfg,
                                     req->link ? req->link->gate() : nullptr);
  if (!s) {
    log::Warnf("new mq ws client failed");
    return failed();
  }
  switch (c->addMQWSClient(s->key(), s, kMaxTunnelsPerPeer)) {
    case client::tunnelAdd::exists:
      return done(
          makeReply(msg::ReturnWSKeyExist, msg::IDWSConnectRes, school::NewWSConnectResponse()));
    case client::tunnelAdd::full: {
      static auto& rejected = mqlib::metrics::DispatchRejectedCounter("tunnels_per_peer");
      rejected.Increment();
      log::Warnf("tunnel sessions of client:{} reached the bound of {}, refuse {}",
                 req->mqClient->GetClientID(), kMaxTunnelsPerPeer, s->logKey());
      return failed();
    }
    case client::tunnelAdd::added:
      s->markOpened();
      break;
  }
  // The connect body is the session's first message (an empty one too).
  s->queueFromMQ(req->body);
  // `done` queues the reply on the messaging client before it returns, so the reply goes
  // out before anything the session sends.
  done(makeReply(msg::ReturnSuccess, msg::IDWSConnectRes, school::NewWSConnectResponse()));
  s->start();
}

}  // namespace

// The settings are moved into one shared constant, so copies of the handler refer to the same
// record and it lives as long as any of them.
mqMsgEntry newWSConnectHandler(mqWSConfig cfg) {
  auto c = std::make_shared<const mqWSConfig>(std::move(cfg));
  return {[c](std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
            wsConnect(*c, std::move(req), std::move(done));
          },
          runOn::now};
}

namespace {

// The session of the request's conversation, or none (also when its cloud client is gone).
std::shared_ptr<mqWSClient> sessionOf(const mqMsgRequest& req) {
  // Dereferences the peer, so callers must have passed hasPeer first.
  auto c = req.owner.lock();
  return c ? c->getMQWSClient(tunnelKey(*req.peer)) : nullptr;
}

std::string logKeyOf(const mqMsgRequest& req) {
  return mqlib::utils::PrintableForLog(req.peer->GetPeerID());
}

}  // namespace

void wsMsgRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  auto s = sessionOf(*req);
  if (!s) {
    // The ping reply's ID.
    return done(makeReply(msg::ReturnWSUnConnected, msg::IDWSPingRes, school::NewWSPingResponse()));
  }
  s->queueFromMQ(req->body);
  done({});
}

void wsPingRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  auto s = sessionOf(*req);
  if (!s) {
    log::Warnf("ws :{} has closed ", logKeyOf(*req));
    return done(makeReply(msg::ReturnWSUnConnected, msg::IDWSPingRes, school::NewWSPingResponse()));
  }
  s->touch();
  done(makeReply(msg::ReturnSuccess, msg::IDWSPingRes, school::NewWSPingResponse()));
}

void wsCLoseRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  auto s = sessionOf(*req);
  if (!s) {
    log::Warnf("can not find peer :{}", logKeyOf(*req));
    return done(
        makeReply(msg::ReturnWSUnConnected, msg::IDWSCloseRes, school::NewWSCloseResponse()));
  }
  s->noteEnd(mqlib::metrics::TunnelEnd::PeerClosed);
  s->stopNow();
  done(makeReply(msg::ReturnSuccess, msg::IDWSCloseRes, school::NewWSCloseResponse()));
}

}  // namespace proxy::cloud
