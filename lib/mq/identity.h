#pragma once
// The node's identity and its broker assignment: the load balancer is asked over HTTPS for
// a client ID and a broker address, proving the request with an MD5 sign over a shared
// salt; its answer carries a sign of its own, checked before the answer is trusted.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/mq/client_info.h"
#include "lib/utils/error.h"
#include "lib/utils/json_writer.h"

namespace mqlib::utils {
class HttpPool;
}

namespace mqlib::mq {

// Request body: {"info":{...},"timestamp":...,"sign":"..."}.
struct ClientAuth {
  ClientInfo Info;        // "info"
  int64_t Timestamp = 0;  // "timestamp": Unix seconds at the start of the exchange
  std::string Sign;       // "sign": 32 lower-case hex characters
};

// The assignment in the answer.
struct ClientAuthRet {
  int64_t ID = 0;      // "id": client ID on the broker
  std::string Broker;  // "broker": broker URL
  std::string Sign;    // "sign"
  int64_t Time = 0;    // "time": the load balancer's timestamp covered by its sign
};

// Answer body.
struct RespStatus {
  int64_t Status = 0;   // "status": 0 is success
  std::string Message;  // "message"
  ClientAuthRet Data;   // "data" (zero when absent)
};

// Status values of the load balancer; every value but success is treated alike.
enum AuthRet : int64_t {
  AuthRetSuccess = 0,
  AuthRetAPPUUIDExisted = 1,
  AuthRetSchoolIsOnline = 2,
  AuthRetSignErr = 3,
};

// The identity with Protocol 1 and both address lists from GetHostIP/GetHostMac (a list
// that cannot be read is absent).
ClientInfo NewClientInfo(const std::string& uuid, const std::string& clientName, uint8_t clientType,
                         const std::string& ver);

// Where the load balancer is and the salts of the signs. Handed in by the caller, who reads
// them from the library record (cloud_server.host, lb_request_salt, lb_response_salt).
struct AuthSettings {
  std::string Host;
  std::string RequestSalt;
  std::string ResponseSalt;
};

// MD5 hex of UUID + "," + salt + "," + client name + "," + decimal time, with the request
// salt (for the request's timestamp) or the answer salt (for the answer's time).
std::string GetAuthReqSign(const AuthSettings& settings, const ClientInfo& info, int64_t now);
std::string GetAuthResponseSign(const AuthSettings& settings, const ClientInfo& info, int64_t now);

// One exchange with the load balancer (no retry), waiting for it (on utils::SharedHttpPool;
// never on that pool's worker): fills `ret` with the verified answer and
// `info` with the identity that was sent. Errors: "http request failed", "get auth ret
// failed", "get client id failed, message:<message>", "sign failed".
utils::Error GetClientIDAndAuthClient(const AuthSettings& settings, const std::string& uuid,
                                      const std::string& clientName, uint8_t clientType,
                                      const std::string& ver, ClientAuthRet& ret, ClientInfo& info);

// How an exchange without waiting ended: the error, or the verified answer and the identity
// that was sent.
using AuthDone = std::function<void(const utils::Error&, ClientAuthRet, ClientInfo)>;
// The same exchange without waiting, on `pool`: the same request, checks, errors and log
// lines. Returns at once; `done` runs once, on the pool's worker (or on the caller's thread
// when the request cannot be handed over): short, never waiting.
void GetClientIDAndAuthClientAsync(const AuthSettings& settings, utils::HttpPool& pool,
                                   const std::string& uuid, const std::string& clientName,
                                   uint8_t clientType, const std::string& ver, AuthDone done);

// Building blocks of the exchange.

// Writes `info` as a JSON object (keys "type", "name", "uuid", "mac_addr", "ip",
// "protocol", "version"; an absent list as null). Also used where the identity is embedded
// in other messages.
void WriteClientInfo(utils::JsonWriter& w, const ClientInfo& info);
std::string EncodeClientAuth(const ClientAuth& auth);
// Reads an answer body (keys without regard to case, unknown keys ignored, wrong types
// rejected).
utils::Error DecodeRespStatus(std::string_view body, RespStatus& out);
// "https://" + host without its trailing "/" characters + "/lb/node/get-client-id".
std::string getAuthURL(std::string_view host);
// Steps after a received answer: decode, status, sign; logs as the exchange does.
utils::Error checkAuthAnswer(const AuthSettings& settings, std::string_view body,
                             const ClientInfo& info, ClientAuthRet& ret);

}  // namespace mqlib::mq
