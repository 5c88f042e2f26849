#include "proxy/websocket/msg.h"

#include "lib/protocol/ws_msg/ws_msg.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"
#include "proxy/configure/config.h"
#include "proxy/manager/manager.h"
#include "proxy/websocket/client.h"
#include "proxy/websocket/service.h"

namespace proxy::websocket {

namespace ws_msg = mqlib::ws_msg;
namespace log = mqlib::log;

namespace {

// Outside text as a log line shows it: one line, escaped.
std::string shown(std::string_view s) {
  return mqlib::utils::PrintableForLog(s);
}

}  // namespace

bool acceptableUUID(std::string_view uuid) {
  for (unsigned char c : uuid) {
    if (c == '#' || c == '+' || c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

const std::map<ws_msg::ID, WSMsgHandler> gWSMsgMap = {
    {ws_msg::IDServerInfo, serverInfoMsgProcess},
    {ws_msg::IDGetToken, getTokenMsgProcess},
    {ws_msg::IDGroupServerInfo, groupServerInfoProcess},
    {ws_msg::IDForwardCloudMsg, forwardCloudMsgProcess},
};

utils::RetCode serverInfoMsgProcess(const std::string& msg) {
  ws_msg::ServerInfo info;
  if (auto err = info.UnPackMessage(msg)) {
    log::Warnf("server info un pack failed, err:{}", shown(err.Text()));
    return utils::ReturnError;
  }
  // The UUID becomes part of the broker topics: one that would change their meaning is
  // refused, and the cloud side never hears of it.
  if (!acceptableUUID(info.UUID)) {
    log::Warnf(
        "refuse server info with uuid:{}, version:{}: the uuid holds a topic wildcard, "
        "'/' or a control character",
        shown(info.UUID), shown(info.Version));
    return utils::ReturnError;
  }
  auto cloud = manager::GetSrvCloud();
  if (!cloud) return utils::ReturnError;
  cloud->SchoolInfoChanged(info.UUID, info.Version);
  auto states = cloud->GetCloudState();

  auto svc = gService;
  auto c = svc ? svc->getWSClient() : nullptr;
  if (!c) {
    log::Warnf("orvix server client is nil");
    return utils::ReturnError;
  }
  for (const auto& s : states) {
    if (s.Peer == ws_msg::PeerCloud) {
      auto m = ws_msg::NewConnectInitData();
      m.CloudDomain = configure::Global().CloudServer.Host;
      m.CloudConnectState = s.State;
      m.CloudToken = s.Token;
      c->sendToMsgChan(m);
    } else {
      auto m = ws_msg::NewGroupServerConnectData();
      m.CloudConnectState = s.State;
      m.CloudToken = s.Token;
      c->sendToMsgChan(m);
    }
    c->getServer = true;
  }
  return utils::ReturnOk;
}

utils::RetCode getTokenMsgProcess(const std::string& msg) {
  ws_msg::GetToken req;
  if (auto err = req.UnPackMessage(msg)) {
    log::Warnf("get token un pack failed, err:{}", shown(err.Text()));
    return utils::ReturnError;
  }
  auto cloud = manager::GetSrvCloud();
  if (!cloud) return utils::ReturnError;
  cloud->GetNewToken(req.Peer);
  return utils::ReturnOk;
}

utils::RetCode groupServerInfoProcess(const std::string& msg) {
  ws_msg::GroupServerInfo info;
  if (auto err = info.UnPackMessage(msg)) {
    log::Warnf("group server data un pack failed, err:{}", shown(err.Text()));
    return utils::ReturnError;
  }
  auto cloud = manager::GetSrvCloud();
  if (!cloud) return utils::ReturnError;
  cloud->UpdateGroupServerInfo(info.IP);
  return utils::ReturnOk;
}

utils::RetCode forwardCloudMsgProcess(const std::string& msg) {
  ws_msg::ForwardCloudMsg fwd;
  if (auto err = fwd.UnPackMessage(msg)) {
    log::Warnf("forward cloud msg unpack failed, err:{}, src msg:{}", shown(err.Text()),
               mqlib::utils::MaskedForLog(msg));
    return utils::ReturnError;
  }
  auto svc = gService;
  if (!svc) {
    log::Warnf("orvix server client is nil");
    return utils::ReturnError;
  }
  auto cloud = manager::GetSrvCloud();
  if (!cloud) return utils::ReturnError;
  // Here, on the reader, in the order the forwards were read: the cloud side queues the
  // publish and never waits. The result is not looked at: a forward that the cloud side
  // refuses is logged there.
  cloud->ForwardMsgToCloud(fwd.CloudMsgID, fwd.Data, fwd.Peer);
  return utils::ReturnOk;
}

}  // namespace proxy::websocket
