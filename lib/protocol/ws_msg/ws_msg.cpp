/*
 * Turns the records of the local link into JSON and back. Each record with fields of its own has
 * one constexpr table pairing keys with data members, and its PackMessage and UnPackMessage hand
 * that same table to msg::PackMembers and msg::UnPackMembers, so the two directions cannot drift
 * apart. The New functions build records with the message ID already set. Nothing here compares a
 * decoded ID with the record's type, so a reader has to choose the type from the ID before
 * decoding.
 */
#include "lib/protocol/ws_msg/ws_msg.h"

#include <tuple>

#include "lib/protocol/msg/json_members.h"

namespace mqlib::ws_msg {

using msg::BytesMember;
using msg::Member;

// Every record's table begins with the Head's "id"; the record's own members follow in the
// order they are written. Decoding reads them as the cloud bodies are read (nesting bounded,
// invalid UTF-8 in text values replaced, the record unchanged on an error).

namespace {

// Points at a member of Head; a pointer to a base member also works on derived objects, so this
// one entry can open the table of each record below.
constexpr auto kID = Member{"id", &Head::ID};

constexpr auto kHead = std::tuple{kID};

}  // namespace

// Writes the id alone. A derived record with fields that did not override this would still
// compile, but would be sent without them.
utils::Error Head::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kHead, out);
}

utils::Error Head::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.Head", kHead, *this);
}

// This record adds no fields, so it reads with Head's table and packs through the inherited
// Head::PackMessage.
utils::Error GetServerInfo::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.GetServerInfo", kHead, *this);
}

// ConnectInitData

namespace {
// A field added to the struct stays out of the JSON in both directions until it also gets an entry
// here, and the compiler does not report the gap.
constexpr auto kConnectInitData = std::tuple{
    kID,
    Member{"cloud_domain", &ConnectInitData::CloudDomain},
    Member{"cloud_state", &ConnectInitData::CloudConnectState},
    Member{"token", &ConnectInitData::CloudToken},
};
}  // namespace

utils::Error ConnectInitData::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kConnectInitData, out);
}

utils::Error ConnectInitData::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.ConnectInitData", kConnectInitData, *this);
}

// ServerInfo

namespace {
constexpr auto kServerInfo = std::tuple{
    kID,
    Member{"uuid", &ServerInfo::UUID},
    Member{"version", &ServerInfo::Version},
};
}  // namespace

// No New function exists for this record, nor for GetToken, GroupServerInfo and ForwardCloudMsg:
// their ID starts at 0, so code that packs one must set it first.
utils::Error ServerInfo::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kServerInfo, out);
}

utils::Error ServerInfo::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.ServerInfo", kServerInfo, *this);
}

// CloudInfo

namespace {
constexpr auto kCloudInfo = std::tuple{
    kID,
    Member{"token", &CloudInfo::Token},
    Member{"state", &CloudInfo::State},
};
}  // namespace

utils::Error CloudInfo::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kCloudInfo, out);
}

// Decode into a fresh record, because absent keys keep old values: with Token "a" already set,
// reading {"id":9,"state":1} changes State to 1 but leaves Token "a".
utils::Error CloudInfo::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.CloudInfo", kCloudInfo, *this);
}

// GetToken

namespace {
constexpr auto kGetToken = std::tuple{
    kID,
    Member{"peer", &GetToken::Peer},
};
}  // namespace

utils::Error GetToken::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kGetToken, out);
}

// Peer is stored in an int8_t, so a "peer" of 200 exceeds 127 and gives an error, with the ID left
// unchanged too.
utils::Error GetToken::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.GetToken", kGetToken, *this);
}

// CommonConfigList

namespace {
// BytesMember carries the string as base64, so the bytes "abc" travel as "YWJj". A plain Member
// would treat them as text and replace invalid UTF-8, damaging binary bodies.
constexpr auto kCommonConfigList = std::tuple{
    kID,
    BytesMember{"data", &CommonConfigList::Data},
};
}  // namespace

utils::Error CommonConfigList::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kCommonConfigList, out);
}

utils::Error CommonConfigList::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.CommonConfigList", kCommonConfigList, *this);
}

// SupportState

namespace {
// The capital S is what gets written; matching without regard to case applies to decoding alone.
constexpr auto kSupportState = std::tuple{
    kID,
    Member{"State", &SupportState::State},
};
}  // namespace

utils::Error SupportState::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kSupportState, out);
}

utils::Error SupportState::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.SupportState", kSupportState, *this);
}

// GroupServerInfo

namespace {
constexpr auto kGroupServerInfo = std::tuple{
    kID,
    Member{"ip", &GroupServerInfo::IP},
};
}  // namespace

utils::Error GroupServerInfo::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kGroupServerInfo, out);
}

utils::Error GroupServerInfo::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.GroupServerInfo", kGroupServerInfo, *this);
}

// ForwardCloudMsg

namespace {
constexpr auto kForwardCloudMsg = std::tuple{
    kID,
    Member{"cloud_id", &ForwardCloudMsg::CloudMsgID},
    Member{"peer", &ForwardCloudMsg::Peer},
    BytesMember{"data", &ForwardCloudMsg::Data},
};
}  // namespace

utils::Error ForwardCloudMsg::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kForwardCloudMsg, out);
}

utils::Error ForwardCloudMsg::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.ForwardCloudMsg", kForwardCloudMsg, *this);
}

// GroupServerState

namespace {
constexpr auto kGroupServerState = std::tuple{
    kID,
    Member{"cloud_state", &GroupServerState::CloudConnectState},
    Member{"token", &GroupServerState::CloudToken},
};
}  // namespace

utils::Error GroupServerState::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kGroupServerState, out);
}

utils::Error GroupServerState::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.GroupServerState", kGroupServerState, *this);
}

// SetGroupServerIP

namespace {
constexpr auto kSetGroupServerIP = std::tuple{
    kID,
    Member{"ip", &SetGroupServerIP::IP},
};
}  // namespace

utils::Error SetGroupServerIP::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kSetGroupServerIP, out);
}

utils::Error SetGroupServerIP::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.SetGroupServerIP", kSetGroupServerIP, *this);
}

// CloudRequestMsg

namespace {
// Holds the same fields as kForwardCloudMsg but with "peer" and "cloud_id" swapped, so the two
// tables cannot be merged without changing the encoded order.
constexpr auto kCloudRequestMsg = std::tuple{
    kID,
    Member{"peer", &CloudRequestMsg::Peer},
    Member{"cloud_id", &CloudRequestMsg::CloudMsgID},
    BytesMember{"data", &CloudRequestMsg::Data},
};
}  // namespace

utils::Error CloudRequestMsg::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kCloudRequestMsg, out);
}

utils::Error CloudRequestMsg::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "ws_msg.CloudRequestMsg", kCloudRequestMsg, *this);
}

// Constructors

namespace {
// The records have virtual functions and so are not aggregates; the ID is therefore assigned after
// default construction, and the other fields keep their struct defaults.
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
// The id is taken unchecked. Three kinds of list share this record, so the ID is all that tells
// the receiver which one it holds.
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

// Peer stays PeerLocal until the caller sets it: a msgID of 7 gives ID 20, CloudMsgID 7 and Peer
// 0.
CloudRequestMsg NewCloudRequestMsg(uint32_t msgID) {
  auto m = WithID<CloudRequestMsg>(IDCloudRequset);
  m.CloudMsgID = msgID;
  return m;
}

}  // namespace mqlib::ws_msg
