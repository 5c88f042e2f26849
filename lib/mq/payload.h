#pragma once
// The head in front of every application message on the broker: version, request flag,
// 16-bit sequence number and (responses only) a result code. Sent as lower-case hex text
// followed by the raw body; read in either hex or raw form.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace mqlib::mq {

constexpr uint8_t v1Version = 1;
constexpr size_t v1ReqHeadLen = 3;
constexpr size_t v1ResponseHeadLen = 4;

struct head {
  uint8_t version = v1Version;
  bool isReq = false;
  uint16_t seqID = 0;
  uint8_t retCode = 0;
};

struct payload : head {
  // After unPack: the body, referring into the received bytes (not copied).
  std::string_view data;

  // The head in sent form followed by `body`.
  std::string pack(std::string_view body) const;
  // Fills the head and `data` from a received message; on error the payload is not usable.
  utils::Error unPack(std::string_view msg);
};

// `body` behind an unsolicited head (version 1, request, sequence number 65535).
std::string addPayloadHead(std::string_view body);
// A response head with the given result code and sequence number, no body yet.
payload newResponsePayload(uint8_t code, uint16_t seqID);

}  // namespace mqlib::mq
