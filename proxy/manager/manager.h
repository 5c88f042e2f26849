#pragma once
// The service registry: two slots through which the cloud service and the local link
// service find each other at the moment of each call, and the local server's identity.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/protocol/ws_msg/pack.h"
#include "proxy/system/utils/ret_code.h"

namespace proxy::manager {

using mqlib::ws_msg::CloudState;
using mqlib::ws_msg::PeerType;

class Service {
 public:
  virtual ~Service() = default;
  virtual void Run() = 0;
  // The service's printed value in the "is running now" line.
  virtual std::string Name() const = 0;
};

struct CloudInfo {
  std::string Host;
  PeerType Peer = mqlib::ws_msg::PeerLocal;
  CloudState State = mqlib::ws_msg::ConnectError;
  std::string Token;
};

class ICloud : public Service {
 public:
  virtual utils::RetCode ForwardMsgToCloud(uint32_t id, const std::string& data, PeerType peer) = 0;
  virtual std::vector<CloudInfo> GetCloudState() = 0;
  virtual void GetNewToken(PeerType peer) = 0;
  virtual void SchoolInfoChanged(const std::string& uuid, const std::string& version) = 0;
  virtual void UpdateGroupServerInfo(const std::string& ip) = 0;
};

class IWebsocket : public Service {
 public:
  virtual void CloudDisconnected(PeerType peer) = 0;
  virtual void RecvMsgFromCloud(const mqlib::ws_msg::Pack& message) = 0;
  virtual utils::RetCode RequestMsgFromCloud(const std::string& data, uint32_t cloud_msg_id,
                                             PeerType peer) = 0;
  // Like RequestMsgFromCloud for a caller that keeps what does not fit: false, without a
  // warning, when the request finds no room; `onRoom` then runs once, later, when there
  // may be room again (short: it should only post). True when the request was handed over
  // (or refused for another reason, with RequestMsgFromCloud's warning). The default has
  // no bound of its own.
  virtual bool OfferMsgFromCloud(const std::string& data, uint32_t cloud_msg_id, PeerType peer,
                                 std::function<void()> onRoom) {
    (void)onRoom;
    RequestMsgFromCloud(data, cloud_msg_id, peer);
    return true;
  }
  virtual void UpdateCloudInfo(PeerType peer, const std::string& token, CloudState state) = 0;
};

enum serviceID : int { cloudService = 0, websocketService = 1, maxServiceID = 2 };

// Slots are filled on the start-up task before RunAllService and only read afterwards.
void RegisterSrvCloud(std::shared_ptr<ICloud> s);
void RegisterSrvWebsocket(std::shared_ptr<IWebsocket> s);
// The registered service, or none after the error "Can not find ... service!".
std::shared_ptr<ICloud> GetSrvCloud();
std::shared_ptr<IWebsocket> GetSrvWebsocket();
// Calls every registered service's Run (each returns at once), slot 0 first.
void RunAllService();
// Empties both slots (for tests that register doubles).
void ResetServices();

// The local server's identity as last reported; every read sees a whole value.
std::string UUID();
std::string SchoolVersion();
void SetUUID(const std::string& uuid);
void SetSchoolVersion(const std::string& version);

}  // namespace proxy::manager
