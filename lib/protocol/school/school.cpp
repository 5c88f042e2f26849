#include "lib/protocol/school/school.h"

#include <fmt/format.h>

#include <tuple>

#include "lib/mq/topic/topic.h"
#include "lib/protocol/msg/json_members.h"

namespace mqlib::school {
namespace {

using msg::GenericMember;
using msg::kOmitEmpty;
using msg::ListMember;
using msg::Member;

constexpr auto kJoinRequest = std::tuple{
    ListMember{"mac", &JoinRequest::MacList, &JoinRequest::MacListPresent},
    ListMember{"ip", &JoinRequest::IPList, &JoinRequest::IPListPresent},
    Member{"uuid", &JoinRequest::UUID},
    Member{"broker", &JoinRequest::BrokerIP},
    Member{"version", &JoinRequest::Version},
    Member{"client_id", &JoinRequest::ClientID},
};

constexpr auto kJoinResponse = std::tuple{
    Member{"redirect_ip", &JoinResponse::RedirectIP, kOmitEmpty},
    Member{"token", &JoinResponse::Token, kOmitEmpty},
    Member{"expire", &JoinResponse::TokenExpire, kOmitEmpty},
    Member{"host", &JoinResponse::Host, kOmitEmpty},
};

constexpr auto kTokenInfo = std::tuple{
    Member{"token", &TokenInfo::Token},
    Member{"expire", &TokenInfo::Expire},
};

constexpr auto kHTTPRequest = std::tuple{
    Member{"method", &HTTPRequest::Method, kOmitEmpty},
    Member{"token", &HTTPRequest::Token, kOmitEmpty},
    Member{"path", &HTTPRequest::Path, kOmitEmpty},
    Member{"system", &HTTPRequest::SubSystem, kOmitEmpty},
    Member{"headers", &HTTPRequest::Headers, kOmitEmpty},
    GenericMember{"data", &HTTPRequest::Data},
};

constexpr auto kOpenAPIRequest = std::tuple{
    Member{"method", &OpenAPIRequest::Method, kOmitEmpty},
    Member{"token", &OpenAPIRequest::Token},
    Member{"path", &OpenAPIRequest::Path},
    Member{"headers", &OpenAPIRequest::Headers, kOmitEmpty},
    GenericMember{"data", &OpenAPIRequest::Data},
};

}  // namespace

utils::Error JoinRequest::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kJoinRequest, out);
}
utils::Error JoinRequest::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "JoinRequest", kJoinRequest, *this);
}

utils::Error JoinResponse::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kJoinResponse, out);
}
utils::Error JoinResponse::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "JoinResponse", kJoinResponse, *this);
}

utils::Error TokenInfo::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kTokenInfo, out);
}
utils::Error TokenInfo::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "TokenInfo", kTokenInfo, *this);
}

utils::Error HTTPRequest::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kHTTPRequest, out);
}
utils::Error HTTPRequest::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "HTTPRequest", kHTTPRequest, *this);
}

utils::Error OpenAPIRequest::PackMessage(std::string& out) const {
  return msg::PackMembers(*this, kOpenAPIRequest, out);
}
utils::Error OpenAPIRequest::UnPackMessage(std::string_view bytes) {
  return msg::UnPackMembers(bytes, "OpenAPIRequest", kOpenAPIRequest, *this);
}

// --- constructors ---

JoinRequest NewJoinRequest(const std::string& uuid) {
  JoinRequest r;
  // The list flags stay false, so a caller that fills MacList or IPList must set the matching flag
  // as well.
  r.UUID = uuid;
  return r;
}

TokenRequest NewTokenRequest(const std::string&) {
  return TokenRequest{};
}
HTTPResponse NewHTTPResponse() {
  return HTTPResponse{};
}
OpenAPIResponse NewOpenAPIResponse() {
  return OpenAPIResponse{};
}
WSConnectResponse NewWSConnectResponse() {
  return WSConnectResponse{};
}
WSPingResponse NewWSPingResponse() {
  return WSPingResponse{};
}
WSCloseResponse NewWSCloseResponse() {
  return WSCloseResponse{};
}

Status NewNodeStatus(const std::string& uuid) {
  Status s;
  // A fresh status defaults to offline, so the online state has to be set here.
  s.State = msg::StatusOnline;
  s.Info.UUID = uuid;
  return s;
}

// --- topics ---

std::string GetInputTopic(std::string_view clientID, uint32_t msgID) {
  // The shared builder takes a 32-bit signed number, in which 3000000000 would turn into
  // -1294967296. Such IDs are formatted here instead, giving "s/i/7/3000000000" for client "7".
  // Client "#" is exempt because the builder ignores the number for it.
  if (msgID > static_cast<uint32_t>(INT32_MAX) && clientID != "#") {
    // Beyond the optional signed builder's range: the same numbered form, written unsigned.
    return fmt::format("{}/i/{}/{}", topic::kSchool, clientID, msgID);
  }
  // An ID of 0 is passed as not valid, which makes the builder end the topic in "#" instead of
  // "0".
  return topic::GetInputTopic(topic::kSchool, clientID,
                              utils::Int{static_cast<int32_t>(msgID), msgID != 0});
}

std::string GetOutputTopic(std::string_view clientID, msg::ID msgID) {
  // A 64-bit signed integer holds every message ID, so no special case for large ones is needed
  // here.
  return topic::GetOutputTopic(topic::kSchool, clientID, static_cast<int64_t>(msgID));
}

}  // namespace mqlib::school
