#pragma once
// The local link service: owns the client of the local server link, offers the cloud side
// its operations (IWebsocket). Messages for the cloud are forwarded by the link's session
// itself, in the order they were read (the cloud side only queues their publish). Every
// operation may be called from any thread and only queues (see client.h; the threads and
// executors of the daemon: docs/ARCHITECTURE.md).

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "proxy/manager/manager.h"
#include "proxy/websocket/client.h"
#include "proxy/websocket/websocket.h"

namespace proxy::websocket {

class service : public manager::IWebsocket {
 public:
  explicit service(clientOptions opts = {});
  ~service() override;

  // IWebsocket
  void CloudDisconnected(mqlib::ws_msg::PeerType peer) override;
  void RecvMsgFromCloud(const mqlib::ws_msg::Pack& message) override;
  utils::RetCode RequestMsgFromCloud(const std::string& data, uint32_t cloudMsgID,
                                     mqlib::ws_msg::PeerType peer) override;
  bool OfferMsgFromCloud(const std::string& data, uint32_t cloudMsgID, mqlib::ws_msg::PeerType peer,
                         std::function<void()> onRoom) override;
  void Run() override;
  void UpdateCloudInfo(mqlib::ws_msg::PeerType peer, const std::string& token,
                       mqlib::ws_msg::CloudState state) override;
  std::string Name() const override { return "websocket.service"; }

  // Creates the client and connects it; returns once connected.
  void initWSClient();
  std::shared_ptr<websocket::client> getWSClient();
  // Ends the client's session (for an owner that tears the service down;
  // the product never does).
  void stop();

 private:
  std::shared_mutex rwMutex;
  std::shared_ptr<websocket::client> client;  // guarded by rwMutex; set once

  const clientOptions opts_;
};

// The process-wide service, created by Initialize.
extern std::shared_ptr<service> gService;

// Creates the service, empties the configuration cache, connects to the local server
// (returning only once connected: the calling thread waits, the session dials on the
// daemon's I/O context) and registers the service as IWebsocket. The product calls it
// without arguments.
std::shared_ptr<service> Initialize(clientOptions opts = {});

}  // namespace proxy::websocket
