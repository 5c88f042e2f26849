#include "lib/utils/host_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <memory>

namespace mqlib::utils {
namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

Error listInterfaces(IfaddrsPtr& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SysError(errno);
  out.reset(list);
  return {};
}

// An IP tunnel reports its endpoint's IP address as link address; that is no hardware
// address.
bool isTunnelEndpoint(unsigned short hatype, unsigned char len) {
  switch (hatype) {
    case ARPHRD_TUNNEL:  // IPv4 in IPv4
    case ARPHRD_SIT:     // IPv6 in IPv4
    case ARPHRD_IPGRE:   // GRE over IPv4
      return len == 4;
    case ARPHRD_TUNNEL6:  // IPv6 in IPv6
    case ARPHRD_IP6GRE:   // GRE over IPv6
      return len == 16;
    default:
      return false;
  }
}

}  // namespace

Error GetHostIP(std::vector<std::string>& out) {
  out.clear();
  IfaddrsPtr list;
  if (Error err = listInterfaces(list)) return err;
  std::vector<std::string> ips;
  for (const ifaddrs* p = list.get(); p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;  // 127.0.0.0/8
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;  // ::1
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) continue;
    } else {
      continue;
    }
    ips.emplace_back(text);
  }
  out = std::move(ips);
  return {};
}

Error GetHostMac(std::vector<std::string>& out) {
  out.clear();
  IfaddrsPtr list;
  if (Error err = listInterfaces(list)) return err;
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr unsigned char kMaxLinkAddr = 24;
  std::vector<std::string> macs;
  // getifaddrs gives one AF_PACKET entry per interface, in the system's interface order.
  for (const ifaddrs* p = list.get(); p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    // glibc stores link addresses of up to 24 bytes (InfiniBand has 20) in a larger
    // variant of sockaddr_ll, so the bytes may run past sll_addr's declared 8.
    unsigned char len = ll->sll_halen;
    if (len > kMaxLinkAddr) len = kMaxLinkAddr;
    if (len == 0 || isTunnelEndpoint(ll->sll_hatype, len)) continue;
    const auto* addr = reinterpret_cast<const unsigned char*>(ll) + offsetof(sockaddr_ll, sll_addr);
    bool nonzero = false;
    for (unsigned i = 0; i < len; ++i) nonzero = nonzero || addr[i] != 0;
    if (!nonzero) continue;
    std::string mac;
    for (unsigned i = 0; i < len; ++i) {
      if (i > 0) mac += ':';
      mac += kHex[addr[i] >> 4];
      mac += kHex[addr[i] & 0x0f];
    }
    macs.push_back(std::move(mac));
  }
  out = std::move(macs);
  return {};
}

bool IsIPLiteral(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(s);  // inet_pton needs the terminating NUL (and none inside)
  if (text.find('\0') != std::string::npos) return false;
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace mqlib::utils
