#pragma once
// The message bodies exchanged with school nodes, their constructors, and the topics of
// school nodes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/msg/json_body.h"
#include "lib/protocol/msg/msg.h"
#include "lib/protocol/msg/node_status.h"

namespace mqlib::school {

// Join request (message 2), JSON.
class JoinRequest : public msg::Head {
 public:
  std::vector<std::string> MacList;  // "mac"
  bool MacListPresent = false;       // false: the list could not be read (written as null)
  std::vector<std::string> IPList;   // "ip"
  bool IPListPresent = false;        // false: the list could not be read (written as null)
  std::string UUID;                  // "uuid"
  std::string BrokerIP;              // "broker" (always empty from us)
  std::string Version;               // "version"
  int64_t ClientID = 0;              // "client_id"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// Join response (message 3), JSON; each member is left out when empty or 0.
class JoinResponse : public msg::Head {
 public:
  std::string RedirectIP;   // "redirect_ip"
  std::string Token;        // "token"
  int64_t TokenExpire = 0;  // "expire"
  std::string Host;         // "host"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// Token request (message 100): no content.
class TokenRequest : public msg::Head {};

// Token information (message 101), JSON.
class TokenInfo : public msg::Head {
 public:
  std::string Token;   // "token"
  int64_t Expire = 0;  // "expire"

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// HTTP relay request (message 4), JSON; every member is left out when empty. `Data` may be
// nested up to 10000 levels deep: move requests rather than copy them (copying recurses).
class HTTPRequest : public msg::Head {
 public:
  std::string Method;                          // "method"; empty means POST
  std::string Token;                           // "token"
  std::string Path;                            // "path"
  std::string SubSystem;                       // "system"
  std::map<std::string, std::string> Headers;  // "headers"
  msg::GenericValue Data;                      // "data": any JSON value

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// HTTP relay response (message 5): the body is exactly `Data`.
class HTTPResponse : public msg::RawBody {};

using HeaderKey = std::string;

// Open-API relay request (message 16), JSON.
class OpenAPIRequest : public msg::Head {
 public:
  std::string Method;                        // "method", left out when empty
  std::string Token;                         // "token"
  std::string Path;                          // "path"
  std::map<HeaderKey, std::string> Headers;  // "headers", left out when empty
  msg::GenericValue Data;                    // "data", left out when absent

  utils::Error PackMessage(std::string& out) const override;
  utils::Error UnPackMessage(std::string_view bytes) override;
};

// Open-API relay response (message 17): the body is exactly `Data`.
class OpenAPIResponse : public msg::RawBody {};

// Tunnel answers (messages 7, 13, 9): no content.
class WSConnectResponse : public msg::Head {};
class WSPingResponse : public msg::Head {};
class WSCloseResponse : public msg::Head {};

// Node status of a school node (message 1), JSON: "client_id", "state", "broker", then
// the identity ("type", "name", "uuid", "mac_addr", "ip", "protocol", "version").
class Status : public msg::nodeStatus {};

JoinRequest NewJoinRequest(const std::string& uuid);
TokenRequest NewTokenRequest(const std::string& uuid);
HTTPResponse NewHTTPResponse();
OpenAPIResponse NewOpenAPIResponse();
WSConnectResponse NewWSConnectResponse();
WSPingResponse NewWSPingResponse();
WSCloseResponse NewWSCloseResponse();
// A status with State 1 (online) for the node of `uuid`.
Status NewNodeStatus(const std::string& uuid);

// "s/i/<clientID>/<msgID>", or "s/i/<clientID>/#" for message ID 0.
std::string GetInputTopic(std::string_view clientID, uint32_t msgID);
// "s/o/<clientID>/<msgID>", or "s/o/<clientID>/#" for message ID 0.
std::string GetOutputTopic(std::string_view clientID, msg::ID msgID);

}  // namespace mqlib::school
