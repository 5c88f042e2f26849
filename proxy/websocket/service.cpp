/*
 * Passes the cloud side's calls on to the one client of the local server link. Initialize sets the
 * global service, connects it and only then registers it with the manager. Operations fetch their
 * own shared_ptr through getWSClient and use the client without holding the lock.
 */
#include "proxy/websocket/service.h"

#include <mutex>

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/log.h"
#include "proxy/websocket/config_cache.h"

namespace proxy::websocket {

namespace ws_msg = mqlib::ws_msg;
namespace log = mqlib::log;

std::shared_ptr<service> gService;

std::shared_ptr<service> Initialize(clientOptions opts) {
  gService = std::make_shared<service>(opts);
  // Emptied before the session starts; clearing afterwards could drop a list cached since then.
  cfgCachePoolInit();
  gService->initWSClient();
  manager::RegisterSrvWebsocket(gService);
  return gService;
}

service::service(clientOptions opts) : opts_(opts) {}

service::~service() {
  stop();
}

void service::stop() {
  auto c = getWSClient();
  if (c) c->stop();
}

void service::initWSClient() {
  // Held until init() returns, so getWSClient on another thread waits for the first connection
  // too.
  std::unique_lock<std::shared_mutex> lock(rwMutex);
  client = std::make_shared<websocket::client>(opts_);
  client->init();
}

std::shared_ptr<websocket::client> service::getWSClient() {
  // The returned copy keeps the client alive after the lock is gone.
  std::shared_lock<std::shared_mutex> lock(rwMutex);
  return client;
}

void service::CloudDisconnected(ws_msg::PeerType peer) {
  auto c = getWSClient();
  if (!c) {
    log::Warnf("orvix server client is nil");
    return;
  }
  c->sendDisconnect(peer);
}

void service::RecvMsgFromCloud(const ws_msg::Pack& message) {
  auto c = getWSClient();
  if (!c) {
    log::Warnf("orvix server client is nil");
    return;
  }
  // Only a configuration list gets a second chance through the cache; another message that was not
  // queued ends here.
  if (c->sendToMsgChan(message) != utils::ReturnOk && isCfgListID(message.GetMsgID())) {
    addCfgCache(message);
  }
}

utils::RetCode service::RequestMsgFromCloud(const std::string& data, uint32_t cloudMsgID,
                                            ws_msg::PeerType peer) {
  auto c = getWSClient();
  if (!c) {
    log::Warnf("orvix server client is nil");
    return utils::ReturnError;
  }
  auto m = ws_msg::NewCloudRequestMsg(cloudMsgID);
  m.Peer = peer;
  m.Data = data;
  return c->sendToMsgChan(m);
}

bool service::OfferMsgFromCloud(const std::string& data, uint32_t cloudMsgID, ws_msg::PeerType peer,
                                std::function<void()> onRoom) {
  auto c = getWSClient();
  if (!c) {
    log::Warnf("orvix server client is nil");
    // True means the message is done with. False would make the caller keep it and wait for
    // onRoom, which nothing would call without a client.
    return true;
  }
  auto m = ws_msg::NewCloudRequestMsg(cloudMsgID);
  m.Peer = peer;
  m.Data = data;
  return c->offerToMsgChan(m, std::move(onRoom));
}

void service::Run() {
  // The session's writer starts writing what waits; the session runs on its strand.
  if (auto c = getWSClient()) c->run();
  log::Infof("[WebsocketService]run()\n");
}

void service::UpdateCloudInfo(ws_msg::PeerType peer, const std::string& token,
                              ws_msg::CloudState state) {
  auto c = getWSClient();
  if (!c) {
    log::Warnf("orvix server client is nil");
    return;
  }
  c->updateCloudInfo(peer, token, state);
}

}  // namespace proxy::websocket
