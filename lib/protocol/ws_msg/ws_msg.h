#pragma once
// The message set of the link between the proxy and the local server: message IDs, the
// records with their keys (in encoding order), and their constructors.
//
// The records are described by the member tables of the cloud bodies
// (lib/protocol/msg/json_members.h). Encoding writes compact JSON with every field present,
// "id" first, in the field order below; byte fields are padded standard base64. Decoding
// matches keys without regard to case (an exact match first), ignores unknown keys, keeps
// a field whose key is missing or null (a null byte field is emptied), and fails on a
// value of the wrong type, a number out of the field's range or bad base64, leaving the
// record as it was. The bare literal null decodes to an unchanged record.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/protocol/ws_msg/pack.h"
#include "lib/utils/error.h"

namespace mqlib::ws_msg {

// Message IDs. The ones without a record are not used by this program; a received one is
// ignored.
constexpr ID IDStart = 1;
constexpr ID IDKeepAlive = 2;
constexpr ID IDSyncUser = 3;
constexpr ID IDGetServerInfo = 4;
constexpr ID IDServerInfo = 5;
constexpr ID IDDeviceListen = 6;
constexpr ID IDDeviceStatistic = 7;
constexpr ID IDDeviceStatus = 8;
constexpr ID IDCloudInfo = 9;
constexpr ID IDGetToken = 10;
constexpr ID IDProjectorList = 11;
constexpr ID IDEnvList = 12;
constexpr ID IDSensorVendor = 13;
constexpr ID IDSupportState = 14;
constexpr ID IDGroupServerInfo = 15;
constexpr ID IDForwardCloudMsg = 16;
constexpr ID IDSpaceStatus = 17;
constexpr ID IDGroupServerState = 18;
constexpr ID IDSetGroupServerIP = 19;
constexpr ID IDCloudRequset = 20;

// The support state passed from the cloud to the local server unchanged.
enum SupportStateType : int64_t {
  SupportStateStart = 0,
  SupportOnState = 1,
  SupportStopState = 2,
};

// The first part of every record; its only key is "id". Each record below packs and reads
// itself by the table of its members (ws_msg.cpp), "id" first.
struct Head : Pack {
  mqlib::ws_msg::ID ID = 0;

  mqlib::ws_msg::ID GetMsgID() const override { return ID; }
  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 1, proxy to local server: the cloud peer's state when a connection starts.
struct ConnectInitData : Head {
  std::string CloudDomain;                      // "cloud_domain"
  CloudState CloudConnectState = ConnectError;  // "cloud_state"
  std::string CloudToken;                       // "token"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 4, proxy to local server: asks for the server's UUID and version.
struct GetServerInfo : Head {
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 5, local server to proxy.
struct ServerInfo : Head {
  std::string UUID;     // "uuid"
  std::string Version;  // "version"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 9, proxy to local server: the cloud peer's token and state.
struct CloudInfo : Head {
  std::string Token;                // "token"
  CloudState State = ConnectError;  // "state"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 10, local server to proxy: asks for a peer's token.
struct GetToken : Head {
  PeerType Peer = PeerLocal;  // "peer"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// IDs 11, 12, 13, proxy to local server: a configuration list, the cloud body unchanged.
struct CommonConfigList : Head {
  std::string Data;  // "data", bytes

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 14, proxy to local server. The field has no key of its own: its key is "State".
struct SupportState : Head {
  SupportStateType State = SupportStateStart;  // "State"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 15, local server to proxy: the group server's address ("" when there is none).
struct GroupServerInfo : Head {
  std::string IP;  // "ip"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 16, local server to proxy: a body to publish to a peer. "cloud_id" before "peer".
struct ForwardCloudMsg : Head {
  uint32_t CloudMsgID = 0;    // "cloud_id"
  PeerType Peer = PeerLocal;  // "peer"
  std::string Data;           // "data", bytes

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 18, proxy to local server: the group server peer's state and token.
struct GroupServerState : Head {
  CloudState CloudConnectState = ConnectError;  // "cloud_state"
  std::string CloudToken;                       // "token"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 19, proxy to local server: the group server IP to use (sent empty only).
struct SetGroupServerIP : Head {
  std::string IP;  // "ip"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// ID 20, proxy to local server: a cloud request passed on. "peer" before "cloud_id".
struct CloudRequestMsg : Head {
  PeerType Peer = PeerLocal;  // "peer"
  uint32_t CloudMsgID = 0;    // "cloud_id"
  std::string Data;           // "data", bytes

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

ConnectInitData NewConnectInitData();
GetServerInfo NewGetServerInfo();
CloudInfo NewCloudInfo();
// `id` is one of IDProjectorList, IDEnvList, IDSensorVendor.
CommonConfigList NewCommonConfigList(ID id);
SupportState NewSupportState();
GroupServerState NewGroupServerConnectData();
SetGroupServerIP NewSetGroupServerIP();
CloudRequestMsg NewCloudRequestMsg(uint32_t msgID);

}  // namespace mqlib::ws_msg
