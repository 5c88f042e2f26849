#include "proxy/cloud/cloud.h"

#include "lib/protocol/school_client.h"
#include "lib/utils/host_addr.h"
#include "proxy/cloud/mq_ws_client.h"
#include "proxy/cloud/relay.h"
#include "proxy/cloud/service.h"
#include "proxy/configure/config.h"
#include "proxy/manager/manager.h"

namespace proxy::cloud {

namespace {

// Turns an error plus out-parameter into an optional, so a failed lookup (none) stays distinct
// from a host without addresses (an empty list).
std::optional<std::vector<std::string>> hostList(
    mqlib::utils::Error (*get)(std::vector<std::string>&)) {
  std::vector<std::string> out;
  if (get(out)) return std::nullopt;
  return out;
}

}  // namespace

Protocol DefaultProtocol() {
  Protocol p;
  p.StartSchoolClient = mqlib::protocol::StartSchoolClient;
  p.StartGroupSchoolClient = mqlib::protocol::StartGroupSchoolClient;
  p.SendRequestAsync = [](mqlib::mq::Client* client, const std::string& topic,
                          const mqlib::msg::Pack* body, uint32_t answerID,
                          mqlib::protocol::RequestDone onDone) {
    mqlib::protocol::SendRequestAsync(client, topic, body, answerID, std::move(onDone));
  };
  p.GetHostIP = [] { return hostList(mqlib::utils::GetHostIP); };
  p.GetHostMac = [] { return hostList(mqlib::utils::GetHostMac); };
  return p;
}

std::string DefaultCloudHost() {
  return configure::Global().CloudServer.Host;
}

void Initialize(const std::string& version) {
  service::Deps deps;
  deps.proto = DefaultProtocol();
  deps.cloudHost = DefaultCloudHost;
  deps.handlers = makeSchoolMsgMap(relayConfig{}, mqWSConfig{});
  gService = std::make_shared<service>(version, std::move(deps));
  manager::RegisterSrvCloud(gService);
}

}  // namespace proxy::cloud
