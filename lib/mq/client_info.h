#pragma once
// The node's identity, sent to the load balancer and in the node status.

#include <cstdint>
#include <string>
#include <vector>

namespace mqlib::mq {

enum ClientType : uint8_t {
  APPClient = 1,
  SchoolClient = 2,
  MonitorClient = 3,
};

struct ClientInfo {
  uint8_t ClientType = 0;            // "type"
  std::string ClientName;            // "name"
  std::string UUID;                  // "uuid"
  std::vector<std::string> MacAddr;  // "mac_addr"
  bool MacAddrPresent = false;       // false: the list could not be read (written as null)
  std::vector<std::string> IPAddr;   // "ip"
  bool IPAddrPresent = false;        // false: the list could not be read (written as null)
  int8_t Protocol = 0;               // "protocol"
  std::string Version;               // "version"
};

}  // namespace mqlib::mq
