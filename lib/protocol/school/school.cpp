/*
 * Packs and reads the message bodies of school nodes and builds their topics. The JSON readers
 * follow one path: ParseJsonBody, then a null body accepted as "no change", then reading into
 * copies that are stored only when every checked member was read without error. HTTP and open-API
 * responses skip JSON and carry their bytes as they are. The topic helpers fix the client type to
 * "s" and leave the wildcard rules to the shared builders.
 */
#include "lib/protocol/school/school.h"

#include <fmt/format.h>

#include "lib/mq/topic/topic.h"
#include "lib/utils/json_read.h"
#include "lib/utils/json_writer.h"

namespace mqlib::school {
namespace {

namespace jr = utils::jsonread;

void WriteHeaders(utils::JsonWriter& w, const std::map<std::string, std::string>& headers) {
  // std::map keeps the keys sorted by their bytes.
  w.BeginObject();
  for (const auto& [k, v] : headers) w.Field(k, v);
  w.EndObject();
}

utils::Error ReadHeaders(const nlohmann::json& o, std::map<std::string, std::string>& out) {
  // Looked up separately because `pairs` alone cannot tell a missing member, null and {} apart:
  // null clears the headers, while the other two leave them as they were.
  const nlohmann::json* v = jr::Find(o, "headers");
  if (!v) return {};
  // Collected here first, so a failed read leaves `out` untouched.
  std::vector<std::pair<std::string, std::string>> pairs;
  utils::Error err = jr::ReadStringMap(o, "headers", pairs);
  if (err) return err;
  if (v->is_null()) {
    out.clear();
    return {};
  }
  // Members are merged into what is there, like a map that is read into.
  for (auto& [k, val] : pairs) out[k] = std::move(val);
  return {};
}

}  // namespace

// --- JoinRequest ---

utils::Error JoinRequest::PackMessage(std::string& out) const {
  utils::JsonWriter w;
  w.BeginObject();
  // The flag goes along with the list so that one that could not be read differs from one that is
  // merely empty.
  w.Key("mac").StringList(MacList, MacListPresent);
  w.Key("ip").StringList(IPList, IPListPresent);
  w.Field("uuid", UUID).Field("broker", BrokerIP).Field("version", Version);
  // Like the other members here, the ID is written even at its default of 0; JoinResponse leaves
  // such members out.
  w.Field("client_id", ClientID).EndObject();
  out = w.Take();
  return {};
}

utils::Error JoinRequest::UnPackMessage(std::string_view bytes) {
  msg::ParsedBody body;
  bool isNull = false;
  utils::Error err = msg::ParseJsonBody(bytes, "JoinRequest", body, isNull);
  // For null, `err` is empty, so the caller sees success and the record keeps its values.
  if (err || isNull) return err;
  const nlohmann::json& o = body.doc;
  // Starting from a copy of *this means that a failure at a later member, such as "client_id",
  // discards the lists already read.
  JoinRequest r = *this;
  if ((err = jr::ReadStringList(o, "mac", r.MacList, &r.MacListPresent))) return err;
  if ((err = jr::ReadStringList(o, "ip", r.IPList, &r.IPListPresent))) return err;
  if ((err = jr::ReadString(o, "uuid", r.UUID))) return err;
  if ((err = jr::ReadString(o, "broker", r.BrokerIP))) return err;
  if ((err = jr::ReadString(o, "version", r.Version))) return err;
  if ((err = jr::ReadInt(o, "client_id", r.ClientID))) return err;
  *this = std::move(r);
  return {};
}

// --- JoinResponse ---

utils::Error JoinResponse::PackMessage(std::string& out) const {
  utils::JsonWriter w;
  w.BeginObject();
  // Empty members are left out, so a default response packs to an empty object. The reader
  // therefore cannot tell an empty value from one that was not sent.
  if (!RedirectIP.empty()) w.Field("redirect_ip", RedirectIP);
  if (!Token.empty()) w.Field("token", Token);
  // An expiry of 0 is left out too, so it cannot be sent explicitly.
  if (TokenExpire != 0) w.Field("expire", TokenExpire);
  if (!Host.empty()) w.Field("host", Host);
  w.EndObject();
  out = w.Take();
  return {};
}

utils::Error JoinResponse::UnPackMessage(std::string_view bytes) {
  msg::ParsedBody body;
  bool isNull = false;
  utils::Error err = msg::ParseJsonBody(bytes, "JoinResponse", body, isNull);
  if (err || isNull) return err;
  const nlohmann::json& o = body.doc;
  // The copy keeps the members consistent: if "host" fails, a newly read token is not stored
  // beside the old host.
  JoinResponse r = *this;
  if ((err = jr::ReadString(o, "redirect_ip", r.RedirectIP))) return err;
  if ((err = jr::ReadString(o, "token", r.Token))) return err;
  if ((err = jr::ReadInt(o, "expire", r.TokenExpire))) return err;
  if ((err = jr::ReadString(o, "host", r.Host))) return err;
  *this = std::move(r);
  return {};
}

// --- TokenInfo ---

utils::Error TokenInfo::PackMessage(std::string& out) const {
  utils::JsonWriter w;
  // Both members are written even when empty or 0, unlike the token and expiry of JoinResponse.
  w.BeginObject().Field("token", Token).Field("expire", Expire).EndObject();
  out = w.Take();
  return {};
}

utils::Error TokenInfo::UnPackMessage(std::string_view bytes) {
  msg::ParsedBody body;
  bool isNull = false;
  utils::Error err = msg::ParseJsonBody(bytes, "TokenInfo", body, isNull);
  if (err || isNull) return err;
  const nlohmann::json& o = body.doc;
  // Token and expiry change together or not at all.
  TokenInfo r = *this;
  if ((err = jr::ReadString(o, "token", r.Token))) return err;
  if ((err = jr::ReadInt(o, "expire", r.Expire))) return err;
  *this = std::move(r);
  return {};
}

// --- HTTPRequest ---

utils::Error HTTPRequest::PackMessage(std::string& out) const {
  utils::JsonWriter w;
  w.BeginObject();
  if (!Method.empty()) w.Field("method", Method);
  if (!Token.empty()) w.Field("token", Token);
  if (!Path.empty()) w.Field("path", Path);
  if (!SubSystem.empty()) w.Field("system", SubSystem);
  if (!Headers.empty()) WriteHeaders(w.Key("headers"), Headers);
  // A null value is left out even when marked present, matching ReadGeneric, which takes null as
  // not given. Values such as false, 0 or an empty text are still written.
  if (Data.Present && !Data.Value.is_null())
    w.Key("data").Raw(utils::EncodeGenericJson(Data.Value));
  w.EndObject();
  out = w.Take();
  return {};
}

utils::Error HTTPRequest::UnPackMessage(std::string_view bytes) {
  msg::ParsedBody body;
  bool isNull = false;
  utils::Error err = msg::ParseJsonBody(bytes, "HTTPRequest", body, isNull);
  if (err || isNull) return err;
  const nlohmann::json& o = body.doc;
  // Everything but the generic data is read into copies first: no partial result.
  std::string method = Method, token = Token, path = Path, system = SubSystem;
  // The headers start from the current ones because ReadHeaders merges into its target; an empty
  // map here would drop entries the body does not mention.
  std::map<std::string, std::string> headers = Headers;
  if ((err = jr::ReadString(o, "method", method))) return err;
  if ((err = jr::ReadString(o, "token", token))) return err;
  if ((err = jr::ReadString(o, "path", path))) return err;
  if ((err = jr::ReadString(o, "system", system))) return err;
  if ((err = ReadHeaders(o, headers))) return err;
  // No step from here on can return an error, so the members are replaced as a group.
  Method = std::move(method);
  Token = std::move(token);
  Path = std::move(path);
  SubSystem = std::move(system);
  Headers = std::move(headers);
  // GenericDoc picks the second parse when the body held an integer -0, so a -0 in the data keeps
  // its sign. This comes last because it moves the value out of `body`, and after a failed read
  // above Data must still be untouched.
  msg::ReadGeneric(body.GenericDoc(), "data", Data);
  return {};
}

// --- HTTPResponse ---

utils::Error HTTPResponse::PackMessage(std::string& out) const {
  out = Data;
  return {};
}

utils::Error HTTPResponse::UnPackMessage(std::string_view bytes) {
  // Any bytes are accepted, including none, zero bytes and text that is not JSON. They are copied,
  // so `bytes` need not outlive the call.
  Data.assign(bytes);
  return {};
}

// --- OpenAPIRequest ---

utils::Error OpenAPIRequest::PackMessage(std::string& out) const {
  utils::JsonWriter w;
  w.BeginObject();
  if (!Method.empty()) w.Field("method", Method);
  // Token and path are written even when empty, whereas HTTPRequest leaves them out; the method is
  // still optional in both.
  w.Field("token", Token).Field("path", Path);
  if (!Headers.empty()) WriteHeaders(w.Key("headers"), Headers);
  if (Data.Present && !Data.Value.is_null())
    w.Key("data").Raw(utils::EncodeGenericJson(Data.Value));
  w.EndObject();
  out = w.Take();
  return {};
}

utils::Error OpenAPIRequest::UnPackMessage(std::string_view bytes) {
  msg::ParsedBody body;
  bool isNull = false;
  utils::Error err = msg::ParseJsonBody(bytes, "OpenAPIRequest", body, isNull);
  if (err || isNull) return err;
  const nlohmann::json& o = body.doc;
  std::string method = Method, token = Token, path = Path;
  // HeaderKey is std::string, so this is the same map type that ReadHeaders takes.
  std::map<HeaderKey, std::string> headers = Headers;
  if ((err = jr::ReadString(o, "method", method))) return err;
  if ((err = jr::ReadString(o, "token", token))) return err;
  if ((err = jr::ReadString(o, "path", path))) return err;
  if ((err = ReadHeaders(o, headers))) return err;
  // Reached only after every read that can fail; Data follows last, moved rather than copied
  // because copying a deeply nested value recurses.
  Method = std::move(method);
  Token = std::move(token);
  Path = std::move(path);
  Headers = std::move(headers);
  msg::ReadGeneric(body.GenericDoc(), "data", Data);
  return {};
}

// --- OpenAPIResponse ---

utils::Error OpenAPIResponse::PackMessage(std::string& out) const {
  out = Data;
  return {};
}

utils::Error OpenAPIResponse::UnPackMessage(std::string_view bytes) {
  Data.assign(bytes);
  return {};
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
