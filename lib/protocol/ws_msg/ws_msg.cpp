#include "lib/protocol/ws_msg/ws_msg.h"

#include "lib/protocol/msg/json_body.h"

namespace mqlib::ws_msg {

namespace jr = utils::jsonread;

// Head and the common frame of every record: "id" first, then the record's own members.

utils::Error Head::PackMessage(std::string& out) const {
  utils::JsonWriter w;
  w.BeginObject();
  w.Field("id", static_cast<int64_t>(ID));
  WriteFields(w);
  w.EndObject();
  out = w.Take();
  return {};
}

utils::Error Head::UnPackMessage(std::string_view bytes) {
  // Read as the cloud bodies are: nesting bounded, invalid UTF-8 in text values replaced.
  msg::ParsedBody parsed;
  bool is_null = false;
  if (auto err = msg::ParseJsonBody(bytes, RecordName(), parsed, is_null)) return err;
  if (is_null) return {};
  const jr::Json& value = parsed.doc;
  if (auto err = jr::ReadInt(value, "id", ID)) return err;
  return ReadFields(value);
}

void Head::WriteFields(utils::JsonWriter&) const {}
utils::Error Head::ReadFields(const jr::Json&) {
  return {};
}

namespace {

// Enumerations are read through their underlying integer type, so a value outside it is a
// range error and any value inside it is kept as it is.
template <typename E>
utils::Error ReadEnum(const jr::Json& obj, std::string_view key, E& out) {
  std::underlying_type_t<E> v = static_cast<std::underlying_type_t<E>>(out);
  if (auto err = jr::ReadInt(obj, key, v)) return err;
  out = static_cast<E>(v);
  return {};
}

// Reads the members in order and stops at the first error.
template <typename... Fns>
utils::Error ReadAll(Fns&&... fns) {
  utils::Error err;
  ((err ? void() : void(err = fns())), ...);
  return err;
}

}  // namespace

// ConnectInitData

void ConnectInitData::WriteFields(utils::JsonWriter& w) const {
  w.Field("cloud_domain", CloudDomain);
  w.Key("cloud_state").Uint(CloudConnectState);
  w.Field("token", CloudToken);
}

utils::Error ConnectInitData::ReadFields(const jr::Json& obj) {
  return ReadAll([&] { return jr::ReadString(obj, "cloud_domain", CloudDomain); },
                 [&] { return ReadEnum(obj, "cloud_state", CloudConnectState); },
                 [&] { return jr::ReadString(obj, "token", CloudToken); });
}

// ServerInfo

void ServerInfo::WriteFields(utils::JsonWriter& w) const {
  w.Field("uuid", UUID);
  w.Field("version", Version);
}

utils::Error ServerInfo::ReadFields(const jr::Json& obj) {
  return ReadAll([&] { return jr::ReadString(obj, "uuid", UUID); },
                 [&] { return jr::ReadString(obj, "version", Version); });
}

// CloudInfo

void CloudInfo::WriteFields(utils::JsonWriter& w) const {
  w.Field("token", Token);
  w.Key("state").Uint(State);
}

utils::Error CloudInfo::ReadFields(const jr::Json& obj) {
  return ReadAll([&] { return jr::ReadString(obj, "token", Token); },
                 [&] { return ReadEnum(obj, "state", State); });
}

// GetToken

void GetToken::WriteFields(utils::JsonWriter& w) const {
  w.Key("peer").Int(Peer);
}

utils::Error GetToken::ReadFields(const jr::Json& obj) {
  return ReadEnum(obj, "peer", Peer);
}

// CommonConfigList

void CommonConfigList::WriteFields(utils::JsonWriter& w) const {
  w.Key("data").Bytes(Data);
}

utils::Error CommonConfigList::ReadFields(const jr::Json& obj) {
  return jr::ReadBytes(obj, "data", Data);
}

// SupportState

void SupportState::WriteFields(utils::JsonWriter& w) const {
  w.Key("State").Int(State);
}

utils::Error SupportState::ReadFields(const jr::Json& obj) {
  return ReadEnum(obj, "State", State);
}

// GroupServerInfo

void GroupServerInfo::WriteFields(utils::JsonWriter& w) const {
  w.Field("ip", IP);
}

utils::Error GroupServerInfo::ReadFields(const jr::Json& obj) {
  return jr::ReadString(obj, "ip", IP);
}

// ForwardCloudMsg

void ForwardCloudMsg::WriteFields(utils::JsonWriter& w) const {
  w.Key("cloud_id").Uint(CloudMsgID);
  w.Key("peer").Int(Peer);
  w.Key("data").Bytes(Data);
}

utils::Error ForwardCloudMsg::ReadFields(const jr::Json& obj) {
  return ReadAll([&] { return jr::ReadInt(obj, "cloud_id", CloudMsgID); },
                 [&] { return ReadEnum(obj, "peer", Peer); },
                 [&] { return jr::ReadBytes(obj, "data", Data); });
}

// GroupServerState

void GroupServerState::WriteFields(utils::JsonWriter& w) const {
  w.Key("cloud_state").Uint(CloudConnectState);
  w.Field("token", CloudToken);
}

utils::Error GroupServerState::ReadFields(const jr::Json& obj) {
  return ReadAll([&] { return ReadEnum(obj, "cloud_state", CloudConnectState); },
                 [&] { return jr::ReadString(obj, "token", CloudToken); });
}

// SetGroupServerIP

void SetGroupServerIP::WriteFields(utils::JsonWriter& w) const {
  w.Field("ip", IP);
}

utils::Error SetGroupServerIP::ReadFields(const jr::Json& obj) {
  return jr::ReadString(obj, "ip", IP);
}

// CloudRequestMsg

void CloudRequestMsg::WriteFields(utils::JsonWriter& w) const {
  w.Key("peer").Int(Peer);
  w.Key("cloud_id").Uint(CloudMsgID);
  w.Key("data").Bytes(Data);
}

utils::Error CloudRequestMsg::ReadFields(const jr::Json& obj) {
  return ReadAll([&] { return ReadEnum(obj, "peer", Peer); },
                 [&] { return jr::ReadInt(obj, "cloud_id", CloudMsgID); },
                 [&] { return jr::ReadBytes(obj, "data", Data); });
}

// Constructors

namespace {
template <typename T>
T WithID(ID id) {
  T m;
  m.ID = id;
  return m;
}
}  // namespace

ConnectInitData NewConnectInitData() {
  return WithID<ConnectInitData>(IDStart);
}
GetServerInfo NewGetServerInfo() {
  return WithID<GetServerInfo>(IDGetServerInfo);
}
CloudInfo NewCloudInfo() {
  return WithID<CloudInfo>(IDCloudInfo);
}
CommonConfigList NewCommonConfigList(ID id) {
  return WithID<CommonConfigList>(id);
}
SupportState NewSupportState() {
  return WithID<SupportState>(IDSupportState);
}
GroupServerState NewGroupServerConnectData() {
  return WithID<GroupServerState>(IDGroupServerState);
}
SetGroupServerIP NewSetGroupServerIP() {
  return WithID<SetGroupServerIP>(IDSetGroupServerIP);
}

CloudRequestMsg NewCloudRequestMsg(uint32_t msgID) {
  auto m = WithID<CloudRequestMsg>(IDCloudRequset);
  m.CloudMsgID = msgID;
  return m;
}

}  // namespace mqlib::ws_msg
