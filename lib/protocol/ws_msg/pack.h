#pragma once
// The enumerations shared with the local server and the interface of every local link
// message record.

#include <cstdint>
#include <string>

#include "lib/utils/error.h"

namespace mqlib::ws_msg {

using ID = int64_t;

enum PeerType : int8_t {
  PeerLocal = 0,
  PeerGroup = 1,
  PeerCloud = 2,
  PeerThird = 3,
  PeerAll = 10,
};

enum CloudState : uint8_t {
  ConnectError = 0,
  Reconnect = 1,
  ConnectSuccess = 2,
};

// Every local link message record.
class Pack {
 public:
  virtual ~Pack() = default;
  virtual ID GetMsgID() const = 0;
  // The record as compact JSON, "id" first.
  virtual utils::Error PackMessage(std::string& out) const = 0;
  virtual utils::Error UnPackMessage(std::string_view bytes) = 0;
};

}  // namespace mqlib::ws_msg
