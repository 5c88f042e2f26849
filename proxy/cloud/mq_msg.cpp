#include "proxy/cloud/mq_msg.h"

#include <utility>

#include "proxy/cloud/commands.h"
#include "proxy/cloud/relay.h"
#include "proxy/cloud/tunnel.h"

namespace proxy::cloud {

mqMsgHandler syncHandler(mqMsgSyncHandler fn) {
  return [fn = std::move(fn)](std::shared_ptr<const mqMsgRequest> req, mqMsgDone done) {
    done(fn(req->mqClient.get(), req->body, req->peer));
  };
}

// One line per handled request ID: {msg::ID, {handler, where it runs}}. Requests not listed
// here go to the local server as they are.
schoolMsgMap makeSchoolMsgMap(const relayConfig& relay, const mqWSConfig& tunnel) {
  return {
      // relay.h: the exchange starts at once and waits on the HTTP worker.
      {mqlib::msg::IDHTTPRequest, newHTTPRequestHandler(relay)},
      {mqlib::msg::IDOpenAPIRequest, newOpenAPIRequestHandler(relay)},
      // commands.h: the token push and the lists go to the local server, in arrival order.
      {mqlib::msg::IDSchoolToken, {tokenInfoProcess, runOn::local}},
      {mqlib::msg::IDProjectorList, {projectorListProcess, runOn::local}},
      {mqlib::msg::IDEnvList, {envListProcess, runOn::local}},
      {mqlib::msg::IDSensorVendor, {sensorVendorListProcess, runOn::local}},
      {mqlib::msg::IDSupportState, {supportStateProcess, runOn::local}},
      // ... these wait for a broker.
      {mqlib::msg::IDGetNodeStatus, {getNodeStatusProcess, runOn::broker}},
      {mqlib::msg::IDDeleteSchool, {disconnectBrokerProcess, runOn::broker}},
      // The upgrade command only starts a run (or is merged into the pending one); the run's
      // attempts wait for apt-get on the upgrade worker (commands.h).
      {mqlib::msg::IDUpgrade, {upgradeProcess, runOn::now}},
      // tunnel.h: each message goes to its session's strand, in arrival order.
      {mqlib::msg::IDWSConnect, newWSConnectHandler(tunnel)},
      {mqlib::msg::IDWSClose, {wsCLoseRequestProcess, runOn::now}},
      {mqlib::msg::IDWSTextMsg, {wsMsgRequestProcess, runOn::now}},
      {mqlib::msg::IDWSPing, {wsPingRequestProcess, runOn::now}},
  };
}

}  // namespace proxy::cloud
