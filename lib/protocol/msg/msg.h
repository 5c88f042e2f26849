#pragma once
// Cloud message IDs, result codes of responses, the online status, and the interface of
// every message body exchanged with the cloud and the group server.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace mqlib::msg {

// Message ID, carried as the last level of the topic.
using ID = uint32_t;

inline constexpr ID IDAllMsg = 0;
inline constexpr ID IDNodeStatus = 1;
inline constexpr ID IDJoinRequest = 2;
inline constexpr ID IDJoinResponse = 3;
inline constexpr ID IDHTTPRequest = 4;
inline constexpr ID IDHTTPResponse = 5;
inline constexpr ID IDWSConnect = 6;
inline constexpr ID IDWSConnectRes = 7;
inline constexpr ID IDWSClose = 8;
inline constexpr ID IDWSCloseRes = 9;
inline constexpr ID IDWSTextMsg = 10;
inline constexpr ID IDWSTextMsgRes = 11;
inline constexpr ID IDWSPing = 12;
inline constexpr ID IDWSPingRes = 13;
inline constexpr ID IDGetNodeStatus = 14;
inline constexpr ID IDUpgrade = 15;
inline constexpr ID IDOpenAPIRequest = 16;
inline constexpr ID IDOpenAPIResponse = 17;
inline constexpr ID IDTokenRequest = 100;
inline constexpr ID IDSchoolToken = 101;
inline constexpr ID IDProjectorList = 102;
inline constexpr ID IDEnvList = 103;
inline constexpr ID IDSensorVendor = 104;
inline constexpr ID IDSupportState = 105;
inline constexpr ID IDDeleteSchool = 120;

// Result code of a response, carried in the response head (never in a body).
using Code = uint8_t;

inline constexpr Code ReturnSuccess = 0;
inline constexpr Code ReturnFailed = 1;
inline constexpr Code ReturnParamInvalid = 2;
inline constexpr Code ReturnRedirect = 3;
inline constexpr Code ReturnUpgradeProxy = 4;
inline constexpr Code ReturnHTTPReqFailed = 5;
inline constexpr Code ReturnWSConnectFailed = 6;
inline constexpr Code ReturnWSKeyExist = 7;
inline constexpr Code ReturnWSUnConnected = 8;
inline constexpr Code ReturnProtocolErr = 9;
inline constexpr Code ReturnNotFindUUID = 10;
inline constexpr Code ReturnUUIDIsOnline = 11;
inline constexpr Code ReturnUUIDIsOffline = 12;
inline constexpr Code ReturnMACValidateFailed = 13;

using OnlineStatus = uint8_t;

inline constexpr OnlineStatus StatusOffline = 0;
inline constexpr OnlineStatus StatusOnline = 1;

// Every message body.
class Pack {
 public:
  virtual ~Pack() = default;
  // The body as it travels behind the payload head (replaces `out`).
  virtual utils::Error PackMessage(std::string& out) const = 0;
  // Reads a received body; on error the record is left as it was.
  virtual utils::Error UnPackMessage(std::string_view bytes) = 0;

 protected:
  Pack() = default;
  Pack(const Pack&) = default;
  Pack& operator=(const Pack&) = default;
  Pack(Pack&&) = default;
  Pack& operator=(Pack&&) = default;
};

// The base of every body type. On its own it is a body without content: it packs to zero
// bytes and reads any bytes without looking at them.
class Head : public Pack {
 public:
  utils::Error PackMessage(std::string& out) const override {
    out.clear();
    return {};
  }
  utils::Error UnPackMessage(std::string_view) override { return {}; }
};

// A body that is its bytes exactly, whatever they are: it packs to `Data` and reads any
// bytes into it.
class RawBody : public Head {
 public:
  std::string Data;

  utils::Error PackMessage(std::string& out) const override {
    out = Data;
    return {};
  }
  utils::Error UnPackMessage(std::string_view bytes) override {
    Data.assign(bytes);
    return {};
  }
};

}  // namespace mqlib::msg
