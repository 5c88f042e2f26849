#include "proxy/manager/manager.h"

#include <array>
#include <mutex>

#include "lib/utils/log.h"

namespace proxy::manager {
namespace {

std::array<std::shared_ptr<Service>, maxServiceID> serviceList;
std::shared_ptr<ICloud> gCloud;
std::shared_ptr<IWebsocket> gWebsocket;

std::mutex gIdentityMutex;
std::string gUUID;
std::string gSchoolVersion;

}  // namespace

void RegisterSrvCloud(std::shared_ptr<ICloud> s) {
  gCloud = s;
  serviceList[cloudService] = std::move(s);
}

void RegisterSrvWebsocket(std::shared_ptr<IWebsocket> s) {
  gWebsocket = s;
  serviceList[websocketService] = std::move(s);
}

std::shared_ptr<ICloud> GetSrvCloud() {
  if (!gCloud) {
    mqlib::log::Errorf("Can not find device service!");
    return nullptr;
  }
  return gCloud;
}

std::shared_ptr<IWebsocket> GetSrvWebsocket() {
  if (!gWebsocket) {
    mqlib::log::Errorf("Can not find websocket service!");
    return nullptr;
  }
  return gWebsocket;
}

void RunAllService() {
  for (int i = 0; i < maxServiceID; ++i) {
    auto s = serviceList[i];
    if (!s) continue;
    // Every Run returns at once (it starts the service's work on the I/O context or only
    // logs), so no task of its own is needed.
    s->Run();
    mqlib::log::Infof("service: {} {} is running now", i, s->Name());
  }
}

void ResetServices() {
  gCloud.reset();
  gWebsocket.reset();
  for (auto& s : serviceList) s.reset();
}

std::string UUID() {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  return gUUID;
}
std::string SchoolVersion() {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  return gSchoolVersion;
}
void SetUUID(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  gUUID = uuid;
}
void SetSchoolVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  gSchoolVersion = version;
}

}  // namespace proxy::manager
