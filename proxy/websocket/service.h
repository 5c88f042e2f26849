#pragma once
// The local link service: owns the client of the local server link, offers the cloud side
// its operations (IWebsocket). Messages for the cloud are forwarded by the link's reader
// itself, in the order they were read (the cloud side only queues their publish).

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "lib/utils/task.h"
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
  void Run() override;
  void UpdateCloudInfo(mqlib::ws_msg::PeerType peer, const std::string& token,
                       mqlib::ws_msg::CloudState state) override;
  std::string Name() const override { return "websocket.service"; }

  // Creates the client and connects it; returns once connected.
  void initWSClient();
  std::shared_ptr<websocket::client> getWSClient();
  // Ends the client's tasks (for an owner that tears the service down;
  // the product never does).
  void stop();

 private:
  std::shared_mutex rwMutex;
  std::shared_ptr<websocket::client> client;  // guarded by rwMutex; set once

  const clientOptions opts_;
  mqlib::utils::Task runTask_;
};

// The process-wide service, created by Initialize.
extern std::shared_ptr<service> gService;

// Creates the service, empties the configuration cache, connects to the local server
// (returning only once connected) and registers the service as IWebsocket. The product
// calls it without arguments.
std::shared_ptr<service> Initialize(clientOptions opts = {});

}  // namespace proxy::websocket
