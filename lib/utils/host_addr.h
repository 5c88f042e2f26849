#pragma once
// The host's address lists, reported to the load balancer and in the cloud registration.

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/error.h"

namespace mqlib::utils {

// Every IPv4 and IPv6 address of every interface (up or down), in the order the system
// lists them, loopback addresses (127.0.0.0/8, ::1) left out: IPv4 dotted, IPv6 in the
// compressed form, link-local addresses included. On a system error `out` stays empty and
// the error is returned.
Error GetHostIP(std::vector<std::string>& out);

// The hardware address of every interface that has one, in the order the system lists
// the interfaces, as lower-case hex pairs joined by ":". Interfaces without a hardware
// address (loopback: all zero; IP tunnels: an IP address as link address) are skipped.
// On a system error `out` stays empty and the error is returned.
Error GetHostMac(std::vector<std::string>& out);

// True when `s` is exactly an IPv4 address in dotted decimal or an IPv6 address (no
// brackets, port, zone or anything around it).
bool IsIPLiteral(std::string_view s);

}  // namespace mqlib::utils
