#include "proxy/cloud/tunnel.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/protocol/school/school.h"
#include "lib/utils/log.h"
#include "proxy/cloud/client.h"
#include "proxy/cloud/mq_ws_client.h"
#include "proxy/cloud/service.h"

namespace proxy::cloud {

namespace log = mqlib::log;
namespace msg = mqlib::msg;
namespace school = mqlib::school;

namespace {

template <typename Body>
mqMsgReply reply(msg::Code code, msg::ID id, Body body) {
  mqMsgReply r;
  r.code = code;
  r.id = id;
  r.body = std::make_unique<Body>(std::move(body));
  return r;
}

// False (and a warning) for a request that cannot be answered.
bool hasPeer(const mqMsgRequest& req) {
  if (req.peer) return true;
  log::Warnf("recv invaild ws msg with out response topic");
  return false;
}

}  // namespace

void wsConnectRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  const std::string key = req->peer->GetPeerID();
  auto failed = [&] {
    done(reply(msg::ReturnWSConnectFailed, msg::IDWSConnectRes, school::NewWSConnectResponse()));
  };
  auto c = req->svc ? req->svc->getClient(req->mqClient.get()) : nullptr;
  if (!c) {
    log::Errorf("can not find mqtt client :{}", req->mqClient->GetClientID());
    return failed();
  }
  auto s = mqWSClient::newMQWSClient(req->mqClient, *req->peer, c);
  if (!s) {
    log::Warnf("new mq ws client failed");
    return failed();
  }
  {
    // The presence test and the insertion are one step.
    std::unique_lock<std::shared_mutex> lock(c->rwMutex);
    if (!c->mqWSClients.emplace(key, s).second) {
      lock.unlock();
      return done(
          reply(msg::ReturnWSKeyExist, msg::IDWSConnectRes, school::NewWSConnectResponse()));
    }
  }
  // The connect body is the session's first message (an empty one too).
  s->queueFromMQ(req->body);
  // `done` queues the reply on the messaging client before it returns, so the reply goes
  // out before anything the session sends.
  done(reply(msg::ReturnSuccess, msg::IDWSConnectRes, school::NewWSConnectResponse()));
  s->start();
}

void wsMsgRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  const std::string key = req->peer->GetPeerID();
  auto s = getMQWSClient(req->mqClient.get(), key);
  if (!s) {
    // The ping reply's ID.
    return done(reply(msg::ReturnWSUnConnected, msg::IDWSPingRes, school::NewWSPingResponse()));
  }
  s->queueFromMQ(req->body);
  done({});
}

void wsPingRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  const std::string key = req->peer->GetPeerID();
  auto s = getMQWSClient(req->mqClient.get(), key);
  if (!s) {
    log::Warnf("ws :{} has closed ", key);
    return done(reply(msg::ReturnWSUnConnected, msg::IDWSPingRes, school::NewWSPingResponse()));
  }
  s->touch();
  done(reply(msg::ReturnSuccess, msg::IDWSPingRes, school::NewWSPingResponse()));
}

void wsCLoseRequestProcess(std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
  if (!hasPeer(*req)) return done({});
  const std::string key = req->peer->GetPeerID();
  auto s = getMQWSClient(req->mqClient.get(), key);
  if (!s) {
    log::Warnf("can not find peer :{}", key);
    return done(reply(msg::ReturnWSUnConnected, msg::IDWSCloseRes, school::NewWSCloseResponse()));
  }
  s->stopNow();
  done(reply(msg::ReturnSuccess, msg::IDWSCloseRes, school::NewWSCloseResponse()));
}

}  // namespace proxy::cloud
