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

// One line per handled request ID: {msg::ID..., handler}. Requests not listed here go to
// the local server as they are.
const schoolMsgMap gSchoolMsgMap = {
    {mqlib::msg::IDHTTPRequest, httpRequestProcess},
    {mqlib::msg::IDOpenAPIRequest, openAPIRequestProcess},
    // commands.h
    {mqlib::msg::IDSchoolToken, tokenInfoProcess},
    {mqlib::msg::IDProjectorList, projectorListProcess},
    {mqlib::msg::IDEnvList, envListProcess},
    {mqlib::msg::IDSensorVendor, sensorVendorListProcess},
    {mqlib::msg::IDSupportState, supportStateProcess},
    {mqlib::msg::IDGetNodeStatus, getNodeStatusProcess},
    {mqlib::msg::IDUpgrade, upgradeProcess},
    {mqlib::msg::IDDeleteSchool, disconnectBrokerProcess},
    {mqlib::msg::IDWSConnect, wsConnectRequestProcess},
    {mqlib::msg::IDWSClose, wsCLoseRequestProcess},
    {mqlib::msg::IDWSTextMsg, wsMsgRequestProcess},
    {mqlib::msg::IDWSPing, wsPingRequestProcess},
};

}  // namespace proxy::cloud
